#!/usr/bin/env bash
# Makes (or reuses) a Debian 13 armhf root for the 32-bit ARM check: debootstrap under qemu-user
# emulation, then the Debian packages of korvane's dependencies that exist for armhf.
#   scripts/armhf/make-root.sh ROOT
set -euo pipefail
root=${1:?usage: make-root.sh ROOT}
mirror=${KORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}

# What the check needs in the root: the interpreter and its headers, the dependencies that Debian
# builds for armhf (torch and torchvision are not among them), the test tools, the build tools, and
# the Debian cross compiler for the host's processor (amd64 binaries run natively inside the root).
packages=(
  python3 python3-dev python3-venv python3-numpy python3-opencv python3-matplotlib python3-tk
  python3-sklearn python3-pil python3-tqdm python3-skimage python3-pytest python3-hypothesis
  python3-packaging python3-pathspec
  libeigen3-dev cmake ninja-build make g++ binutils file xvfb xauth
)
# Debian's cross compiler for armhf, built for the host's processor: on an amd64 host its binaries run
# natively inside the root and compile against the root's own armhf headers and libraries.
host_arch=$(dpkg --print-architecture)
cross=()
[ "$host_arch" = armhf ] || cross=("g++-arm-linux-gnueabihf:$host_arch")
stamp="$root/.korvane-root"
want=$(printf '%s\n' "${packages[@]}" "${cross[@]}" | sha256sum | cut -c1-16)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

host_tools() {
  local missing=()
  for pkg in debootstrap qemu-user-static binfmt-support; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
  # qemu-arm must be registered with the kernel for armhf programs to start.
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    as_root mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || as_root update-binfmts --enable qemu-arm
  grep -q enabled /proc/sys/fs/binfmt_misc/qemu-arm
}

host_tools
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "armhf root: reusing $root"
  exit 0
fi

if [ ! -x "$root/usr/bin/apt-get" ] || [ ! -f "$root/.korvane-base" ]; then
  as_root rm -rf "$root"
  mkdir -p "$root"
  as_root debootstrap --arch=armhf --variant=minbase trixie "$root" "$mirror"
  touch "$root/.korvane-base"
fi
as_root cp /etc/resolv.conf "$root/etc/resolv.conf"
[ ${#cross[@]} -eq 0 ] || as_root chroot "$root" dpkg --add-architecture "$host_arch"
as_root chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update -qq
as_root chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${packages[@]}" "${cross[@]}"
as_root chroot "$root" apt-get clean
echo "$want" > "$stamp"
echo "armhf root: made $root"
