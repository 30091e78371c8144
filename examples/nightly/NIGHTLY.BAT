@echo off
rem Nightly event: rebuild the Tessaly phone list from the user file.
rem Change C:\BBS\NODE1, C:\TESSALY and the level 20 to your BBS's.
rem Dovrik's own lines go to DOVRIK.LOG; the outcome is added to EVENT.LOG.
rem The list as it was before the run is kept in PHONES.BAK.
copy C:\TESSALY\PHONES.DAT C:\DOVRIK\PHONES.BAK > NUL
rem A program DOS cannot load (missing, too little memory) leaves the
rem errorlevel as it was.  Level 99999 makes Dovrik stop with errorlevel
rem 255 before it opens a file: after it, errorlevel 0 means it never ran.
C:\DOVRIK\DOVRIK.EXE NUL NUL 99999 < NUL > NUL
if not errorlevel 1 goto notrun
C:\DOVRIK\DOVRIK.EXE C:\BBS\NODE1 C:\TESSALY 20 < NUL > C:\DOVRIK\DOVRIK.LOG
rem "if errorlevel N" holds for N and above: test 255 first.  Dovrik
rem gives 0, 1 or 255 only: any other level is the shell's (FreeCOM's 8
rem for too little memory, say), or stale, from a DOVRIK.EXE that never ran.
if errorlevel 255 goto failed
if errorlevel 2 goto notrun
if errorlevel 1 goto notopen
echo Dovrik: PHONES.DAT rebuilt>> C:\DOVRIK\EVENT.LOG
goto done
:failed
echo Dovrik FAILED: see DOVRIK.LOG, old list PHONES.BAK>> C:\DOVRIK\EVENT.LOG
goto done
:notopen
echo Dovrik FAILED, file not available: see DOVRIK.LOG>> C:\DOVRIK\EVENT.LOG
goto done
:notrun
echo Dovrik FAILED: DOVRIK.EXE did not run>> C:\DOVRIK\EVENT.LOG
:done
