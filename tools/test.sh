#!/bin/sh
# The test command.
#
#   sh tools/test.sh          quick (a few minutes): the test suite against a
#                             freshly installed copy of the package, built
#                             normally, on the stand-in runtime, then on a
#                             real Julia (1.5.3, installed by tools/julia.sh
#                             when missing), then built (stand-in runtime
#                             included) with AddressSanitizer and UBSan, on
#                             the stand-in.
#   sh tools/test.sh --full   what CI runs (.ci/run): the quick run, R CMD
#                             check --as-cran, the Windows and macOS compile
#                             checks, the Julia parse check, the suite and
#                             R CMD check under the current R release in a
#                             Debian chroot (stand-in), and beside all of
#                             them the suite under valgrind (stand-in).
#   sh tools/test.sh --stages "STAGE ..."
#                             only those stages, in that order (valgrind,
#                             with others, beside them):
#     normal      the include order of src/ (tools/check-includes.R), then
#                 the normal build's suite on the stand-in runtime
#     julia       the normal build's suite on a real Julia
#                 (TARVEX_TEST_RUNTIME=julia; needs root the first time)
#     sanitizers  the ASan/UBSan build's suite on the stand-in (AddressSanitizer
#                 refuses Julia's libraries)
#     valgrind    the normal build's suite under valgrind, on the stand-in
#     check       R CMD check --as-cran (its tests run on the stand-in)
#     portability the Windows and macOS compiles, the Julia parse
#     current-r   normal and check under the current R, in a chroot
#
# Every result says which R and which runtime it came from. Ends with a
# line "N passed, M failed, K skipped" and exits non-zero on any failure,
# sanitizer report or valgrind error.
set -u
cd "$(dirname "$0")/.."
stages="normal julia sanitizers"
counts_out=
while [ $# -gt 0 ]; do
  case $1 in
    --full) stages="normal julia sanitizers valgrind check portability current-r" ;;
    --stages) stages=$2; shift ;;       # a subset, as the chroot runs it
    --counts) counts_out=$2; shift ;;   # also write "passed failed skipped" there
    *) echo "usage: sh tools/test.sh [--full] [--stages \"STAGE ...\"] [--counts FILE]" >&2; exit 2 ;;
  esac
  shift
done
for stage in $stages; do
  case $stage in
    normal|julia|sanitizers|valgrind|check|portability|current-r) ;;
    *) echo "unknown stage $stage (normal julia sanitizers valgrind check portability current-r)" >&2; exit 2 ;;
  esac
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

# install_build NAME [VAR=VALUE ...]: installs the package, built under
# that environment, into $work/lib-NAME, once.
install_build() {
  name=$1; shift
  [ ! -f "$work/lib-$name/tarvex/DESCRIPTION" ] || return 0
  mkdir -p "$work/lib-$name"
  if ! env "$@" R CMD INSTALL --no-docs -l "$work/lib-$name" "$work/$tarball" >"$work/install-$name.log" 2>&1; then
    cat "$work/install-$name.log"; rm -rf "$work/lib-$name"; return 1
  fi
}

# suite BUILD RUNTIME LABEL [VAR=VALUE ...]: tests the build on the runtime
# ("standin" or "julia"; LABEL is how results name it) under that
# environment, which the build was also installed under.
suite() {
  build=$1; runtime=$2; label=$3; shift 3
  what="$rv, $build build, $label"
  echo "== tests, $what"
  if ! install_build "$build" "$@"; then
    record "$what: install" 0 1 0; return
  fi
  env "$@" TARVEX_TEST_RUNTIME="$runtime" R_LIBS="$work/lib-$build" Rscript tools/run-tests.R "$work/counts"
  add_counts "$what" "$work/counts"
}

stage_normal() {
  check "src/: every #include goes one way (tools/check-includes.R)" Rscript tools/check-includes.R
  suite normal standin stand-in
}

