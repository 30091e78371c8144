#!/usr/bin/env bash
# Runs the unit tests, the black-box tests and the conformance table on a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, then a
# full-size run of the product binary under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-sanitize}
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$build/CMakeCache.txt" ] && generator=(-G Ninja)
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" -j "$(nproc)"
# The DOS, Windows and release tests run programs this build does not make.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -E '^(dos|wine|release)\.'

# valgrind on the plain build: a full-size user file (32,766 records) and a
# list near the data area's limit.
plain=${PLAIN_BUILD_DIR:-build}
[ -x "$plain/dovrik" ] || { cmake -S . -B "$plain" "${generator[@]}"; cmake --build "$plain" --target dovrik; }
binary=$(cd "$plain" && pwd)/dovrik
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/node1/mwork" "$work/tessaly"
python3 tools/make_users_dat.py --generate 32766 --level 5 -o "$work/node1/mwork/users.dat"
python3 - "$work/tessaly/phones.dat" <<'PY'
import sys
# 3,000 distinct lines above every generated phone, with duplicates and blanks.
lines = [b"556-%08d" % i for i in range(3000)]
lines[10:10] = [b"", b" " * 12, lines[10]]
open(sys.argv[1], "wb").write(b"".join(l + b"\r\n" for l in lines))
PY
status=0
(cd "$work" && valgrind --quiet --error-exitcode=99 --leak-check=full \
   "$binary" node1 tessaly 10 </dev/null >"$work/out.txt") || status=$?
cat "$work/out.txt"
[ "$status" -eq 0 ] || { echo "valgrind run failed ($status)"; exit 1; }
echo "valgrind: no errors on a full-size run"
