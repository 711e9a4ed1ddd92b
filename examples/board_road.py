"""The inspection road as a board runs it, without torch: photographs -> PointScan on the detector's
ONNX file -> an MVTec-style folder -> scores from the backbone's ONNX file and a statistics file
trained on a PC -> one JSON of every crop's corners, score and verdict, the measures and the times.

On a PC with torch (the three files the board needs, then a reference run to compare with)::

    python scripts/export_board.py --arch b0 --out board          # tag_detector.onnx, efficientnet-b0-blocks.onnx
    python examples/board_road.py --train --arch b0 --out pc      # pc/model_pkl_efficientnet-b0/train_rfid.pkl
    python examples/board_road.py --reference --arch b0 --stats STATS --seeds 5000:5006 --out ref

On the board (numpy, OpenCV with its DNN module, Pillow, scikit-learn, Matplotlib)::

    python examples/board_road.py --detector tag_detector.onnx --backbone efficientnet-b0-blocks.onnx \\
        --stats train_rfid.pkl --seeds 5000:5006 --out road

Then ``python examples/board_road.py --compare ref/road.json road/road.json`` checks that the two
roads made the same crops in the same order, corners within 0.5 px, scores within 1e-3 relative,
the same verdicts.

- Photographs: examples/tagscene.py's scenes of the given seeds (with their annotation lines).
- PointScan: each photograph with its annotation lines; NumPy's global generator is seeded with the
  photograph's seed first, because the k-means of a box with more than four keypoints draws from it.
- The folder <out>/data/rfid: good crops of every fifth photograph (index 3, 8, ...) go to val/good,
  which sets the threshold; the other good crops to test/good; marked crops to test/<defect> with
  their exact masks under ground_truth/<defect>/ (examples/job_road.py's `defect_mask`).
- Scores: examples/score_crops.py, through the backbone's ONNX file (board) or efficientnet-<arch>
  through torch with the weights training used (reference); verdicts at the highest val/good score.
- <out>/road.json: the photographs (seed, tags, crops, PointScan's seconds), each crop (photograph,
  index, file, split, type, mark, corners, score, verdict), the measures, and the times per
  photograph (PointScan) and per crop (scoring, with its plots and overlays).

``--train`` (PC) runs examples/job_road.py's make_dataset over photographs of seeds 1000 and up
(keep the board's seeds away from them) and korvane.anomfit.train on the good crops.
"""

import argparse
import json
import math
import pathlib
import platform
import shutil
import sys
import time
import warnings

import cv2
import numpy as np

import score_crops
import tagscene
from job_road import SPLIT, defect_mask, make_dataset, match_tag

CLASS = "rfid"
DEFAULT_SEEDS = range(5000, 5006)
# make_dataset's photographs are seeds 1000 and up.
TRAIN_SEED0 = 1000
TRAIN_PHOTOS = 20
# What the two roads may differ by: OpenCV's and torch's float32 convolutions, on two machines.
CORNER_TOLERANCE = 0.5   # pixels
SCORE_RTOL = 1e-3


def parse_seeds(text):
    """'5000:5006' (a half-open range) or '5000,5003,5010' -> list of ints."""
    if ":" in text:
        start, stop = (int(v) for v in text.split(":"))
        seeds = list(range(start, stop))
    else:
        seeds = [int(v) for v in text.split(",") if v.strip()]
    if not seeds:
        raise argparse.ArgumentTypeError(f"no seeds in {text!r}")
    return seeds


def split_of(index, marked):
    """(split, folder) of a crop of the index-th photograph: marked crops are tested, the good crops
    of job_road's val photographs set the threshold, all other good crops are tested."""
    if marked:
        return "test", None
    return ("val" if SPLIT.get(index % 5) == "val" else "test"), "good"


def scan_photographs(scan, seeds, rfid):
    """Runs PointScan over the photographs and writes the crops and masks under `rfid`; returns the
    crops' records (in the order PointScan gave them) and the photographs' records."""
    crops, photos = [], []
    for i, seed in enumerate(seeds):
        scene = tagscene.make_scene(seed=seed)
        np.random.seed(seed)
        t0 = time.perf_counter()
        images, corners, marks = scan(scene.photo, label=scene.labels)
        seconds = time.perf_counter() - t0
        photos.append({"seed": seed, "tags": len(scene.tags), "crops": len(images), "seconds": seconds})
        for k, (image, kps, mark) in enumerate(zip(images, corners, marks)):
            tag = match_tag(scene, kps)
            split, kind = split_of(i, mark)
            name = f"{seed}_{k}.png"
            if kind is None:
                kind = tag.defect or "unknown"
                masks = rfid / "ground_truth" / kind
                masks.mkdir(parents=True, exist_ok=True)
                cv2.imwrite(str(masks / name.replace(".png", "_mask.png")), defect_mask(scene, kps))
            folder = rfid / split / kind
            folder.mkdir(parents=True, exist_ok=True)
            cv2.imwrite(str(folder / name), image)
            crops.append({"photo": seed, "index": k, "file": f"{split}/{kind}/{name}", "split": split,
                          "type": kind, "marked": int(mark), "defect": tag.defect,
                          "corners": np.asarray(kps, np.float64).tolist()})
    return crops, photos


