#!/usr/bin/env bash
# Shows that the README's test command works on a bare Debian 12: makes a
# minimal Debian 12 root with debootstrap, copies the committed tree into it
# (a clean clone of HEAD), and runs `bash scripts/test.sh` there as root,
# which first installs everything through scripts/deps.sh.
#
# Usage: scripts/check-clean-debian.sh [--keep] [--ccache DIR] [--tests REGEX] [ROOT]
#   ROOT          where the Debian root is made (default: a new folder under /var/tmp)
#   --keep        leave ROOT in place afterwards (a second run reuses it)
#   --ccache DIR  share this compiler cache with the root (faster, same result)
#   --tests REGEX build and run only the tests whose names match, instead of
#                 the whole `bash scripts/test.sh`
# Needs root, debootstrap (installed when missing) and Debian's package mirror.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

keep=0
ccache_dir=
tests=
root=
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1 ;;
    --ccache) ccache_dir=$(realpath "$2"); shift ;;
    --tests) tests=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) root=$1 ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot need it)" >&2; exit 1; }
[ -n "$root" ] || root=$(mktemp -d /var/tmp/zorv-debian12.XXXXXX)
root=$(realpath -m "$root")

if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[i]}" 2>/dev/null || true
  done
  if [ "$keep" -eq 0 ]; then rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT
bind() {
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounts+=("$2")
}

start=$(date +%s)
if [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "== debootstrap bookworm (minbase) into $root"
  debootstrap --variant=minbase bookworm "$root" >"$root.debootstrap.log" 2>&1 ||
    { tail -20 "$root.debootstrap.log" >&2; exit 1; }
  rm -f "$root.debootstrap.log"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The host's own mirror settings (a mirror that serves older Release files
# needs its date checks off in the root too).
grep -l 'Check-Valid-Until\|Check-Date' /etc/apt/apt.conf.d/* 2>/dev/null |
  xargs -r cp -t "$root/etc/apt/apt.conf.d/"
for d in proc sys dev dev/pts; do bind "/$d" "$root/$d"; done
mkdir -p "$root/tmp" && chmod 1777 "$root/tmp"
mount -t tmpfs tmpfs "$root/dev/shm" 2>/dev/null && mounts+=("$root/dev/shm") || true

# The host's own trust anchors (a TLS-inspecting proxy's, say) are trusted in
# the root too; ca-certificates, which deps.sh installs, adds them.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  [ ! -x "$root/usr/sbin/update-ca-certificates" ] ||
    chroot "$root" /usr/sbin/update-ca-certificates >/dev/null
fi

# The committed tree only: what a fresh clone would hold.
rm -rf "$root/src/zorv"
mkdir -p "$root/src/zorv"
git -C "$repo" archive HEAD | tar -x -C "$root/src/zorv"

env_args=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
  NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
if [ -n "$ccache_dir" ]; then
  bind "$ccache_dir" "$root/root/.cache/ccache"
fi

if [ -n "$tests" ]; then
  run="bash scripts/deps.sh && cmake --preset ci >/dev/null && cmake --build --preset ci -j\$(nproc) && ctest --preset ci -j\$(nproc) -R '$tests'"
else
  run="bash scripts/test.sh"
fi
echo "== in the Debian 12 root: $run"
set +e
chroot "$root" /usr/bin/env -i "${env_args[@]}" /bin/bash -c "cd /src/zorv && $run"
rc=$?
set -e
echo "== exit $rc after $(( $(date +%s) - start )) s"
exit $rc
