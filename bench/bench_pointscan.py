"""One PointScan call against the same pipeline written straightforwardly in Python.

Scene: a 640 x 640 grey photograph with 10 crop boxes of exactly four keypoints each and 20 detections
of other classes, answered by the scripted stand-in detector (examples/yolov5_standin), whose own call
is timed apart and subtracted, so the timings are the pipeline's. A second scene times the k-means
path: one crop with six keypoints. Prints median times and the ratios baseline / native, then what
the library calls that no version can avoid (OpenCV's equalisation and warps, the records' item()
reads) take on their own, and the ratio of what lies beyond them.

Run: .venv/bin/python bench/bench_pointscan.py [--repeat N]
"""

import argparse
import json
import os
import pathlib
import shutil
import sys
import tempfile

import numpy as np

import timing
from korvane.pointscan import PointScan
from reference.pointscan import BaselinePointScan


def tags_scene(rng, n_tags=10, n_other=20, extra_kps=0):
    """Records of n_tags tags on a 5 x 2 grid, four corner keypoints each (plus extra_kps doubled
    corners in the first), and n_other detections of other classes."""
    listed = []
    for t in range(n_tags):
        x0, y0 = 20 + (t % 5) * 122, 40 + (t // 5) * 300
        w, h = 100, 240
        listed.append({"label": "RFID 0.93", "cls": 0, "conf": 0.93, "box": [x0, y0, x0 + w, y0 + h]})
        corners = [(x0 + 12, y0 + 10), (x0 + w - 10, y0 + 14), (x0 + w - 14, y0 + h - 12), (x0 + 10, y0 + h - 10)]
        if t == 0:
            # Second detections close to two corners: four clear clusters, so k-means finds the corners.
            corners += [(cx + 3, cy + 2) for cx, cy in corners[:extra_kps]]
        for cx, cy in corners:
            cx += float(rng.uniform(-2, 2))
            cy += float(rng.uniform(-2, 2))
            listed.append({"label": "KP 0.88", "cls": 1, "conf": 0.88, "box": [cx - 4, cy - 4, cx + 4, cy + 4]})
    for _ in range(n_other):
        x, y = rng.uniform(0, 600, 2)
        listed.append({"label": "TEXT 0.51", "cls": 2, "conf": 0.51, "box": [x, y, x + 30, y + 12]})
    order = rng.permutation(len(listed))
    return [listed[i] for i in order]


def photo(rng):
    img = rng.integers(40, 90, (640, 640), dtype=np.uint8)
    img[40:640:300, :] = 200
    return img


def library_floor(scan, img):
    """The library calls a call cannot do without, timed alone: the equalisation, the records'
    item() reads, and per crop the perspective matrix and the warp of the grey crop."""
    import cv2

    records = scan.model(img).crop(save=False)
    jobs = []
    for rec in scan.crop_kp_dict.values():
        if rec["kps"] is None:
            continue
        xmin, xmax, ymin, ymax = rec["crop"]
        jobs.append((img[ymin:ymax, xmin:xmax], np.float32(rec["kps"])))
    square = np.float32([[0, 0], [128, 0], [128, 128], [0, 128]])

    def run():
        scan.clahe.apply(img.copy())
        for r in records:
            r["cls"].item()
            for v in r["box"]:
                v.item()
        for sub, pts in jobs:
            cv2.warpPerspective(sub, cv2.getPerspectiveTransform(pts, square), (128, 128))

    def via_align_img():
        from korvane.image import align_img

        for sub, pts in jobs:
            align_img(sub, pts)

    def bare_warps():
        for sub, pts in jobs:
            cv2.warpPerspective(sub, cv2.getPerspectiveTransform(pts, square), (128, 128))

    return run, via_align_img, bare_warps


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=300)
    args = ap.parse_args(argv)
    timing.header(f"median of {args.repeat} repeats")
    rng = np.random.default_rng(7)
    img = photo(rng)
    label = ["3 0.12 0.25 0.05 0.05", "0 0.5 0.5 1 1"]  # a defect over the first tag, an OK line
    classes = {"names": ["OK", "KT", "KTMD", "scratch"]}
    old_cwd = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        shutil.copytree(timing.ROOT / "examples" / "yolov5_standin", tmp / "yolov5",
                        ignore=shutil.ignore_patterns("__pycache__"))
        os.chdir(tmp)
        try:
            rows = []
            for name, listed, repeat in [
                ("10 tags x 4 keypoints + 20 others", tags_scene(rng), args.repeat),
                ("k-means path (one tag, 6 keypoints)", tags_scene(rng, n_tags=1, n_other=0, extra_kps=2),
                 max(20, args.repeat // 10)),
            ]:
                path = tmp / "scene.json"
                path.write_text(json.dumps(listed))
                native = PointScan(str(path), anomaly_classes=classes, device="cpu")
                base = BaselinePointScan(str(path), anomaly_classes=classes, device="cpu")
                n_out = len(native(img, label)[0])
                assert n_out == len(base(img, label)[0]), "native and baseline disagree"
                floor, via_align_img, bare_warps = library_floor(native, img)
                t_det, t_native, t_base, t_floor, t_align, t_warps = (f.median for f in timing.compare(
                    [lambda: native.model(img).crop(save=False), lambda: native(img, label), lambda: base(img, label),
                     floor, via_align_img, bare_warps],
                    repeat))
                rows.append((name, n_out, t_det, t_native, t_base, t_floor, t_align - t_warps))
        finally:
            os.chdir(old_cwd)
    print("korvane.pointscan vs straightforward Python (median of repeats; the detector's own call,")
    print("shown apart, is subtracted from both)")
    for name, n_out, t_det, t_native, t_base, t_floor, t_align_own in rows:
        n = t_native - t_det
        b = t_base - t_det
        print(f"  {name}: {n_out} crops | native {n * 1e3:.3f} ms | baseline {b * 1e3:.3f} ms | "
              f"detector {t_det * 1e6:.1f} us | ratio baseline/native {b / n:.2f}x")
        print(f"    of which OpenCV's equalisation and warps and the records' item() reads alone take "
              f"{t_floor * 1e3:.3f} ms; beyond them: native {(n - t_floor) * 1e3:.3f} ms, baseline "
              f"{(b - t_floor) * 1e3:.3f} ms, ratio {(b - t_floor) / max(n - t_floor, 1e-9):.1f}x")
        print(f"    of the native rest, korvane.image.align_img's own handling around its two OpenCV calls "
              f"takes {t_align_own * 1e3:.3f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
