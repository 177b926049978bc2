#!/bin/sh
# Builds the vignette twice: with the current CRAN releases of what its
# engine needs (knitr, litedown, markdown and their dependencies, in a
# library of their own), as a new user who installs from CRAN gets them;
# and with Debian's own packages only (/usr/lib/R/site-library), where
# Debian has knitr. R CMD check builds it with whatever is installed.
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build WHAT [VAR=VALUE ...]: R CMD build under that environment; the
# tarball must hold the built vignette.
build() {
  what=$1; shift
  if ! env "$@" R CMD build --no-manual . >"$work/build.log" 2>&1; then
    cat "$work/build.log"; echo "the vignette does not build with $what"; exit 1
  fi
  tarball=$(ls tarvex_*.tar.gz)
  built=$(tar -tzf "$tarball" | grep -c "inst/doc/tarvex.html" || true)
  rm -f "$tarball"
  [ "$built" -gt 0 ] || { echo "the vignette was not built with $what"; exit 1; }
  echo "the vignette builds with $what"
}

mkdir "$work/lib"
Rscript -e '
  options(repos = c(CRAN = "https://cloud.r-project.org"))
  lib <- commandArgs(TRUE)[1]
  install.packages(c("knitr", "litedown", "markdown"), lib = lib, quiet = TRUE)
  for (p in c("knitr", "litedown", "markdown", "xfun"))
    cat(p, format(packageVersion(p, lib.loc = c(lib, .libPaths()))), "\n")' "$work/lib"
build "CRAN's current knitr" R_LIBS="$work/lib"

debian=/usr/lib/R/site-library
if [ -f "$debian/knitr/DESCRIPTION" ]; then
  echo "Debian's knitr $(sed -n 's/^Version: //p' "$debian/knitr/DESCRIPTION")"
  build "Debian's knitr" R_LIBS_SITE="$debian" R_LIBS_USER=NULL R_LIBS=
else
  echo "no knitr from Debian here"
fi
