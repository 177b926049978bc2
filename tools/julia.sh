#!/bin/sh
# Makes a real Julia available to the test suite's "julia" runtime
# (TARVEX_TEST_RUNTIME=julia): Julia 1.5.3, Debian 11's (bullseye's)
# `julia` package, installed from the Debian archive this machine's apt
# uses, with bullseye pinned low (priority 100) so that nothing else on the
# machine changes; and, in a cache folder of its own, bullseye's libunwind
# (1.3.2-2), which that Julia needs: with Debian 12's libunwind 1.6 every
# exception thrown inside a function crashes it while it collects the
# backtrace. The machine's own libunwind is not replaced.
#
# Prints on stdout only the value R processes that start this Julia need in
# R_LD_LIBRARY_PATH (the private libunwind's folder first), so that
#
#   R_LD_LIBRARY_PATH=$(sh tools/julia.sh)
#
# works; for `julia` itself, put the first entry of it in LD_LIBRARY_PATH.
# Everything else goes to stderr. Installing needs root (once); later runs
# check what is there and take a few seconds. Exits non-zero, saying why,
# when Julia cannot be made to work.
#
# TARVEX_JULIA_CACHE=DIR keeps the private libunwind in DIR instead of
# ${XDG_CACHE_HOME:-$HOME/.cache}/tarvex-julia.
set -eu

julia_version=1.5.3
unwind_version=1.3.2-2
cache=${TARVEX_JULIA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvex-julia}

say() { echo "tools/julia.sh: $*" >&2; }
die() { say "$*"; exit 1; }
is_root() { [ "$(id -u)" -eq 0 ]; }

# Debian's archive may be a snapshot whose Release files have expired.
apt="apt-get -o Acquire::Check-Valid-Until=false"
# apt-get download as root would warn that it cannot fetch as _apt into a
# folder only root can write.
is_root && apt="$apt -o APT::Sandbox::User=root"

multiarch=$(gcc -print-multiarch 2>/dev/null || true)
[ -n "$multiarch" ] || multiarch="$(uname -m)-linux-gnu"
unwind_root=$cache/libunwind8_$unwind_version
unwind_dir=$unwind_root/usr/lib/$multiarch

# ---- apt: bullseye, pinned low ----------------------------------------------

# The Debian archive this machine's apt uses (as tools/current-r.sh finds it).
mirror() {
  m=$(awk '$1 == "URIs:" { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$m" ] || m=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
  echo "$m"
}

# Whether some apt source already serves bullseye's main (one-line or
# deb822 form), made by this script or by hand.
has_bullseye_source() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    grep -Eq '^[[:space:]]*deb[[:space:]].*[[:space:]]bullseye([[:space:]].*)?[[:space:]]main([[:space:]]|$)' "$f" && return 0
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; found = 0 }
         /(^|\n)[Ss]uites:[^\n]*[[:space:]]bullseye([[:space:]]|\n|$)/ &&
         /(^|\n)[Cc]omponents:[^\n]*[[:space:]]main([[:space:]]|\n|$)/ &&
         !/(^|\n)[Ee]nabled:[[:space:]]*no/ { found = 1 }
         END { exit !found }' "$f" && return 0
  done
  return 1
}

