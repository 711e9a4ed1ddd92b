#!/usr/bin/env bash
# shellcheck disable=SC2317  # the stage functions are called through stage()
# The 32-bit ARM check: korvane built and tested on Debian 13 armhf (CPython 3.13) under qemu-user
# emulation, with objects for the ARMv6 + VFP baseline of the Pi Zero / Pi 1 class.
#   scripts/armhf-check.sh            (make armhf-check)
# Stages: the armhf root (made once, then reused), the build tools, the package build, the objects'
# ARM attributes, the torch-free pytest suite, the inspection road on the board compared with the
# host's through torch (KORVANE_ARMHF_ROAD=0 leaves it out), the native tests, a short property fuzz
# of `image` and `pointscan`. Prints a summary with counts and the time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
root=${KORVANE_ARMHF_ROOT:-$here/build/armhf/root}
fuzz_examples=${KORVANE_ARMHF_FUZZ_EXAMPLES:-10}
# The Raspberry Pi OS baseline: ARMv6 (with the KZ extensions of the BCM2835), VFPv2, hard float,
# ARM state; no NEON. Debian's own armhf default is ARMv7 + VFPv3-D16 + Thumb-2.
armv6_flags="-march=armv6kz+fp -mfpu=vfp -mfloat-abi=hard -marm"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
in_root() { as_root chroot "$root" /usr/bin/env -i HOME=/root PATH=/opt/kv/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"; }

declare -a stage_names stage_times stage_notes
failed=0
notes=$(mktemp)
# stage NAME REQUIRED COMMAND...: runs COMMAND in a subshell with errexit on, records its time, its
# note (what it writes to $notes) and its outcome; a REQUIRED stage that fails ends the check.
stage() {
  local name=$1 required=$2; shift 2
  local t0=$SECONDS status=ok
  echo "== armhf-check: $name"
  : > "$notes"
  # Not in a condition: errexit inside the subshell would be ignored there.
  set +e
  (set -e; "$@")
  local rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then status=FAILED; failed=1; fi
  stage_names+=("$name"); stage_times+=($((SECONDS - t0)))
  stage_notes+=("$status${notes:+ $(cat "$notes")}")
  if [ "$status" != ok ] && [ "$required" = required ]; then exit 1; fi
}
note() { echo "$*" > "$notes"; }

make_root() { bash scripts/armhf/make-root.sh "$root"; }

# pybind11 and scikit-build-core are pure Python: the versions pinned for x86 come from the registry
# through the host's pip (the root's pip does not trust the registry's certificate as set up) and
# are installed in the root without an index.
build_tools() {
  local wheels="$root/opt/wheels"
  mkdir -p "$wheels"
  local pins
  pins=$(grep -E '^(pybind11|scikit-build-core)==' requirements/build.txt)
  local host_python=python3
  [ -x .venv/bin/python ] && host_python=.venv/bin/python
  # shellcheck disable=SC2086
  "$host_python" -m pip download -q --no-deps -d "$wheels" $pins
  [ -x "$root/opt/kv/bin/python" ] || in_root python3 -m venv --system-site-packages /opt/kv
  # shellcheck disable=SC2086
  in_root /opt/kv/bin/python -m pip install -q --no-index --find-links /opt/wheels $pins
  note "${pins//$'\n'/ }"
}

copy_source() {
  as_root rm -rf "$root/src/korvane"
  mkdir -p "$root/src/korvane"
  git ls-files -z --cached --others --exclude-standard | \
    (cd "$here" && xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$root/src/korvane"
}

# Two ways to compile there, both through the root's own pip, CMake and Python: "cross" (the default,
# 5 to 8 times faster) runs Debian's build of the armhf cross compiler for the host's processor,
# unpacked by make-root.sh under /opt/cross, natively inside the root against the root's armhf headers
# and libraries; "native" runs the root's armhf gcc under emulation.
build_mode=${KORVANE_ARMHF_BUILD:-cross}
build() {
  local cc cxx
  case $build_mode in
    cross) cc=/opt/cross/usr/bin/arm-linux-gnueabihf-gcc-14
           cxx=/opt/cross/usr/bin/arm-linux-gnueabihf-g++-14 ;;
    native) cc=/usr/bin/gcc; cxx=/usr/bin/g++ ;;
    *) echo "KORVANE_ARMHF_BUILD is cross or native, not '$build_mode'"; return 1 ;;
  esac
  [ -x "$root$cxx" ] || { echo "no $cxx in the root (scripts/armhf/make-root.sh installs it)"; return 1; }
  copy_source
  # A build folder configured with another compiler is made afresh (CMake keeps the first one).
  local cache="$root/src/build-armhf-$build_mode/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$cache"; then
    as_root rm -rf "$root/src/build-armhf-$build_mode"
  fi
  in_root sh -c "cd /src/korvane && CC=$cc CXX=$cxx /opt/kv/bin/python -m pip install -q --no-build-isolation \
    --no-deps -C build-dir=/src/build-armhf-$build_mode -C cmake.define.KORVANE_WERROR=${KORVANE_WERROR:-ON} \
    -C cmake.define.KORVANE_NATIVE_TESTS=ON \
    -C cmake.define.CMAKE_C_FLAGS='$armv6_flags' -C cmake.define.CMAKE_CXX_FLAGS='$armv6_flags' ."
  note "$build_mode compiler ($cxx)"
}