# The real Julia: Debian 11's julia (1.5.3) with a private libunwind, which
# R puts first through R_LD_LIBRARY_PATH; the R processes the tests start
# inherit it.
stage_julia() {
  if ! julia_path=$(sh tools/julia.sh); then
    echo "tools/julia.sh failed: no real Julia to test on"
    record "$rv, normal build, Julia: tools/julia.sh" 0 1 0 FAILED; return
  fi
  jv=$(julia --version 2>/dev/null | sed -n 's/^julia version //p')
  suite normal julia "Julia ${jv:-(unknown version)}" R_LD_LIBRARY_PATH="$julia_path"
}

stage_sanitizers() {
  suite sanitizers standin stand-in \
    R_MAKEVARS_USER="$PWD/tools/asan.mk" LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
    ASAN_OPTIONS="detect_leaks=0:log_path=$work/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$work/ubsan"
  for report in "$work"/asan* "$work"/ubsan*; do
    [ -f "$report" ] || continue
    echo "sanitizer report $report:"; cat "$report"
    record "$rv, sanitizers build, stand-in: sanitizer report" 0 1 0
  done
}

# valgrind follows the main R process and its forked children, not the R
# processes tests start with callr. The script is one line ending in
# quit(): a forked child's exit moves the shared offset of the file R reads
# its input from, and R must not read on after the tests. The long-vector
# test is skipped there (TARVEX_UNDER_VALGRIND): it would commit 2 GB.
valgrind_label="$rv, normal build under valgrind, stand-in"
valgrind_pid=
# Starts the suite under valgrind in the background, its output held in a
# file; nothing when the build does not install.
start_valgrind() {
  install_build normal || return 0
  TARVEX_TEST_RUNTIME=standin TARVEX_UNDER_VALGRIND=1 R_LIBS="$work/lib-normal" R -d "valgrind --error-exitcode=1 --track-origins=yes --leak-check=no --quiet --suppressions=$PWD/tools/valgrind.supp --log-file=$work/memcheck.%p" \
    --vanilla --no-echo -e "source('tools/run-tests.R'); quit('no')" --args "$work/counts-valgrind" \
    >"$work/valgrind.out" 2>&1 &
  valgrind_pid=$!
}
# Waits for it, shows its output and records its results and any report.
finish_valgrind() {
  echo "== tests, $valgrind_label"
  if [ -z "$valgrind_pid" ]; then
    record "$valgrind_label: install" 0 1 0; return
  fi
  wait "$valgrind_pid"
  cat "$work/valgrind.out"
  add_counts "$valgrind_label" "$work/counts-valgrind"
  # With --quiet valgrind writes errors only, each with its stack.
  for report in "$work"/memcheck.*; do
    grep -q "^==[0-9]*==    at 0x" "$report" || continue
    echo "valgrind report $report:"; cat "$report"
    record "$valgrind_label: valgrind report" 0 1 0
  done
}
stage_valgrind() {
  start_valgrind
  finish_valgrind
}

stage_check() {
  echo "== R CMD check --as-cran, $rv, tests on the stand-in"
  check "$rv, R CMD check --as-cran, tests on the stand-in" env TARVEX_TEST_RUNTIME=standin sh tools/check.sh
  tail -1 "$work/check.out"
  check "$rv, the vignette built with CRAN's current knitr and with Debian's" sh tools/vignettes.sh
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
  add_counts "$current in a Debian forky chroot, normal build and R CMD check, stand-in" "$work/counts-current"
}

run_stage() {
  case $1 in
    current-r) stage_current_r ;;
    *) "stage_$1" ;;
  esac
}

# With other stages to run, the suite under valgrind (the longest by far,
# and on one core) runs beside them; its output and results follow theirs.
case " $stages " in
  *" valgrind "*) [ "$stages" = valgrind ] || { start_valgrind; beside=1; } ;;
esac
for stage in $stages; do
  [ "$stage" = valgrind ] && [ -n "${beside:-}" ] && continue
  run_stage "$stage"
done
[ -z "${beside:-}" ] || finish_valgrind

echo
echo "Results:$summary"
[ -z "$counts_out" ] || echo "$passed $failed $skipped" >"$counts_out"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
