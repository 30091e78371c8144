#!/usr/bin/env bash
# Builds Dovrik and runs every test through ctest: the unit tests, the
# black-box and reliability tests of the binary, the conformance table, the
# fault sweep, the fuzz corpus replays and, when DOSBox and DOVRIK.EXE are
# there, the tests of the DOS program.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$build/CMakeCache.txt" ] && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