# Every object compiled for korvane's targets must be ARMv6 with VFP and no NEON. (The linked .so
# files carry the attributes of Debian's ARMv7 start files too, so the objects are what is checked.)
arm_attributes() {
  local objs bad=0 n=0
  mapfile -t objs < <(find "$root/src/build-armhf-$build_mode" -name '*.o' -path '*CMakeFiles*' | sort)
  [ ${#objs[@]} -gt 0 ] || { echo "no objects found"; return 1; }
  for o in "${objs[@]}"; do
    n=$((n + 1))
    local attrs
    attrs=$(readelf -A "$o")
    if ! grep -q 'Tag_CPU_arch: v6KZ' <<<"$attrs" || ! grep -q 'Tag_FP_arch: VFPv2' <<<"$attrs" ||
       grep -q 'Tag_Advanced_SIMD_arch' <<<"$attrs" || ! grep -q "Tag_ARM_ISA_use: Yes" <<<"$attrs"; then
      echo "not ARMv6 + VFPv2 without NEON: ${o#"$root"}"
      grep -E 'Tag_CPU_arch|Tag_FP_arch|Tag_Advanced_SIMD|Tag_THUMB' <<<"$attrs" | sed 's/^/    /'
      bad=$((bad + 1))
    fi
  done
  if [ "$bad" -eq 0 ]; then note "$n objects: ARMv6KZ, VFPv2, no NEON"; else note "$bad of $n objects not"; fi
  [ "$bad" -eq 0 ]
}

# pytest's closing line, e.g. "412 passed, 310 skipped in 500.1s" (with -q it has no rule around it).
pytest_counts() { grep -E '(passed|failed|error).* in [0-9.]+s' "$1" | tail -1 | sed -E 's/^=+ //; s/ in [0-9.]+s.*//'; }

python_tests() {
  local log=$root/tmp/armhf-pytest.log
  # The window tests start their own virtual display; nothing else needs one.
  set +e
  in_root sh -c "cd /src/korvane && python -m pytest -q -p no:cacheprovider \
      --ignore=tests/robustness tests" > "$log" 2>&1
  local rc=$?
  set -e
  tail -25 "$log"
  note "$(pytest_counts "$log")"
  return "$rc"
}

# The board's road from the detector's and the backbone's ONNX files and a statistics file, all made
# on the host with torch, against the host's own road through torch (scripts/armhf/road.sh).
board_road() {
  if [ "${KORVANE_ARMHF_ROAD:-1}" = 0 ]; then note "left out (KORVANE_ARMHF_ROAD=0)"; return 0; fi
  local summary=$here/build/armhf/road-summary.txt
  set +e
  bash scripts/armhf/road.sh "$root" "$summary"
  local rc=$?
  set -e
  note "$(cat "$summary" 2>/dev/null)"
  return "$rc"
}

native_tests() {
  local log=$root/tmp/armhf-ctest.log
  set +e
  in_root ctest --test-dir "/src/build-armhf-$build_mode" --output-on-failure > "$log" 2>&1
  local rc=$?
  set -e
  tail -15 "$log"
  note "$(grep -E 'tests passed|tests failed' "$log" | tail -1)"
  return "$rc"
}

fuzz() {
  local log=$root/tmp/armhf-fuzz.log
  set +e
  in_root sh -c "cd /src/korvane && KORVANE_FUZZ_EXAMPLES=$fuzz_examples \
      python -m pytest -q -p no:cacheprovider tests/robustness -k 'not anomfit'" > "$log" 2>&1
  local rc=$?
  set -e
  tail -10 "$log"
  note "$(pytest_counts "$log"), $fuzz_examples examples per callable"
  return "$rc"
}

summary() {
  echo
  echo "armhf-check summary ($(uname -m) host, Debian 13 armhf root, qemu-user)"
  local i total=0
  for i in "${!stage_names[@]}"; do
    printf '  %-16s %6ss  %s\n' "${stage_names[$i]}" "${stage_times[$i]}" "${stage_notes[$i]}"
    total=$((total + stage_times[i]))
  done
  printf '  %-16s %6ss\n' total "$total"
}
trap 'summary; rm -f "$notes"' EXIT

stage root required make_root
stage build-tools required build_tools
stage build required build
stage arm-attributes optional arm_attributes
stage pytest optional python_tests
stage road optional board_road
stage native-tests optional native_tests
stage fuzz optional fuzz
exit "$failed"
