@ECHO OFF
REM Nightly event: rebuild the Tessaly phone list from the user file.
REM Change C:\BBS\NODE1, C:\TESSALY and the level 20 to your BBS's.
C:\DOVRIK\DOVRIK.EXE C:\BBS\NODE1 C:\TESSALY 20 < NUL > C:\DOVRIK\DOVRIK.LOG
IF ERRORLEVEL 255 GOTO FAILED
IF ERRORLEVEL 1 GOTO NOTAVAIL
ECHO Dovrik: the phone list is rebuilt.
GOTO END
:NOTAVAIL
ECHO Dovrik: a file was not available; nothing was written.
GOTO END
:FAILED
ECHO Dovrik failed: see C:\DOVRIK\DOVRIK.LOG
:END
