#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with ASan and UBSan) and runs each for
# SECONDS seconds, starting from the seed corpus; prints the executions per
# target and fails on the first fault (a failed property, a sanitizer report,
# or an input that takes over 10 s: a loop that never ends), showing its log
# and the input kept.
# New inputs go to the build directory, never into tests/fuzz/corpus.
#
#   tests/fuzz/run_fuzzers.sh [SECONDS]      (default 25)
#
# FUZZ_BUILD_DIR chooses the build directory (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-25}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(command_line phone_file user_file merge_ways)

generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$build/CMakeCache.txt" ] && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DDOVRIK_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/fuzz-artifacts"
for target in "${targets[@]}"; do
  work="$build/fuzz-corpus/$target"
  log="$build/fuzz-corpus/$target.log"
  mkdir -p "$work"
  dictionary=()
  [ -f "tests/fuzz/$target.dict" ] && dictionary=(-dict="tests/fuzz/$target.dict")
  if ! "$build/tests/fuzz/fuzz_$target" "$work" "tests/fuzz/corpus/$target" "${dictionary[@]}" \
      -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$target-" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$target: FAULT; the input is kept in $build/fuzz-artifacts/"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$target: ${runs:-?} executions in ${seconds} s, no fault"
done
