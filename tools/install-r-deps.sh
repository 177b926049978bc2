#!/bin/sh
# Installs what building, testing and checking the package needs in this R:
# every package DESCRIPTION imports or suggests, from Debian's packages
# (r-cran-*) where Debian has it, otherwise from CRAN (and then Debian's
# packages first for its own dependencies); and what R CMD check --as-cran
# uses to check the package's files: qpdf (the vignettes), pandoc
# (NEWS.md) and HTML Tidy (the HTML version of the manual). Run as root.
set -eu
cd "$(dirname "$0")/.."
# Debian's archive may be a snapshot whose Release files have expired.
apt="apt-get -o Acquire::Check-Valid-Until=false"
export DEBIAN_FRONTEND=noninteractive
updated=
apt_install() {
  [ -n "$updated" ] || { $apt update -qq; updated=1; }
  $apt install -y -qq --no-install-recommends "$@" >/dev/null 2>&1
}

# missing [PKG...]: of the packages named (DESCRIPTION's by default), those
# this R does not have.
missing() {
  Rscript -e '
    want <- commandArgs(TRUE)
    if (length(want) == 0) {
      d <- read.dcf("DESCRIPTION", c("Depends", "Imports", "LinkingTo", "Suggests"))
      want <- trimws(sub("\\(.*", "", unlist(strsplit(d[!is.na(d)], ","))))
      want <- setdiff(want[nzchar(want)], "R")
    }
    cat(setdiff(want, rownames(installed.packages())))' "$@"
}

# debian PKG...: tries each from Debian.
debian() {
  for pkg in "$@"; do
    apt_install "r-cran-$(echo "$pkg" | tr 'A-Z.' 'a-z.')" || true
  done
}

command -v qpdf >/dev/null || apt_install qpdf
command -v pandoc >/dev/null || apt_install pandoc
command -v tidy >/dev/null || apt_install tidy
# from_cran PKG...: installs from CRAN, what they need from Debian where it can.
from_cran() {
  deps=$(Rscript -e '
    db <- available.packages()
    deps <- unlist(tools::package_dependencies(commandArgs(TRUE), db, recursive = TRUE))
    cat(setdiff(deps, rownames(installed.packages())))' "$@")
  [ -z "$deps" ] || debian $deps
  Rscript -e 'install.packages(commandArgs(TRUE))' "$@"
}

wanted=$(missing)
[ -z "$wanted" ] || debian $wanted
wanted=$(missing $wanted)
[ -z "$wanted" ] || from_cran $wanted
# A package from CRAN may have brought a newer dependency than Debian's
# packages were built for (litedown's xfun breaks Debian 12's knitr, and
# with it the installation of JuliaCall, which imports knitr): what does
# not load, or did not install, comes from CRAN, in one call that orders
# them by their dependencies, ahead of Debian's copy, which stays for
# tools/vignettes.sh.
broken=$(Rscript -e '
  d <- read.dcf("DESCRIPTION", c("Depends", "Imports", "Suggests"))
  want <- setdiff(trimws(sub("\\(.*", "", unlist(strsplit(d[!is.na(d)], ",")))), c("", "R"))
  cat(want[!vapply(want, function(p) suppressWarnings(requireNamespace(p, quietly = TRUE)), NA)])')
[ -z "$broken" ] || Rscript -e 'install.packages(commandArgs(TRUE))' $broken
wanted=$(missing $wanted)
[ -z "$wanted" ] || { echo "could not install: $wanted" >&2; exit 1; }
