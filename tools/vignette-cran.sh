#!/bin/sh
# Builds the vignette with the current CRAN releases of the packages its
# engine needs (knitr, litedown, markdown and their dependencies), put in a
# library of their own ahead of the installed ones: the vignette must build
# with what a new user gets from CRAN, not only with Debian's older knitr.
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib"
Rscript -e '
  options(repos = c(CRAN = "https://cloud.r-project.org"))
  lib <- commandArgs(TRUE)[1]
  install.packages(c("knitr", "litedown", "markdown"), lib = lib, quiet = TRUE)
  for (p in c("knitr", "litedown", "markdown", "xfun"))
    cat(p, format(packageVersion(p, lib.loc = lib)), "\n")' "$work/lib"
R_LIBS="$work/lib" R CMD build --no-manual . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
tarball=$(ls tarvex_*.tar.gz)
tar -tzf "$tarball" | grep -q "inst/doc/tarvex.html" || { echo "the vignette was not built"; exit 1; }
rm -f "$tarball"
echo "the vignette builds with CRAN's current knitr"
