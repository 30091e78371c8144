@echo off
rem Nightly event: rebuild the Tessaly phone list from the user file.
rem Change C:\BBS\NODE1, C:\TESSALY and the level 20 to your BBS's.
rem Dovrik's own lines go to DOVRIK.LOG; the outcome is added to EVENT.LOG.
rem "if errorlevel N" holds for N and above: test 255 before 1.
C:\DOVRIK\DOVRIK.EXE C:\BBS\NODE1 C:\TESSALY 20 < NUL > C:\DOVRIK\DOVRIK.LOG
if errorlevel 255 goto failed
if errorlevel 1 goto notopen
echo Dovrik: PHONES.DAT rebuilt>> C:\DOVRIK\EVENT.LOG
goto done
:failed
echo Dovrik FAILED, the list unchanged: see DOVRIK.LOG>> C:\DOVRIK\EVENT.LOG
goto done
:notopen
echo Dovrik FAILED, file not available: see DOVRIK.LOG>> C:\DOVRIK\EVENT.LOG
:done
