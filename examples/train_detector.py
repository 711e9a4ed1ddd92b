"""Trains the tag detector examples/models/tag_detector.pt with the YOLOv5 package's own training
code, on the CPU, from synthetic photographs (examples/tagscene.py).

1. Photographs: N_TRAIN for training (seeds TRAIN_SEED + i) and N_VAL for validation (VAL_SEED + i),
   seeds nothing else uses; each scene has 1 to 6 tags turned up to 0 to 40 degrees, drawn per
   seed. They are stored CLAHE-equalised exactly as PointScan feeds them to the detector.
2. Labels: "RFID" is the upright box of a tag's card corners, "KP" a KP_BOX-pixel square around
   each corner marker (PointScan takes a KP box's centre as the corner).
3. yolov5n built from the package's yaml (`weights=''`: no pretrained weights, nothing
   downloaded), 640 px, batch 16, seed fixed, on at most 8 cores (the script narrows its own CPU
   affinity to the first 8 it is given; the dataloader's workers inherit it).
4. The best epoch's EMA weights, half precision, saved as {"model": network} and nothing else, so
   that loading needs only the network's module classes; then the file is validated again as
   loaded from disk and the per-class mAP50 printed.

Run pinned to 8 cores, `taskset -c 0-7 .venv/bin/python examples/train_detector.py` took 17.5 min
in all on a shared host (the 40 epochs 1031 s, 26 s each; the photographs 15 s); mAP50 on the
validation photographs reached 0.995 at epoch 17, and the written file gives RFID 0.995, KP 0.995
(mAP50-95 0.906 and 0.791). The file is 3.9 MB. The run is seeded: on one machine with the same
thread count it writes the same bytes again (checked on short runs); another CPU or thread count
can round differently and so give slightly different weights. Nothing connects to the network:
connections are refused while it runs.

Options: `--work DIR` keeps the photographs and the run there (default: a temporary folder),
`--epochs N`, `--train N`, `--val N` for quick trials, `--out FILE` for another destination.
"""

import argparse
import contextlib
import os
import pathlib
import shutil
import socket
import sys
import tempfile
import time

import cv2
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import tagscene  # noqa: E402
from detector import DETECTOR_FILE, checkpoint_classes, yolov5_tree, yolov5_workdir  # noqa: E402

N_TRAIN, N_VAL = 400, 60
TRAIN_SEED, VAL_SEED = 50000, 51000
# The scene's own generators are seeded with `seed` and [seed, 1], [seed, 2].
SETTINGS_STREAM = 100
EPOCHS = 40
SEED = 0
BATCH = 16
IMG_SIZE = 640
MAX_CORES = 8
WORKERS = 4
KP_BOX = 14
NAMES = {0: "RFID", 1: "KP"}


def scene_for(seed):
    """The scene of one seed, its tag count and turn drawn from a generator of the seed's own,
    apart from those the scene draws from."""
    rng = np.random.default_rng([seed, SETTINGS_STREAM])
    n_tags, max_turn = int(rng.integers(1, 7)), float(rng.uniform(0.0, 40.0))
    return tagscene.make_scene(seed, n_tags=n_tags, max_turn=max_turn)


def label_lines(scene):
    """YOLO label lines: class cx cy w h, normalised, boxes clipped to the photograph."""
    boxes = [(0, *t.corners.min(axis=0), *t.corners.max(axis=0)) for t in scene.tags]
    half = KP_BOX / 2
    boxes += [(1, x - half, y - half, x + half, y + half) for t in scene.tags for x, y in t.markers]
    size = tagscene.SIZE
    lines = []
    for cls, x0, y0, x1, y1 in boxes:
        x0, x1 = np.clip([x0, x1], 0, size)
        y0, y1 = np.clip([y0, y1], 0, size)
        lines.append(f"{cls} {(x0 + x1) / 2 / size:.6f} {(y0 + y1) / 2 / size:.6f} "
                     f"{(x1 - x0) / size:.6f} {(y1 - y0) / size:.6f}")
    return lines


def write_dataset(root, n_train, n_val):
    """The photographs (equalised as PointScan equalises them) and labels in YOLO's layout;
    returns the dataset yaml."""
    clahe = cv2.createCLAHE(clipLimit=2.0, tileGridSize=(8, 8))
    for split, first, count in (("train", TRAIN_SEED, n_train), ("val", VAL_SEED, n_val)):
        images, labels = root / "images" / split, root / "labels" / split
        images.mkdir(parents=True)
        labels.mkdir(parents=True)
        for seed in range(first, first + count):
            scene = scene_for(seed)
            cv2.imwrite(str(images / f"{seed}.png"), clahe.apply(scene.photo))
            (labels / f"{seed}.txt").write_text("\n".join(label_lines(scene)) + "\n")
    data = root / "tags.yaml"
    data.write_text(f"path: {root}\ntrain: images/train\nval: images/val\nnc: {len(NAMES)}\n"
                    "names:\n" + "".join(f"  {k}: {v}\n" for k, v in NAMES.items()))
    return data


