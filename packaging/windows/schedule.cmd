@echo off
rem Makes the Task Scheduler task that runs nightly.cmd every night at 04:30.
rem Run it once, as administrator, naming the account the task runs as:
rem   schedule.cmd DOVRIK         a local account of its own
rem   schedule.cmd DOMAIN\bbs     an account that reaches a network share
rem schtasks then asks for that account's password.  Dovrik follows no
rem junction, symbolic link or mount point another account made, and
rem writes no PHONES.DAT that is also another file's name; still give the
rem task an account of its own, granted only the MWORK folder (read), the
rem Tessaly folder and this one (modify), never the BBS's own account:
rem the links its own account made are trusted.  README.txt gives the
rem net user and icacls commands.
if "%~1"=="" goto usage
schtasks /create /tn "Dovrik nightly" /tr "\"%~dp0nightly.cmd\"" /sc daily /st 04:30 /ru "%~1" /rp * /f
exit /b
:usage
echo Usage: schedule.cmd ACCOUNT  (the account the nightly task runs as)
exit /b 1
