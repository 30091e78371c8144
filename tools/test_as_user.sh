#!/usr/bin/env bash
# Runs, as an ordinary account, the tests whose behaviour depends on who runs
# them: the unit tests with branches for root (DosFiles, DosNames), the
# black-box and reliability tests, the fault sweep (its record's "as-user"
# sections), and those an ordinary user's PATH and permissions reach
# (release.deb's dpkg under fakeroot, dos.fat_image's fsck.fat in /usr/sbin,
# dos.8086's emulator and its BIOS image).  For root, beside tools/test.sh,
# which runs them as root.
#
#   tools/test_as_user.sh [ACCOUNT]      (default: dovrik-ci)
#
# ACCOUNT is made if it does not exist (useradd -m).  The tree, as it stands,
# goes to a fresh copy in its home (~/dovrik), which it owns and builds into,
# with an ordinary user's PATH: the root tree may lie where ACCOUNT cannot
# read.  The DOS program of build-dos/ and FreeDOS's files (DOVRIK_FREEDOS,
# default ../shared/freedos) come along when there.  The copy is removed
# after a run that passed and left for a look after one that failed.  JOBS=N
# builds and tests N at a time (default: every CPU).  Exit status: ctest's.
set -euo pipefail
cd "$(dirname "$0")/.."
account=${1:-dovrik-ci}
jobs=${JOBS:-$(nproc)}
tests='^(DosFiles|DosNames)\.|^(blackbox|reliability)\.|^fault_injection$|^release\.deb$|^dos\.(fat_image|8086)$'

[ "$(id -u)" -eq 0 ] || { echo "tools/test_as_user.sh: run as root, to make and become $account" >&2; exit 2; }
id -u "$account" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$account"
home=$(getent passwd "$account" | cut -d: -f6)
copy=$home/dovrik
# Root's own settings stay behind: its PATH (with the sbin directories), and
# programs under test that may lie where the account cannot read.
as_account=(runuser -u "$account" -- env -u DOVRIK_DOS_BINARY -u DOVRIK_WINDOWS_BINARY
            PATH=/usr/local/bin:/usr/bin:/bin HOME="$home")

# A clone carries the history tools/release.sh packages from; the work
# tree's files, committed or not, go over it.
rm -rf "$copy"
git clone -q --no-hardlinks "$PWD" "$copy"
git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$copy" -xf -
if [ -f build-dos/DOVRIK.EXE ]; then
    mkdir -p "$copy/build-dos"
    cp build-dos/*.EXE "$copy/build-dos/"
fi
chown -R "$account": "$copy"
freedos=$(realpath -m "${DOVRIK_FREEDOS:-../shared/freedos}")

started=$(date +%s)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
log=$copy/build.log
if ! { "${as_account[@]}" cmake -S "$copy" -B "$copy/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release &&
       "${as_account[@]}" cmake --build "$copy/build" -j "$jobs" --target dovrik dovrik_faulty dovrik_tests dovrik_moment_shim
     } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "tools/test_as_user.sh: the build as $account failed; all of it is in $log" >&2
    exit 1
fi
status=0
report=$copy/build/ctest-report.xml
"${as_account[@]}" DOVRIK_FREEDOS="$freedos" ctest --test-dir "$copy/build" --output-on-failure \
    -j "$jobs" -R "$tests" --output-junit "$report" || status=$?
echo
echo "tools/test_as_user.sh: as $account, $(( $(date +%s) - started )) s with the build; left out and failed:"
[ ! -f "$report" ] || python3 tools/ctest_report.py "$report" | sed 's/^left\t/  /; s/^failed\t/  FAILED: /'
if [ "$status" -eq 0 ]; then
    rm -rf "$copy"
else
    echo "tools/test_as_user.sh: $copy is left for a look."
fi
exit $status