def _number(value):
    """A float for JSON, None for NaN (or a missing value)."""
    if value is None:
        return None
    value = float(value)
    return None if math.isnan(value) else value


def road(scan, seeds, out, score):
    """The road after the detector is loaded: PointScan, the folder, `score(data_root, out_dir)`
    (a score_crops.Scores); writes and returns the JSON record (without the caller's fields)."""
    data = out / "data"
    if data.exists():
        shutil.rmtree(data)
    rfid = data / CLASS
    rfid.mkdir(parents=True)
    crops, photos = scan_photographs(scan, seeds, rfid)
    if not crops:
        raise RuntimeError(f"PointScan cropped no tag of the {len(seeds)} photographs")
    t0 = time.perf_counter()
    result = score(data, out / "scores")
    scoring = time.perf_counter() - t0

    by_file = {}
    verdicts = result.verdicts or [None] * len(result.paths)
    for path, value, verdict in zip(result.paths, result.image_scores, verdicts):
        by_file[pathlib.Path(path).resolve().relative_to(rfid.resolve()).as_posix()] = (value, verdict)
    val_verdicts = ([None] * len(result.val_paths) if result.threshold is None
                    else score_crops.verdicts_at(result.val_scores, result.threshold))
    for path, value, verdict in zip(result.val_paths, result.val_scores, val_verdicts):
        by_file[pathlib.Path(path).resolve().relative_to(rfid.resolve()).as_posix()] = (value, verdict)
    for crop in crops:
        value, verdict = by_file.pop(crop["file"])
        crop["score"], crop["verdict"] = float(value), verdict
    if by_file:
        raise RuntimeError(f"the scorer scored crops the road did not write: {sorted(by_file)}")

    n_scored = len(result.paths) + len(result.val_paths)
    pointscan = sum(p["seconds"] for p in photos)
    return {
        "photos": photos,
        "crops": crops,
        "metrics": {
            "test_crops": len(result.paths), "val_crops": len(result.val_paths),
            "defective": int(sum(result.labels)),
            "image_auc": _number(result.image_auc),
            "image_auc_by_type": {t: _number(v) for t, v in result.image_auc_by_type.items()},
            "pixel_auc": _number(result.pixel_auc), "aupro": _number(result.aupro),
            "threshold": _number(result.threshold),
            "fp_rate": _number(result.fp_rate), "miss_rate": _number(result.miss_rate),
        },
        "times": {
            "pointscan_seconds": pointscan, "pointscan_per_photo": pointscan / len(photos),
            "scoring_seconds": scoring, "scoring_per_crop": scoring / n_scored,
            "note": "scoring: score_crops.score over the test and val crops, its plots and overlays "
                    "included",
        },
    }


def _environment(mode, **files):
    """Where the road ran; called after it, so that "torch" says whether anything imported torch."""
    return {"mode": mode, "machine": platform.machine(), "python": platform.python_version(),
            "opencv": cv2.__version__, "torch": "torch" in sys.modules,
            "files": {k: str(v) for k, v in files.items() if v is not None}}


def _write(record, out):
    path = out / "road.json"
    path.write_text(json.dumps(record, indent=1) + "\n")
    return path


def _read_statistics(stats):
    """The statistics' memory-mappable copy, made before the scoring is timed (once per pickle)."""
    t0 = time.perf_counter()
    score_crops.Statistics(stats)
    return time.perf_counter() - t0


def board(detector, backbone, stats, seeds, out, threads=None):
    """The torch-free road: PointScan on `detector` (.onnx), scores through `backbone` (.onnx)."""
    from korvane.pointscan import PointScan

    if threads:
        cv2.setNumThreads(threads)
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    scan = PointScan(str(detector), anomaly_classes=tagscene.CLASS_NAMES, device="cpu")
    convert = _read_statistics(stats)
    record = road(scan, seeds, out, lambda data, scores: score_crops.score(data, stats, scores, backbone=backbone))
    record["times"]["statistics_seconds"] = convert
    record.update(_environment("board", detector=detector, backbone=backbone, stats=stats))
    return _write(record, out)


