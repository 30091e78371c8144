@echo off
rem Nightly event: rebuild the Tessaly phone list from the user file.
rem Set the next five lines to your BBS: its node 1 directory, the Tessaly
rem directory, the minimum security level, the directory of DOVRIK.EXE and
rem DOVLOG.EXE, and the one for EVENT.LOG, DOVRIK.LOG and PHONES.BAK.
set DVNODE=C:\BBS\NODE1
set DVTESS=C:\TESSALY
set DVLEVEL=20
set DVEXE=C:\DOVRIK
set DVLOG=C:\DOVRIK
rem Dovrik's own lines go to DOVRIK.LOG, made afresh each night.  DOVLOG
rem adds a dated line with the phone count to EVENT.LOG (it keeps the last
rem 400) and sets the errorlevel this file ends with: 0 for a rebuilt
rem list, 1 for an input file missing or not available, 2 for a DOVRIK.EXE
rem that did not run, 255 for a fatal error.  The settings live in the
rem environment while it runs, and are cleared at the end.
if not exist %DVEXE%\DOVLOG.EXE goto nolog
if exist %DVLOG%\DOVRIK.LOG del %DVLOG%\DOVRIK.LOG
rem Without USERS.DAT Dovrik would make an empty one and add nobody.
%DVEXE%\DOVLOG /F %DVNODE%\MWORK\USERS.DAT /E 1
if errorlevel 1 goto nousers
copy %DVTESS%\PHONES.DAT %DVLOG%\PHONES.BAK > NUL
rem A program DOS cannot load (missing, too little memory) leaves the
rem errorlevel as it was.  Level 99999 makes Dovrik stop with errorlevel
rem 255 before it opens a file: still 0 after it, DOVRIK.EXE never ran.
%DVEXE%\DOVLOG /E 0
%DVEXE%\DOVRIK NUL NUL 99999 < NUL > NUL
if not errorlevel 1 goto notrun
%DVEXE%\DOVRIK %DVNODE% %DVTESS% %DVLEVEL% < NUL > %DVLOG%\DOVRIK.LOG
rem "if errorlevel N" holds for N and above: test 255 first.  Dovrik
rem gives 0, 1 or 255 only: any other level is the shell's (FreeCOM's 8
rem for too little memory, say).
if errorlevel 255 goto failed
if errorlevel 2 goto notrun
if errorlevel 1 goto notopen
set DVSAID=Dovrik: PHONES.DAT rebuilt
set DVCODE=0
goto log
:failed
set DVSAID=Dovrik FAILED: see DOVRIK.LOG, old list PHONES.BAK
set DVCODE=255
goto log
:notopen
set DVSAID=Dovrik FAILED, file not available: see DOVRIK.LOG
set DVCODE=1
goto log
:notrun
set DVSAID=Dovrik FAILED: DOVRIK.EXE did not run
set DVCODE=2
goto log
:nousers
set DVSAID=Dovrik FAILED: no USERS.DAT, Dovrik not run
set DVCODE=1
:log
%DVEXE%\DOVLOG /C %DVTESS%\PHONES.DAT /E %DVCODE% %DVLOG%\EVENT.LOG %DVSAID%
goto end
:nolog
echo NIGHTLY.BAT: no %DVEXE%\DOVLOG.EXE; Dovrik not run, nothing logged
rem Errorlevel 255 from DOVRIK.EXE's level 99999, where it runs.
%DVEXE%\DOVRIK NUL NUL 99999 < NUL > NUL
:end
set DVSAID=
set DVCODE=
set DVNODE=
set DVTESS=
set DVLEVEL=
set DVEXE=
set DVLOG=
