#!/usr/bin/env bash
# Makes (or reuses) a Debian 13 armhf root for the 32-bit ARM check: debootstrap under qemu-user
# emulation, the Debian packages of korvane's dependencies that exist for armhf, and Debian's armhf
# cross compiler built for the host's processor, unpacked under /opt/cross inside the root.
#   scripts/armhf/make-root.sh ROOT
set -euo pipefail
root=${1:?usage: make-root.sh ROOT}
mirror=${KORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}

# What the check needs in the root: the interpreter and its headers, the dependencies that Debian
# builds for armhf (torch and torchvision are not among them), the test tools (GoogleTest for the
# native tests), the build tools, and the root's own compiler (the slower "native" build mode, run
# under emulation).
packages=(
  python3 python3-dev python3-venv python3-numpy python3-opencv python3-matplotlib python3-tk
  python3-sklearn python3-pil python3-tqdm python3-skimage python3-pytest python3-hypothesis
  python3-packaging python3-pathspec
  libeigen3-dev libgtest-dev cmake ninja-build make g++ libc6-dev libstdc++6 binutils file xvfb xauth
)

# The cross compiler: the host-processor build of trixie's armhf gcc 14. Its package names are those
# of the root's native armhf compiler, so apt cannot install both: it is unpacked under /opt/cross,
# where gcc finds cc1plus, as and ld relative to itself, and its sysroot "/" is the root, so it
# compiles against the root's armhf headers and links the root's armhf libraries. Its own loader and
# libraries come from the host architecture's packages, installed as multiarch.
host_arch=$(dpkg --print-architecture)
host_triplet=""
[ "$host_arch" != amd64 ] || host_triplet=x86_64-linux-gnu
cross_prefix=/opt/cross
cross_debs=() host_libs=()
if [ -n "$host_triplet" ]; then
  cross_debs=(
    "gcc-14-arm-linux-gnueabihf:$host_arch" "g++-14-arm-linux-gnueabihf:$host_arch"
    "cpp-14-arm-linux-gnueabihf:$host_arch" "gcc-14-arm-linux-gnueabihf-base:$host_arch"
    "binutils-arm-linux-gnueabihf:$host_arch"
    libgcc-14-dev-armhf-cross libstdc++-14-dev-armhf-cross libgcc-s1-armhf-cross
    libstdc++6-armhf-cross libatomic1-armhf-cross libgomp1-armhf-cross
  )
  host_libs=(libc6 libgcc-s1 libstdc++6 libgmp10 libisl23 libmpc3 libmpfr6 zlib1g libzstd1
             libjansson4 libsframe1)
  host_libs=("${host_libs[@]/%/:$host_arch}")
fi
stamp="$root/.korvane-root"
want=$(printf '%s\n' "${packages[@]}" "$cross_prefix" "${cross_debs[@]}" "${host_libs[@]}" |
       sha256sum | cut -c1-16)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
in_root() { as_root chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
              DEBIAN_FRONTEND=noninteractive "$@"; }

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

# Unpacks the cross compiler afresh (nothing of an older one is left behind) and checks that it
# compiles and links a C++ program against the root and uses the C++ library the root runs with.
cross_compiler() {
  local debs=/var/cache/korvane-cross
  in_root sh -c "rm -rf $debs && mkdir -p $debs && chown _apt $debs"
  in_root sh -c "cd $debs && apt-get download -q=2 ${cross_debs[*]}"
  as_root rm -rf "$root$cross_prefix"
  as_root mkdir -p "$root$cross_prefix"
  local deb
  for deb in "$root$debs"/*.deb; do as_root dpkg-deb -x "$deb" "$root$cross_prefix"; done
  as_root rm -rf "$root$debs" "$root$cross_prefix/usr/share"
  # binutils' private libraries (libbfd-*-armhf and kin) must be where the host loader looks.
  local libdir="$root/usr/lib/$host_triplet" lib
  as_root mkdir -p "$libdir"
  as_root find "$libdir" -maxdepth 1 -lname "$cross_prefix/*" -delete
  for lib in "$root$cross_prefix/usr/lib/$host_triplet"/*.so*; do
    as_root ln -sfn "$cross_prefix/usr/lib/$host_triplet/${lib##*/}" "$libdir/${lib##*/}"
  done
  local cxx=$cross_prefix/usr/bin/arm-linux-gnueabihf-g++-14
  local runtime version
  # shellcheck disable=SC2016  # dpkg-query's own format
  runtime=$(in_root dpkg-query -W -f '${Version}' libstdc++6:armhf | sed -E 's/^[0-9]+://; s/-[^-]*$//')
  version=$(in_root "$cxx" -dumpfullversion)
  [ "$version" = "$runtime" ] || { echo "cross g++ $version, but the root's libstdc++ is $runtime"; return 1; }
  printf '#include <iostream>\nint main() { std::cout << "ok" << std::endl; }\n' |
    in_root "$cxx" -x c++ -O2 -o /tmp/korvane-cross-check -
  [ "$(in_root /tmp/korvane-cross-check)" = ok ]
  as_root rm -f "$root/tmp/korvane-cross-check"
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
[ ${#host_libs[@]} -eq 0 ] || in_root dpkg --add-architecture "$host_arch"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "${packages[@]}" "${host_libs[@]}"
in_root apt-get clean
[ ${#cross_debs[@]} -eq 0 ] || cross_compiler
echo "$want" > "$stamp"
echo "armhf root: made $root"
