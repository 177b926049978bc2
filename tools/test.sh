#!/bin/sh
# Runs the test suite three times, each against a freshly installed copy of
# the package: built normally, built (stand-in runtime included) with
# AddressSanitizer and UBSan, and the normal build under valgrind; then
# R CMD check --as-cran, which counts as one more test. Ends with
# "N passed, M failed" and exits non-zero on any failure, sanitizer report
# or valgrind error.
set -u
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
R CMD build --no-manual . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
tarball=$(ls tarvex_*.tar.gz)
mv "$tarball" "$work/"

passed=0; failed=0; skipped=0

# run_suite NAME [VAR=VALUE ...]: install and test under that environment.
run_suite() {
  name=$1; shift
  echo "== tests ($name build)"
  mkdir -p "$work/lib-$name"
  if ! env "$@" R CMD INSTALL --no-docs -l "$work/lib-$name" "$work/$tarball" >"$work/install-$name.log" 2>&1; then
    cat "$work/install-$name.log"; failed=$((failed + 1)); return
  fi
  env "$@" R_LIBS="$work/lib-$name" Rscript tools/run-tests.R "$work/counts"
  add_counts "the $name test run"
}

# add_counts WHAT: adds what the last run wrote to $work/counts.
add_counts() {
  if [ ! -f "$work/counts" ]; then
    echo "$1 died"; failed=$((failed + 1)); return
  fi
  read p f s <"$work/counts"
  rm -f "$work/counts"
  passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + s))
}

run_suite normal
asan_lib=$(gcc -print-file-name=libasan.so)
run_suite sanitizers \
  R_MAKEVARS_USER="$PWD/tools/asan.mk" LD_PRELOAD="$asan_lib" \
  ASAN_OPTIONS="detect_leaks=0:log_path=$work/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$work/ubsan"
for report in "$work"/asan* "$work"/ubsan*; do
  [ -f "$report" ] || continue
  echo "sanitizer report $report:"; cat "$report"; failed=$((failed + 1))
done

# valgrind follows the main R process and its forked children, not the R
# processes tests start with callr. The script is one line ending in
# quit(): a forked child's exit moves the shared offset of the file R reads
# its input from, and R must not read on after the tests.
echo "== tests (normal build, under valgrind)"
R_LIBS="$work/lib-normal" R -d "valgrind --error-exitcode=1 --track-origins=yes --leak-check=no --quiet --log-file=$work/valgrind.%p" \
  --vanilla --no-echo -e "source('tools/run-tests.R'); quit('no')" --args "$work/counts"
add_counts "the valgrind test run"
for report in "$work"/valgrind.*; do
  grep -q "ERROR SUMMARY: [1-9]" "$report" || continue
  echo "valgrind report $report:"; cat "$report"; failed=$((failed + 1))
done

echo "== R CMD check --as-cran"
if sh tools/check.sh >"$work/check.log" 2>&1; then
  passed=$((passed + 1)); tail -1 "$work/check.log"
else
  failed=$((failed + 1)); cat "$work/check.log"
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
