@echo off
rem Nightly job: rebuild the Tessaly phone list from the BBS user file.
rem Put your BBS's node 1 folder, the Tessaly folder and the minimum
rem security level on the next three lines.
setlocal
set "node=C:\BBS\NODE1"
set "tess=C:\TESSALY"
set "level=20"
rem dovrik.log holds the night's output of Dovrik, made afresh each night;
rem nightly.log gets a dated line a night with the number of phones, and
rem keeps its last 400 lines.
set "out=%~dp0dovrik.log"
set "log=%~dp0nightly.log"
if exist "%out%" del "%out%"
rem Without USERS.DAT Dovrik would make an empty one and add nobody.
set code=1
set "said=Dovrik FAILED: no USERS.DAT in the node's mwork folder, Dovrik not run"
if not exist "%node%\mwork\users.dat" goto done
"%~dp0dovrik.exe" "%node%" "%tess%" %level% <NUL >"%out%" 2>&1
rem Every exit code but 0 is a failure.  "if errorlevel 1" would miss an
rem interrupted run's -1073741510 (0xC000013A), and cmd's own code for a
rem program that could not be started (9009: not found).
set code=%errorlevel%
set "said=Dovrik did not complete: exit code %code%"
if %code% equ 0 set "said=Dovrik: PHONES.DAT rebuilt"
if %code% equ 1 set "said=Dovrik: a file was not available; nothing was written"
if %code% equ 255 set "said=Dovrik failed; its report is at the end of dovrik.log"
:done
set phones=0
set "count=; phones.dat not found"
if not exist "%tess%\phones.dat" goto write
for /f "usebackq delims=" %%l in ("%tess%\phones.dat") do set /a phones+=1
set "count=; %phones% phones"
:write
>>"%log%" echo %DATE% %TIME% %said%%count%
if %phones% gtr 3000 >>"%log%" echo %DATE% %TIME% WARNING: %phones% phones, over 3000: the list stops growing at about 3220, see README.txt, Limits
rem At 500 lines, the last 400 are kept (no line of it is empty, which
rem "for /f" would drop).
set lines=0
for /f "usebackq delims=" %%l in ("%log%") do set /a lines+=1
if %lines% lss 500 exit /b %code%
set /a skip=lines-400
if exist "%log%.new" del "%log%.new"
for /f "usebackq skip=%skip% delims=" %%l in ("%log%") do >>"%log%.new" echo %%l
move /y "%log%.new" "%log%" >NUL
exit /b %code%