def _hub_scan(detector):
    from detector import yolov5_workdir
    from korvane.pointscan import PointScan

    with yolov5_workdir(detector), warnings.catch_warnings():
        # YOLOv5 7.0's utilities import pkg_resources, which setuptools says it will drop.
        warnings.filterwarnings("ignore", message="pkg_resources is deprecated")
        return PointScan(str(detector), anomaly_classes=tagscene.CLASS_NAMES, device="cpu")


def reference(detector, stats, seeds, out, arch="b0", weights_folder=None, threads=None):
    """The same road through torch: the detector's .pt through the model hub, efficientnet-<arch>
    through torch with the weights training used."""
    import torch

    from weights import backbone_weights

    if threads:
        torch.set_num_threads(threads)
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    scan = _hub_scan(detector)
    convert = _read_statistics(stats)
    used = {}

    def score(data, scores):
        with backbone_weights(f"efficientnet-{arch}", folder=weights_folder) as text:
            used["weights"] = text
            return score_crops.score(data, stats, scores, arch=arch)

    with warnings.catch_warnings():
        # YOLOv5 7.0 asks for CUDA autocast through an alias torch deprecates, once a photograph.
        warnings.filterwarnings("ignore", category=FutureWarning, module="yolov5")
        record = road(scan, seeds, out, score)
    record["times"]["statistics_seconds"] = convert
    record.update(_environment("reference", detector=detector, stats=stats, weights_folder=weights_folder),
                  arch=arch, **used)
    return _write(record, out)


