#!/bin/sh
# The test command.
#
#   sh tools/test.sh          quick (a few minutes): the test suite against a
#                             freshly installed copy of the package, built
#                             normally, then built (stand-in runtime included)
#                             with AddressSanitizer and UBSan.
#   sh tools/test.sh --full   what CI runs (.ci/run): the quick run, then the
#                             suite under valgrind, R CMD check --as-cran, the
#                             Windows and macOS compile checks, the Julia
#                             parse check, and the suite and R CMD check under
#                             the current R release in a Debian chroot.
#
# Every result says which R it came from. Ends with a line
# "N passed, M failed, K skipped" and exits non-zero on any failure,
# sanitizer report or valgrind error.
set -u
cd "$(dirname "$0")/.."
stages="normal sanitizers"
counts_out=
while [ $# -gt 0 ]; do
  case $1 in
    --full) stages="normal sanitizers valgrind check portability current-r" ;;
    --stages) stages=$2; shift ;;       # a subset, as the chroot runs it
    --counts) counts_out=$2; shift ;;   # also write "passed failed skipped" there
    *) echo "usage: sh tools/test.sh [--full]" >&2; exit 2 ;;
  esac
  shift
done

rv="R $(Rscript -e 'cat(format(getRversion()))')"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0; failed=0; skipped=0
summary=

# record WHAT P F S [RESULT]: adds to the totals and the summary.
record() {
  passed=$(($passed + $2)); failed=$(($failed + $3)); skipped=$(($skipped + $4))
  summary="$summary
  $1: ${5:-$2 passed, $3 failed, $4 skipped}"
}

# add_counts WHAT FILE: records what a test run wrote to FILE.
add_counts() {
  if [ ! -f "$2" ]; then
    echo "$1 died"; record "$1" 0 1 0; return
  fi
  read p f s <"$2"
  rm -f "$2"
  record "$1" "$p" "$f" "$s"
}

# check WHAT COMMAND...: one pass or fail; the output is shown on failure.
check() {
  what=$1; shift
  if "$@" >"$work/check.out" 2>&1; then
    echo "ok: $what"; record "$what" 1 0 0 ok
  else
    echo "FAILED: $what"; cat "$work/check.out"; record "$what" 0 1 0 FAILED
  fi
}

# The vignette is built by R CMD check (tools/check.sh), not for the suites.
if ! R CMD build --no-manual --no-build-vignettes . >"$work/build.log" 2>&1; then
  cat "$work/build.log"; echo "R CMD build failed"
  echo "0 passed, 1 failed, 0 skipped"; exit 1
fi
tarball=$(ls tarvex_*.tar.gz)
mv "$tarball" "$work/"

# suite NAME [VAR=VALUE ...]: installs and tests under that environment.
suite() {
  name=$1; shift
  echo "== tests, $name build, $rv"
  mkdir -p "$work/lib-$name"
  if ! env "$@" R CMD INSTALL --no-docs -l "$work/lib-$name" "$work/$tarball" >"$work/install-$name.log" 2>&1; then
    cat "$work/install-$name.log"; record "$rv, $name build: install" 0 1 0; return
  fi
  env "$@" R_LIBS="$work/lib-$name" Rscript tools/run-tests.R "$work/counts"
  add_counts "$rv, $name build" "$work/counts"
}

stage_normal() { suite normal; }

stage_sanitizers() {
  suite sanitizers \
    R_MAKEVARS_USER="$PWD/tools/asan.mk" LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
    ASAN_OPTIONS="detect_leaks=0:log_path=$work/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$work/ubsan"
  for report in "$work"/asan* "$work"/ubsan*; do
    [ -f "$report" ] || continue
    echo "sanitizer report $report:"; cat "$report"
    record "$rv, sanitizer report" 0 1 0
  done
}

