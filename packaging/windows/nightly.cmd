@echo off
rem Nightly job: rebuild the Tessaly phone list from the BBS user file.
rem Put your BBS's folders and the minimum security level on the next line.
"%~dp0dovrik.exe" C:\BBS\NODE1 C:\TESSALY 20 <NUL >"%~dp0dovrik.log" 2>&1
if errorlevel 255 goto failed
if errorlevel 1 goto notavailable
exit /b 0
:notavailable
echo Dovrik: a file was not available; nothing was written.>>"%~dp0dovrik.log"
exit /b 1
:failed
echo Dovrik failed; its report is the line above.>>"%~dp0dovrik.log"
exit /b 255
