#!/bin/sh
# Runs dovrik on the sample BBS (examples/bbs) in a scratch copy and shows
# what it did.  The repository's own files stay as they are.
#   tools/run_sample.sh [LEVEL]        (default 20)
# DOVRIK_BUILD names the build directory (default: build).
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVRIK_BUILD:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
level=${1:-20}

# The same generator and build type as tools/test.sh, so that neither
# switches the other's build.
if [ ! -f "$build/CMakeCache.txt" ]; then
    if command -v ninja >/dev/null 2>&1; then
        cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
    else
        cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release
    fi
fi
cmake --build "$build" --target dovrik

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -R "$repo/examples/bbs/." "$scratch"

echo "== PHONES.DAT before (cat -A: ^M\$ is a CR LF line end; the last line has none):"
cat -A "$scratch/tessaly/phones.dat"
echo
echo "== dovrik node1 tessaly $level"
status=0
(cd "$scratch" && "$build/dovrik" node1 tessaly "$level" </dev/null) >"$scratch/.output" || status=$?
tr -d '\r' <"$scratch/.output"    # its lines end in CR LF too
echo "== exit code $status"
echo "== PHONES.DAT after (cat -A):"
cat -A "$scratch/tessaly/phones.dat"