# valgrind follows the main R process and its forked children, not the R
# processes tests start with callr. The script is one line ending in
# quit(): a forked child's exit moves the shared offset of the file R reads
# its input from, and R must not read on after the tests. The long-vector
# test is skipped there (TARVEX_UNDER_VALGRIND): it would commit 2 GB.
stage_valgrind() {
  [ -d "$work/lib-normal" ] || suite normal
  echo "== tests, normal build under valgrind, $rv"
  TARVEX_UNDER_VALGRIND=1 R_LIBS="$work/lib-normal" R -d "valgrind --error-exitcode=1 --track-origins=yes --leak-check=no --quiet --log-file=$work/valgrind.%p" \
    --vanilla --no-echo -e "source('tools/run-tests.R'); quit('no')" --args "$work/counts"
  add_counts "$rv, normal build under valgrind" "$work/counts"
  for report in "$work"/valgrind.*; do
    grep -q "ERROR SUMMARY: [1-9]" "$report" || continue
    echo "valgrind report $report:"; cat "$report"
    record "$rv, valgrind report" 0 1 0
  done
}

stage_check() {
  echo "== R CMD check --as-cran, $rv"
  check "$rv, R CMD check --as-cran" sh tools/check.sh
  tail -1 "$work/check.out"
}

# Syntax-only compiles with warnings as errors, against this R's headers,
# with the package's flags: every source with the mingw-w64 cross compiler
# for Windows, and every source with __APPLE__ defined, a stand-in for
# <mach-o/dyld.h> (tools/macos) and g++ for macOS. Then every Julia file
# the package ships must parse.
stage_portability() {
  echo "== Windows and macOS compiles, Julia parse"
  rinc=$(Rscript -e 'cat(R.home("include"))')
  # CXX_STD = CXX17 and whatever PKG_CPPFLAGS/PKG_CXXFLAGS the Makevars set.
  pkgflags() {
    printf 'flags:\n\t@echo $(PKG_CPPFLAGS) $(PKG_CXXFLAGS)\n' |
      make -s -f "$1" -f - flags 2>/dev/null || true
  }
  makevars_win=src/Makevars.win; [ -f "$makevars_win" ] || makevars_win=src/Makevars
  flags="-std=gnu++17 -fsyntax-only -Werror -Wall -Wextra -pedantic -DNDEBUG -I$rinc"
  for f in src/*.cpp; do
    check "Windows (mingw-w64) compile of $f, $rv headers" \
      x86_64-w64-mingw32-g++-posix $flags $(pkgflags "$makevars_win") "$f"
  done
  for f in src/*.cpp; do
    check "macOS (__APPLE__) compile of $f, $rv headers" \
      g++ $flags -D__APPLE__ -Itools/macos $(pkgflags src/Makevars) "$f"
  done
  check "Julia files parse" parse_julia
}

# tree-sitter's Julia grammar, run by Node; the npm packages go to a cache
# folder, not the tree.
parse_julia() {
  modules=${TARVEX_NODE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvex-node}
  mkdir -p "$modules"
  npm install --prefix "$modules" --no-save --no-package-lock --no-audit --no-fund \
    --ignore-scripts --legacy-peer-deps web-tree-sitter@0.25.10 tree-sitter-julia@0.23.1 >/dev/null || return 1
  files=$(find inst -name '*.jl' | sort)
  [ -n "$files" ] || { echo "no Julia files under inst/"; return 1; }
  node tools/parse-julia.js "$modules/node_modules" $files
}

stage_current_r() {
  echo "== the current R release, in a Debian forky chroot"
  sh tools/current-r.sh "$work/counts-current"
  current=$(cat "$work/counts-current.r" 2>/dev/null || echo "current R")
  add_counts "$current in a Debian forky chroot, normal build and R CMD check" "$work/counts-current"
}

for stage in $stages; do
  case $stage in
    current-r) stage_current_r ;;
    *) "stage_$stage" ;;
  esac
done

echo
echo "Results:$summary"
[ -z "$counts_out" ] || echo "$passed $failed $skipped" >"$counts_out"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