def train_statistics(detector, out, arch="b0", n_photos=TRAIN_PHOTOS, weights_folder=None, threads=None):
    """A statistics file from job_road's make_dataset over n_photos photographs (seeds 1000 and up)
    and korvane.anomfit.train; returns its path."""
    import torch

    from korvane.anomfit import train
    from weights import backbone_weights

    if threads:
        torch.set_num_threads(threads)
    out = pathlib.Path(out)
    if (out / "data").exists():
        shutil.rmtree(out / "data")
    scan = _hub_scan(detector)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", category=FutureWarning, module="yolov5")
        _, counts, trouble = make_dataset(scan, out / "data", n_photos)
    print("   crops: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())), flush=True)
    if not counts.get("train/good"):
        raise RuntimeError(f"{detector} cropped {trouble['cropped']} of {trouble['tags']} tags, "
                           "no good crop to train on")
    name = f"efficientnet-{arch}"
    # train reads the host's command line; this script's own arguments are not training options.
    argv, sys.argv = sys.argv, sys.argv[:1]
    try:
        with warnings.catch_warnings(), backbone_weights(name, folder=weights_folder) as text:
            # The training loader asks for pinned memory, which torch cannot give without an accelerator.
            warnings.filterwarnings("ignore", message=".*pin_memory.*")
            train(str(out / "data"), str(out), batch_size=16, resize=128, arch=arch)
    finally:
        sys.argv = argv
    stats = out / f"model_pkl_{name}" / f"train_{CLASS}.pkl"
    print(f"   {name} ({text}): statistics file {stats}", flush=True)
    return stats


# --- Comparison -----------------------------------------------------------------------------------

CROP_KEYS = ("photo", "index", "file", "split", "type", "marked")


def compare(ref, other, corner_tolerance=CORNER_TOLERANCE, score_rtol=SCORE_RTOL):
    """Compares two roads' records (road.json contents).

    Returns (problems, figures): problems is a list of what differs beyond the tolerances (empty
    when the roads agree); figures has the crops' count, the largest corner distance (pixels), the
    largest relative score difference and whether every verdict agrees.
    """
    problems = []
    if other.get("mode") == "board" and other.get("torch") is not False:
        problems.append("the board's road imported torch")
    a, b = ref["crops"], other["crops"]
    if [p["seed"] for p in ref["photos"]] != [p["seed"] for p in other["photos"]]:
        problems.append("the photographs' seeds differ")
    if len(a) != len(b):
        problems.append(f"{len(a)} crops against {len(b)}")
    corner = rel = 0.0
    verdicts = len(a) == len(b)
    for i, (x, y) in enumerate(zip(a, b)):
        for key in CROP_KEYS:
            if x[key] != y[key]:
                problems.append(f"crop {i}: {key} {x[key]!r} against {y[key]!r}")
        d = float(np.abs(np.asarray(x["corners"]) - np.asarray(y["corners"])).max())
        corner = max(corner, d)
        if not d <= corner_tolerance:
            problems.append(f"crop {i} ({x['file']}): corners {d:.3g} px apart")
        r = abs(x["score"] - y["score"]) / max(abs(x["score"]), abs(y["score"]), 1e-12)
        rel = max(rel, r)
        if not r <= score_rtol:
            problems.append(f"crop {i} ({x['file']}): scores {x['score']:.6g} and {y['score']:.6g}")
        if x["verdict"] != y["verdict"]:
            verdicts = False
            problems.append(f"crop {i} ({x['file']}): verdict {x['verdict']} against {y['verdict']}")
    return problems, {"crops": len(b), "photos": len(other["photos"]), "corner_px": corner,
                      "score_rel": rel, "verdicts_equal": verdicts, "machine": other.get("machine", "?")}


def summary_line(figures, times, problems):
    """One line: the comparison's figures and the second road's times."""
    head = "match" if not problems else f"MISMATCH ({len(problems)} differences)"
    return (f"{head}: {figures['crops']} crops of {figures['photos']} photographs, corners within "
            f"{figures['corner_px']:.3g} px, scores within {figures['score_rel']:.2g} relative, verdicts "
            f"{'equal' if figures['verdicts_equal'] else 'differ'}; {times['pointscan_per_photo']:.2f} s a "
            f"photograph (PointScan), {times['scoring_per_crop']:.3f} s a crop (scoring, plots included: "
            f"{times['scoring_seconds']:.1f} s) on {figures['machine']}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--reference", action="store_true", help="the road through torch (a PC)")
    mode.add_argument("--train", action="store_true", help="write a statistics file (a PC with torch)")
    mode.add_argument("--compare", nargs=2, metavar=("REFERENCE.json", "BOARD.json"),
                      help="compare two roads' road.json; exit status 1 if they differ")
    parser.add_argument("--detector", help="the detector: .onnx on the board, .pt on a PC "
                                           "(default examples/models/tag_detector.pt there)")
    parser.add_argument("--backbone", metavar="FILE.onnx", help="the backbone's blocks (board)")
    parser.add_argument("--stats", help="the statistics file training wrote")
    parser.add_argument("--seeds", type=parse_seeds, default=list(DEFAULT_SEEDS),
                        help="the photographs' seeds, START:STOP or a list (default 5000:5006)")
    parser.add_argument("--arch", default="b0", choices=sorted(score_crops.BLOCKS), help="backbone variant (PC)")
    parser.add_argument("--weights-folder", help="own backbone weights (PC; examples/weights.py)")
    parser.add_argument("--photos", type=int, default=TRAIN_PHOTOS, help="photographs to train on (--train)")
    parser.add_argument("--threads", type=int, help="threads for OpenCV (board) or torch (PC)")
    parser.add_argument("--out", help="output folder")
    parser.add_argument("--summary", metavar="FILE", help="with --compare: also write the summary line here")
    args = parser.parse_args(argv)

    if args.compare:
        ref, other = (json.loads(pathlib.Path(p).read_text()) for p in args.compare)
        problems, figures = compare(ref, other)
        for line in problems[:20]:
            print("   " + line)
        line = summary_line(figures, other["times"], problems)
        print(line)
        if args.summary:
            pathlib.Path(args.summary).write_text(line + "\n")
        return 1 if problems else 0

    if not args.out:
        parser.error("--out is needed")
    if args.train or args.reference:
        from detector import DETECTOR_FILE

        detector = pathlib.Path(args.detector or DETECTOR_FILE).resolve()
        if args.train:
            train_statistics(detector, args.out, args.arch, args.photos, args.weights_folder, args.threads)
            return 0
        needed = {"--stats": args.stats}
    else:
        needed = {"--detector": args.detector, "--backbone": args.backbone, "--stats": args.stats}
    missing = [k for k, v in needed.items() if not v]
    if missing:
        parser.error(f"{' and '.join(missing)} needed")
    if args.reference:
        path = reference(detector, pathlib.Path(args.stats).resolve(), args.seeds, args.out, args.arch,
                         args.weights_folder, args.threads)
    else:
        path = board(pathlib.Path(args.detector).resolve(), pathlib.Path(args.backbone).resolve(),
                     pathlib.Path(args.stats).resolve(), args.seeds, args.out, args.threads)
    record = json.loads(path.read_text())
    m, t = record["metrics"], record["times"]
    print(f"   {len(record['crops'])} crops of {len(record['photos'])} photographs ({m['test_crops']} test, "
          f"{m['defective']} of them defective; {m['val_crops']} val); threshold {m['threshold']}; "
          f"image ROC AUC {m['image_auc']}")
    print(f"   {t['pointscan_per_photo']:.2f} s a photograph (PointScan), {t['scoring_per_crop']:.3f} s a "
          f"crop (scoring); {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
