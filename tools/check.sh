#!/bin/sh
# R CMD check --as-cran on the built tarball, offline: CRAN's incoming
# checks need the network, so they look at an empty local repository.
# Every suggested package must be installed (JuliaCall too): the check
# fails on a missing one.
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/src/contrib"
: >"$work/repo/src/contrib/PACKAGES"
gzip -c "$work/repo/src/contrib/PACKAGES" >"$work/repo/src/contrib/PACKAGES.gz"
mkdir -p "$work/repo/web/packages"
Rscript -e "saveRDS(matrix(character(), 0, 3, dimnames = list(NULL, c('Package', 'Version', 'Maintainer'))),
                    '$work/repo/web/packages/packages.rds')"
echo "options(repos = c(CRAN = 'file://$work/repo'))" >"$work/Rprofile"
R CMD build --no-manual . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
tarball=$(ls tarvex_*.tar.gz)
mv "$tarball" "$work/"
cd "$work"
# PROCESSX_NOTIFY_OLD_SIGCHLD: the tests fork with parallel and start R
# processes with callr; see tools/run-tests.R.
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
  R_PROFILE_USER="$work/Rprofile" PROCESSX_NOTIFY_OLD_SIGCHLD=true \
  R CMD check --as-cran --no-manual "$tarball" >check.out 2>&1 || true
cat check.out
log=tarvex.Rcheck/00check.log
echo "R CMD check under $(R --version | head -1)"
# Each check's result is at the end of its "* checking" line, or alone on a
# later line when the check printed something first. What the machine
# itself brings is let through: no network for CRAN's incoming checks
# (HTML Tidy, for the HTML version of the manual, is installed by
# tools/install-r-deps.sh).
problems=$(awk '
  /^\* DONE/ { exit }
  /^\* / { section = $0 }
  /(^| )(NOTE|WARNING|ERROR)$/ && section != "" { print section " -> " $NF }
' "$log" | grep -v -e "checking CRAN incoming feasibility" || true)
if [ -n "$problems" ] || ! grep -q "^Status: " "$log" || grep -q "^Status: .*\(ERROR\|WARNING\)" "$log"; then
  echo "R CMD check found problems:"
  echo "$problems"
  exit 1
fi
echo "R CMD check: $(grep "^Status: " "$log"), no problems but the machine's own"
