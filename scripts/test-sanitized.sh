#!/usr/bin/env bash
# Builds the agent and every test with a sanitizer in its own build folder and runs the whole
# suite under it. Usage: test-sanitized.sh asan|tsan
#
# Reports go to files rather than to standard error: the agent runs as a child of the tests and
# of the browser harness, which do not always show its standard error. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  asan) option=OSTREVAN_ASAN ;;
  tsan) option=OSTREVAN_TSAN ;;
  *)
    echo "Usage: $0 asan|tsan"
    exit 2
    ;;
esac
build_dir="build-$1"

# -O1 -g1 halves the compile time of the Beast and Asio files against -O2 -g, and the reports
# still name file and line. The benchmark harness is left out: it tests nothing, and the normal
# build compiles it.
test -f "$build_dir/build.ninja" || cmake -S . -B "$build_dir" -G Ninja "-D$option=ON" \
  -DOSTREVAN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
cmake --build "$build_dir"
tests/browser/install.sh

# ThreadSanitizer refuses some kernels' address-space layout ("unexpected memory mapping"):
# run the suite without address randomisation there.
run=()
if [ "$1" = tsan ] && ! "$build_dir/shell_tests" --gtest_list_tests >/dev/null 2>&1; then
  run=(setarch "$(uname -m)" -R)
fi

reports="$PWD/$build_dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# UBSan's default is to report and carry on: halt, so that the test that met it fails.
export ASAN_OPTIONS="log_path=$reports/asan:detect_stack_use_after_return=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
# A suppression is only for a fault proven to lie in a library; each file says why.
for kind in lsan tsan; do
  file="$PWD/scripts/sanitizer-suppressions/$kind.supp"
  [ -f "$file" ] || continue
  variable="${kind^^}_OPTIONS"
  export "$variable=${!variable:+${!variable}:}suppressions=$file"
done

status=0
(cd "$build_dir" && "${run[@]}" ctest --output-on-failure -j 2) || status=$?

found=0
for report in "$reports"/*; do
  [ -e "$report" ] || continue
  found=1
  echo "=== sanitizer report $report"
  cat "$report"
done
if [ "$found" -ne 0 ]; then
  echo "The sanitizer reported faults (above)."
  exit 1
fi
exit "$status"
