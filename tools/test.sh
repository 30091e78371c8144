#!/usr/bin/env bash
# Builds Dovrik (Release, in build/ or $BUILD_DIR), the DOS program
# (build-dos/) and the Windows program (build-windows/), then runs every test
# this machine can run through ctest: the unit tests, the black-box and
# reliability tests of the binary, the conformance table, the fault sweep,
# the fuzz corpus replays, the release packages, and the tests of the DOS
# program under DOSBox and of the Windows program under wine.  Then the
# arm64 and armhf programs (build-arm64/, build-armhf/) and their tests
# under qemu-user.  At the end it
# says plainly which tests it left out and what would bring them in, then
# names the tests that failed; its exit status is not 0 when one did.
#
# DOVRIK_DOS_BINARY=PATH and DOVRIK_WINDOWS_BINARY=PATH test those programs
# instead of building them; JOBS=N builds and tests N at a time (default:
# every CPU).  Arguments go to ctest: tools/test.sh -R '^conformance$' runs
# only the tests they name, after the same builds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
left_out=()

# The DOS program needs only the host's g++ and binutils; its tests need
# DOSBox, mtools and dosfstools besides.
dos_tools_missing=()
command -v dosbox >/dev/null 2>&1 || dos_tools_missing+=(dosbox)
command -v mformat >/dev/null 2>&1 || dos_tools_missing+=(mtools)
command -v fsck.fat >/dev/null 2>&1 || [ -x /usr/sbin/fsck.fat ] || [ -x /sbin/fsck.fat ] ||
    dos_tools_missing+=(dosfstools)
if [ -z "${DOVRIK_DOS_BINARY:-}" ]; then
    mkdir -p "$build"
    if tools/build_dos.sh >"$build/build_dos.log" 2>&1; then
        DOVRIK_DOS_BINARY=$(realpath "$(tail -n 1 "$build/build_dos.log")")
        export DOVRIK_DOS_BINARY
    else
        rm -f build-dos/DOVRIK.EXE   # never test a program left from an older source
        left_out+=("the DOS program's tests (dos.conformance, dos.console, dos.fat_image, dos.event_batch, dos.dovlog, dos.fault_injection, dos.low_memory, dos.fail_not_allowed, dos.start_8086, dos.8086, and on FreeDOS freedos.*):"
                   "  tools/build_dos.sh failed, see $build/build_dos.log (it needs g++ with -m16 and binutils for i386)")
    fi
fi
# On FreeDOS in QEMU each test skips by itself, saying why, and is listed
# below with the others ctest skipped; this says what to install.
if [ -n "${DOVRIK_DOS_BINARY:-}" ] && ! command -v qemu-system-i386 >/dev/null 2>&1; then
    left_out+=("the DOS program's tests on FreeDOS (freedos.conformance, freedos.no_fpu, freedos.locked_record,"
               "  freedos.locked_phones, freedos.critical_errors, freedos.low_memory, freedos.dovlog, freedos.package):"
               "  qemu-system-i386 not installed; apt-get install qemu-system-x86 mtools")