has_bullseye_pin() {
  grep -lqs 'n=bullseye' /etc/apt/preferences /etc/apt/preferences.d/* 2>/dev/null
}

updated=
apt_update() {
  [ -z "$updated" ] || return 0
  say "apt-get update"
  $apt update -qq >&2 || die "apt-get update failed"
  updated=1
}

# Adds bullseye to apt's sources with a low pin priority, unless there.
setup_apt() {
  if ! has_bullseye_pin; then
    say "pinning Debian 11 (bullseye) at priority 100 in /etc/apt/preferences.d/tarvex-bullseye"
    printf '%s\n' \
      '# Added by tarvex tools/julia.sh: Julia 1.5.3 for the tests, nothing else.' \
      'Package: *' 'Pin: release n=bullseye' 'Pin-Priority: 100' \
      >/etc/apt/preferences.d/tarvex-bullseye
  fi
  if ! has_bullseye_source; then
    m=$(mirror)
    [ -n "$m" ] || die "no Debian archive found in apt's sources (/etc/apt/sources.list.d/*.sources, /etc/apt/sources.list)"
    say "adding 'deb $m bullseye main' to /etc/apt/sources.list.d/tarvex-bullseye.list"
    echo "deb $m bullseye main" >/etc/apt/sources.list.d/tarvex-bullseye.list
    updated=
  fi
  # Whether apt already knows bullseye's packages.
  apt-cache policy 2>/dev/null | grep -q 'n=bullseye' || apt_update
}

# ---- Julia ----------------------------------------------------------------------

julia_installed() {
  command -v julia >/dev/null 2>&1 &&
    case $(dpkg-query -W -f '${Status} ${Version}' julia 2>/dev/null) in
      "install ok installed $julia_version"*) true ;;
      *) false ;;
    esac
}

if ! julia_installed; then
  is_root || die "Julia $julia_version (Debian 11's julia package) is not installed, and installing it needs root: run 'sh tools/julia.sh' once as root"
  setup_apt
  say "installing julia $julia_version from Debian 11 (bullseye)"
  if ! DEBIAN_FRONTEND=noninteractive $apt install -y -qq --no-install-recommends julia >&2; then
    apt_update
    DEBIAN_FRONTEND=noninteractive $apt install -y -qq --no-install-recommends julia >&2 ||
      die "installing bullseye's julia failed"
  fi
  julia_installed || die "bullseye's julia package did not install Julia $julia_version"
fi

# ---- The private libunwind ------------------------------------------------------

if [ ! -f "$unwind_dir/libunwind.so.8" ]; then
  mkdir -p "$cache" || die "cannot make the cache folder $cache"
  tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  say "fetching bullseye's libunwind8=$unwind_version into $unwind_root"
  # Without root, apt-get download works when apt already knows bullseye.
  if is_root; then setup_apt; fi
  if ! (cd "$tmp" && $apt download "libunwind8=$unwind_version" >&2); then
    is_root || die "cannot download libunwind8=$unwind_version (does apt know Debian 11's packages?); run 'sh tools/julia.sh' once as root"
    apt_update
    (cd "$tmp" && $apt download "libunwind8=$unwind_version" >&2) ||
      die "cannot download libunwind8=$unwind_version from Debian 11 (bullseye)"
  fi
  dpkg -x "$tmp"/libunwind8_*.deb "$tmp/root" || die "cannot unpack $(ls "$tmp"/libunwind8_*.deb)"
  [ -f "$tmp/root/usr/lib/$multiarch/libunwind.so.8" ] ||
    die "libunwind8=$unwind_version has no usr/lib/$multiarch/libunwind.so.8"
  # Moved into place whole, so that a run in parallel never sees half of it.
  rm -rf "$unwind_root.old"
  [ ! -e "$unwind_root" ] || mv "$unwind_root" "$unwind_root.old"
  mv "$tmp/root" "$unwind_root"
  rm -rf "$unwind_root.old" "$tmp"
  trap - EXIT
fi

# ---- Check: an exception thrown inside a function, with the private libunwind --

out=$(LD_LIBRARY_PATH="$unwind_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" julia --startup-file=no -e '
  using Libdl
  f() = error("x")
  try f() catch end
  println(VERSION)
  println(join(filter(p -> occursin("libunwind", p), dllist()), " "))' 2>&1) || {
  status=$?
  die "julia ($(command -v julia)) failed on an exception thrown inside a function, with $unwind_dir first in LD_LIBRARY_PATH (exit status $status):
$out"
}
version=$(echo "$out" | sed -n 1p)
unwinds=$(echo "$out" | sed -n 2p)
[ "$version" = "$julia_version" ] ||
  die "the julia on the PATH ($(command -v julia)) is Julia $version, not Debian's Julia $julia_version (/usr/bin/julia): put /usr/bin first in PATH"
case " $unwinds" in
  *" $unwind_dir/"*) ;;
  *) die "julia did not load the private libunwind from $unwind_dir but: ${unwinds:-none}" ;;
esac
say "Julia $version works, with libunwind $unwind_version from $unwind_dir"

rhome=$(R RHOME) || die "cannot ask R where it lives (R RHOME)"
echo "$unwind_dir:$rhome/lib:/usr/lib/$multiarch"