def at_most_cores(n):
    """Narrows this process's CPU affinity to its first `n` allowed cores; returns their count."""
    cores = sorted(os.sched_getaffinity(0))[:n]
    os.sched_setaffinity(0, cores)
    return len(cores)


@contextlib.contextmanager
def no_network():
    """Any network connection fails at once: the training needs none, and a download the package
    tried would otherwise hang or fetch something. Local sockets stay: the dataloader's workers
    hand their batches over through them."""
    connect = socket.socket.connect

    def refuse(self, address):
        if self.family == socket.AF_UNIX:
            return connect(self, address)
        raise ConnectionRefusedError(f"no network for the detector's training: {address!r}")

    socket.socket.connect = refuse
    try:
        yield
    finally:
        socket.socket.connect = connect


@contextlib.contextmanager
def bare_argv():
    """The package's run() parses the command line as well: give it only the program's name."""
    argv, sys.argv = sys.argv, sys.argv[:1]
    try:
        yield
    finally:
        sys.argv = argv


def train(work, out, epochs, n_train, n_val):
    import torch

    cores = at_most_cores(MAX_CORES)
    torch.set_num_threads(cores)
    t0 = time.time()
    data = write_dataset(work / "data", n_train, n_val)
    print(f"dataset: {n_train} + {n_val} photographs in {time.time() - t0:.0f} s", flush=True)
    tree = yolov5_tree()
    cfg = tree / "models" / "yolov5n.yaml"
    with no_network(), bare_argv(), yolov5_workdir(checkpoint=None):
        from yolov5 import train as yolo_train
        from yolov5 import val as yolo_val
        from yolov5.models.yolo import DetectionModel

        # The run's own checkpoints hold the network itself and its fitness as numpy values: let
        # weights-only loading (the final stripping and validation) unpickle exactly the
        # network's module classes and numpy's float arrays and scalars.
        classes = sorted({type(m) for m in DetectionModel(str(cfg), nc=len(NAMES)).modules()}, key=str)
        classes += [np.ndarray, np.dtype, type(np.dtype(np.float64)), np._core.multiarray.scalar,
                    np._core.multiarray._reconstruct]
        t1 = time.time()
        with torch.serialization.safe_globals(classes):
            opt = yolo_train.run(data=str(data), cfg=str(cfg), weights="",
                                 hyp=str(tree / "data" / "hyps" / "hyp.scratch-low.yaml"),
                                 imgsz=IMG_SIZE, batch_size=BATCH, epochs=epochs, device="cpu",
                                 workers=WORKERS, seed=SEED, project=str(work / "runs"), name="tags",
                                 exist_ok=True, noplots=True, cache="ram", patience=epochs)
            trained = time.time() - t1
            best = pathlib.Path(opt.save_dir) / "weights" / "best.pt"
            model = torch.load(best, map_location="cpu")["model"]
        model.names = dict(NAMES)
        out.parent.mkdir(parents=True, exist_ok=True)
        torch.save({"model": model}, out)
        allowed = checkpoint_classes(out)  # refuses anything but module classes
        with torch.serialization.safe_globals(allowed):
            results, _, map50s, _ = yolo_val.run(data=str(data), weights=str(out), imgsz=IMG_SIZE,
                                                 batch_size=2 * BATCH, device="cpu",
                                                 workers=WORKERS, half=False, plots=False,
                                                 project=str(work / "val"), name="final",
                                                 exist_ok=True)
    print(f"training: {epochs} epochs in {trained:.0f} s on {cores} cores "
          f"({trained / epochs:.1f} s an epoch)")
    print(f"{out}: {out.stat().st_size / 1e6:.2f} MB; mAP50 "
          + ", ".join(f"{NAMES[c]} {m:.3f}" for c, m in enumerate(map50s))
          + f", all {results[2]:.3f}; mAP50-95 {results[3]:.3f}")
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description="Trains the tag detector with YOLOv5's own "
                                     "training code on the CPU.")
    parser.add_argument("--work", help="keep the photographs and the run in this folder")
    parser.add_argument("--out", default=str(DETECTOR_FILE), help="the weight file to write")
    parser.add_argument("--epochs", type=int, default=EPOCHS)
    parser.add_argument("--train", type=int, default=N_TRAIN, help="training photographs")
    parser.add_argument("--val", type=int, default=N_VAL, help="validation photographs")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.out).resolve()
    if args.work:
        work = pathlib.Path(args.work).resolve()
        if work.exists():
            shutil.rmtree(work)
        work.mkdir(parents=True)
        return train(work, out, args.epochs, args.train, args.val)
    with tempfile.TemporaryDirectory(prefix="korvane-train-detector-") as tmp:
        return train(pathlib.Path(tmp), out, args.epochs, args.train, args.val)


if __name__ == "__main__":
    main()