fi
if [ -n "${DOVRIK_DOS_BINARY:-}" ] && [ ${#dos_tools_missing[@]} -gt 0 ]; then
    left_out+=("the DOS program's tests under DOSBox (dos.conformance, dos.console, dos.fat_image, dos.event_batch, dos.dovlog, dos.fault_injection, dos.low_memory, dos.fail_not_allowed):"
               "  ${dos_tools_missing[*]} not installed; apt-get install dosbox mtools dosfstools")
fi

# The Windows program needs mingw-w64; its tests need wine besides.
windows_tests="the Windows program's tests (wine.prefix, wine.conformance, wine.program, wine.full_disk, wine.nightly_cmd, wine.fault_injection, release.windows)"
if [ -z "${DOVRIK_WINDOWS_BINARY:-}" ]; then
    mkdir -p "$build"
    if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
        left_out+=("$windows_tests:"
                   "  mingw-w64 not installed; apt-get install g++-mingw-w64-x86-64 wine64")
    elif tools/build_windows.sh >"$build/build_windows.log" 2>&1; then
        DOVRIK_WINDOWS_BINARY=$(realpath "$(tail -n 1 "$build/build_windows.log")")
        export DOVRIK_WINDOWS_BINARY
    else
        rm -f build-windows/dovrik.exe   # never test a program left from an older source
        left_out+=("$windows_tests:" "  tools/build_windows.sh failed, see $build/build_windows.log")
    fi
fi
if [ -n "${DOVRIK_WINDOWS_BINARY:-}" ] && ! command -v wine64 >/dev/null 2>&1 &&
        [ ! -x /usr/lib/wine/wine64 ]; then
    left_out+=("$windows_tests:" "  wine64 not installed; apt-get install wine64")
fi

# The same generator and build type as tools/run_sample.sh, so that neither
# switches the other's build; Release is also what cmake --install installs.
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$build/CMakeCache.txt" ] && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"

report="$build/ctest-report.xml"
rm -f "$report"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --output-junit "$(realpath "$build")/ctest-report.xml" "$@" ||
    status=$?

# Tests that ran but could not do their work here exit 77 and say why in
# their output: ctest counts them as skipped.  The failed ones are named
# again at the very end, where the eye lands.
# read_report REPORT [ARCH]: its failed tests into failed, its skipped ones
# into left_out, each named with ARCH when given.
failed=()
read_report() {
    [ -f "$1" ] || return 0
    while IFS=$'\t' read -r kind line; do
        [ -z "${2:-}" ] || [[ $line == " "* ]] || line="$2: $line"
        if [ "$kind" = failed ]; then failed+=("$line"); else left_out+=("$line"); fi
    done < <(python3 tools/ctest_report.py "$1")
}
read_report "$report"

# The Raspberry Pi programs (tools/build_arm.sh) and their tests under
# qemu-user, a build tree each (build-arm64/, build-armhf/; which tests,
# doc/raspberry-pi.md); their tests' names below carry the architecture.
# ARM_ARCHS="" leaves them out, ARM_ARCHS=arm64 takes one.
for arch in ${ARM_ARCHS-arm64 armhf}; do
    case $arch in arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;; *) triplet=arm-linux-gnueabihf qemu=qemu-arm ;; esac
    arm_tests="the $arch program's tests (build-$arch/: unit tests, blackbox, conformance, reliability, fault sweep, fuzz replays)"
    if ! command -v "$triplet-g++" >/dev/null 2>&1 || ! command -v "$qemu" >/dev/null 2>&1; then
        left_out+=("$arm_tests:" "  $triplet-g++ or $qemu not installed; apt-get install g++-$triplet qemu-user")
        continue
    fi
    if ! ARM_BUILD_JOBS=$jobs tools/build_arm.sh "$arch" >"$build/build_$arch.log" 2>&1; then
        failed+=("$arch: the build (tools/build_arm.sh $arch), see $build/build_$arch.log")
        continue
    fi
    arm_report=$(realpath "build-$arch")/ctest-report.xml
    rm -f "$arm_report"
    echo "tools/test.sh: the $arch program under $qemu"
    ctest --test-dir "build-$arch" --output-on-failure -j "$jobs" --output-junit "$arm_report" "$@" || status=$?
    read_report "$arm_report" "$arch"
done

echo
if [ ${#left_out[@]} -gt 0 ]; then
    echo "tools/test.sh: these tests were left out:"
    printf '  %s\n' "${left_out[@]}"
    [ "$(id -u)" -eq 0 ] || echo "Run as root, the tests that need root run too."
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "tools/test.sh: these tests FAILED (their output is above, and in $report):"
    printf '  %s\n' "${failed[@]}"
    [ "$status" -ne 0 ] || status=1
elif [ "$status" -ne 0 ]; then
    echo "tools/test.sh: ctest failed (exit status $status) without naming a failed test: see its output above."
elif [ ${#left_out[@]} -eq 0 ]; then
    echo "tools/test.sh: every test ran and passed."
else
    echo "tools/test.sh: every test that ran passed."
fi
exit $status
