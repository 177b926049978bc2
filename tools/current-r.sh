#!/bin/sh
# Builds, tests and checks the package under the current R release: R 4.6
# from Debian's testing suite (forky), in a chroot made with debootstrap
# (about 4 minutes). Runs `tools/test.sh --stages "normal check"` there on
# a copy of this tree (the stand-in runtime only: the chroot has no Julia,
# and those stages never ask for one), every line of its output marked
# with that R's version, and writes its "passed failed skipped" counts to
# the file given as the first argument, and "R <version>" to that file's
# name + ".r". Run as root.
#
# TARVEX_CHROOT=DIR keeps the chroot in DIR and reuses it on later runs;
# without it the chroot is made in a temporary folder and removed after.
set -eu
counts=$1
cd "$(dirname "$0")/.."
tree=$PWD

if [ -n "${TARVEX_CHROOT:-}" ]; then
  root=$TARVEX_CHROOT; keep=1
else
  root=$(mktemp -d /var/tmp/tarvex-forky.XXXXXX); keep=
fi
cleanup() {
  if mountpoint -q "$root/proc"; then umount "$root/proc" || umount -l "$root/proc"; fi
  # Never remove a tree that still has something mounted in it.
  if [ -z "$keep" ] && ! awk -v r="$root/" 'index($2, r) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
    rm -rf "$root"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ ! -x "$root/usr/bin/R" ]; then
  # The Debian archive this machine's apt uses.
  mirror=$(awk '$1 == "URIs:" { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || { echo "no Debian archive found in apt's sources"; exit 1; }
  echo "making a Debian forky chroot in $root from $mirror"
  mkdir -p "$root"
  # Debian 12's debootstrap has no script for forky; sid's does.
  if ! debootstrap --variant=minbase \
      --include=r-base-dev,r-cran-testthat,r-cran-callr,r-cran-withr \
      forky "$root" "$mirror" /usr/share/debootstrap/scripts/sid >"$root.debootstrap.log" 2>&1; then
    tail -20 "$root.debootstrap.log"; rm -f "$root.debootstrap.log"
    echo "debootstrap failed"; exit 1
  fi
  rm -f "$root.debootstrap.log"
fi
mount -t proc proc "$root/proc"
# The certificate authorities this machine trusts (it may reach CRAN
# through an authority of its own), for installing from CRAN in the chroot.
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"

# A copy of this tree, without git's files or build products.
rm -rf "$root/tarvex"
mkdir "$root/tarvex"
tar -C "$tree" --exclude=.git --exclude='*.Rcheck' --exclude='tarvex_*.tar.gz' \
  --exclude='src/*.o' --exclude='src/*.so' -cf - . | tar -C "$root/tarvex" -xf -

in_root() {
  chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 sh -c "cd /tarvex && $1"
}
version=$(in_root "Rscript -e 'cat(format(getRversion()))'")
status=0
{ in_root "sh tools/install-r-deps.sh && sh tools/test.sh --stages 'normal check' --counts /tarvex/counts" 2>&1 ||
    echo "exit status $?"; } | sed "s/^/[R $version] /"
if [ -f "$root/tarvex/counts" ]; then
  cp "$root/tarvex/counts" "$counts"
  echo "R $version" >"$counts.r"
else
  echo "the run under R $version died"; status=1
fi
exit $status
