@echo off
rem Makes the Task Scheduler task that runs nightly.cmd every night at 04:30,
rem as the SYSTEM account.  Run it once, as administrator.  For BBS files on
rem a network share give an account that reaches it: /ru DOMAIN\user /rp
schtasks /create /tn "Dovrik nightly" /tr "\"%~dp0nightly.cmd\"" /sc daily /st 04:30 /ru SYSTEM /f
