@echo off
rem Nightly job: rebuild the Tessaly phone list from the BBS user file.
rem Put your BBS's folders and the minimum security level on the next line.
"%~dp0dovrik.exe" C:\BBS\NODE1 C:\TESSALY 20 <NUL >"%~dp0dovrik.log" 2>&1
rem Every exit code but 0 is a failure.  "if errorlevel 1" would miss an
rem interrupted run's -1073741510 (0xC000013A), and cmd's own code for a
rem program that could not be started (9009: not found).
setlocal
set code=%errorlevel%
if %code% equ 0 exit /b 0
if %code% equ 1 goto notavailable
if %code% equ 255 goto failed
echo Dovrik did not complete: exit code %code%.>>"%~dp0dovrik.log"
exit /b %code%
:notavailable
echo Dovrik: a file was not available; nothing was written.>>"%~dp0dovrik.log"
exit /b 1
:failed
echo Dovrik failed; its report is the line above.>>"%~dp0dovrik.log"
exit /b 255
