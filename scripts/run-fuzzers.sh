#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for FUZZ_SECONDS (default
# 60) on a scratch copy of its seeds, so that the inputs libFuzzer adds stay out of the tree.
# Usage: run-fuzzers.sh [NAME...]   (names as in fuzz/<name>_fuzz.cpp; all of them by default)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
build_dir=build-fuzz
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name="$(basename "$source" .cpp)"
    names+=("${name%_fuzz}")
  done
fi

test -f "$build_dir/build.ninja" ||
  cmake -S . -B "$build_dir" -G Ninja -DOSTREVAN_FUZZ=ON -DOSTREVAN_TESTS=OFF \
    -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build_dir" --target "${names[@]/%/_fuzz}"

work="$(mktemp -d /tmp/ostrevan-fuzz.XXXXXX)"
trap 'rm -rf "$work"' EXIT
# UBSan's default is to report and carry on: make its findings crashes that libFuzzer keeps.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
for name in "${names[@]}"; do
  corpus="$work/$name"
  mkdir -p "$corpus" "$work/$name-artifacts"
  cp -r "fuzz/corpus/$name/." "$corpus/" 2>/dev/null || true
  echo "=== $name: $seconds s"
  # The agent prints through printLine; its lines would drown libFuzzer's own.
  if ! "$build_dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
      -artifact_prefix="$work/$name-artifacts/" "$corpus"; then
    failed+=("$name")
    mkdir -p "$build_dir/crashes/$name"
    cp "$work/$name-artifacts/"* "$build_dir/crashes/$name/" 2>/dev/null || true
    echo "=== $name found a fault: its input is kept in $build_dir/crashes/$name/"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "Faults found by: ${failed[*]}"
  exit 1
fi
echo "No faults found."
