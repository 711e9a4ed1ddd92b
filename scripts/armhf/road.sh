#!/usr/bin/env bash
# The inspection road on the board, in the armhf root (the road stage of scripts/armhf-check.sh):
#   bash scripts/armhf/road.sh ROOT [SUMMARY_FILE]
# On the host, with torch (.venv): the board's two ONNX files (scripts/export_board.py, b0), a b0
# statistics file trained on a small road of its own (examples/board_road.py --train, seeds 1000 and
# up), and the reference road through torch over the board's photographs. In the root, without
# torch: the same road from the three files (examples/board_road.py). Then the two road.json files
# are compared (same crops in the same order, corners within 0.5 px, scores within 1e-3 relative,
# the same verdicts); a difference fails. SUMMARY_FILE gets one line: the comparison and the
# emulated times per photograph and per crop, or the step that failed.
# Everything goes under build/armhf/road (made afresh) and the root's /tmp/road.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=${1:?usage: road.sh ROOT [SUMMARY_FILE]}
summary=${2:-/dev/null}
road=$PWD/build/armhf/road
seeds=${KORVANE_ROAD_SEEDS:-5000:5006}
train_photos=${KORVANE_ROAD_TRAIN_PHOTOS:-20}
arch=b0
# At most six cores, for the host's torch and for the emulated OpenCV alike.
threads=$(( $(nproc) < 6 ? $(nproc) : 6 ))
cpus=0-$((threads - 1))
py=.venv/bin/python
# The host's half needs torch and korvane: a fresh clone gets them from the project's setup.
[ -x "$py" ] || bash scripts/setup.sh

step=start
: > "$summary"
finish() {
  local rc=$?
  [ "$rc" -eq 0 ] || [ -s "$summary" ] || echo "failed at: $step" > "$summary"
}
trap finish EXIT

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
host() { taskset -c "$cpus" env OMP_NUM_THREADS="$threads" "$py" "$@"; }
in_root() {
  as_root taskset -c "$cpus" chroot "$root" /usr/bin/env -i HOME=/root PATH=/opt/kv/bin:/usr/bin:/bin \
    LANG=C.UTF-8 "$@"
}
timed() {
  step=$1; shift
  local t0=$SECONDS
  echo "-- road: $step"
  "$@"
  echo "   ($((SECONDS - t0)) s)"
}

step="the host's tools"
[ -x "$py" ] || { echo "no $py: the export, the training and the reference need torch (bash scripts/setup.sh)"; exit 1; }
"$py" -c 'import importlib.util as u, sys; sys.exit(not all(map(u.find_spec, ("onnx", "torch", "yolov5"))))' ||
  { echo "the host's .venv lacks torch, YOLOv5 or onnx (make export-extra installs the last two)"; exit 1; }
[ -d "$root/src/korvane/examples" ] || { echo "no korvane source in $root/src/korvane (the build stage copies it)"; exit 1; }

rm -rf "$road"
mkdir -p "$road"
stats=$road/train/model_pkl_efficientnet-$arch/train_rfid.pkl

timed "export" host scripts/export_board.py --arch "$arch" --out "$road/files"
timed "training" host examples/board_road.py --train --arch "$arch" --photos "$train_photos" \
  --out "$road/train" --threads "$threads"
timed "reference" host examples/board_road.py --reference --arch "$arch" --stats "$stats" --seeds "$seeds" \
  --out "$road/reference" --threads "$threads"

# The board gets the pickle as training wrote it: its memory-mappable copy is made there.
step="copy"
as_root rm -rf "$root/tmp/road"
mkdir -p "$root/tmp/road"
cp "$road/files/tag_detector.onnx" "$road/files/efficientnet-$arch-blocks.onnx" "$stats" "$root/tmp/road/"

board() {
  set +e
  in_root sh -c "cd /src/korvane && python examples/board_road.py --detector /tmp/road/tag_detector.onnx \
    --backbone /tmp/road/efficientnet-$arch-blocks.onnx --stats /tmp/road/train_rfid.pkl --seeds $seeds \
    --out /tmp/road/board --threads $threads" > "$road/board.log" 2>&1
  local rc=$?
  set -e
  tail -5 "$road/board.log"
  return "$rc"
}
timed "board road in the root" board

step="comparison"
host examples/board_road.py --compare "$road/reference/road.json" "$root/tmp/road/board/road.json" \
  --summary "$summary"
