"""Detect three tags in a synthetic grey photograph, mark the one an annotated defect overlaps, and
write the rectified crops.

The detections are scripted, so that the step shows the pipeline's own work (corner assignment and
order, marking, rectification) on a scene of its own: examples/yolov5_standin, copied as "yolov5"
into a temporary working directory, whose hub entry answers with the detections listed in its
weight file. PointScan loads it through the real model hub path. The inspection road (job_road.py)
runs the trained detector.
"""

import json
import os
import pathlib
import shutil
import tempfile

import cv2
import numpy as np

from korvane.pointscan import PointScan

HERE = pathlib.Path(__file__).resolve().parent
TITLE = "Tag detection: three tags found, ordered, marked and rectified to 128 x 128"

# Corners (top-left, top-right, bottom-right, bottom-left) of the tags in the photograph.
TAGS = [
    [(70, 90), (250, 70), (265, 250), (85, 270)],
    [(360, 110), (560, 130), (545, 300), (345, 285)],
    [(150, 380), (330, 400), (320, 580), (140, 560)],
]
# A scratch over the third tag, in the YOLO label layout: class, centre x, centre y, width, height.
ANNOTATION = "3 0.36 0.75 0.08 0.06"
CLASSES = {"names": ["OK", "KT", "KTMD", "scratch"]}


def synthetic_photo(seed=1):
    """A 640 x 640 grey photograph with three printed, tilted tags and a scratch on the third."""
    rng = np.random.default_rng(seed)
    photo = cv2.add(np.full((640, 640), 60, np.uint8), rng.integers(0, 14, (640, 640), dtype=np.uint8))
    square = np.float32([[0, 0], [128, 0], [128, 128], [0, 128]])
    for i, corners in enumerate(TAGS):
        tag = np.full((128, 128), 210, np.uint8)
        cv2.putText(tag, f"TAG {i + 1}", (16, 58), cv2.FONT_HERSHEY_SIMPLEX, 0.9, 25, 2)
        for k, x in enumerate(range(16, 112, 7)):
            cv2.rectangle(tag, (x, 76), (x + 1 + k % 3, 110), 25, -1)
        matrix = cv2.getPerspectiveTransform(square, np.float32(corners))
        printed = cv2.warpPerspective(tag, matrix, (640, 640))
        photo = np.where(printed > 0, printed, photo)
    cv2.line(photo, (210, 465), (250, 492), 15, 3)
    return photo


def detections():
    """What the scripted detector reports: a box per tag ("RFID") and a small box per corner ("KP")."""
    records = []
    for corners in TAGS:
        xs, ys = [x for x, _ in corners], [y for _, y in corners]
        records.append({"label": "RFID 0.93", "cls": 0, "conf": 0.93,
                        "box": [min(xs) - 12, min(ys) - 12, max(xs) + 12, max(ys) + 12]})
        for x, y in corners:
            records.append({"label": "KP 0.88", "cls": 1, "conf": 0.88, "box": [x - 5, y - 5, x + 5, y + 5]})
    records.append({"label": "TEXT 0.40", "cls": 2, "conf": 0.4, "box": [20, 600, 120, 630]})
    return records


def run(out_dir, options=None):
    out_dir = pathlib.Path(out_dir)
    photo = synthetic_photo()
    old_cwd = os.getcwd()
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        shutil.copytree(HERE / "yolov5_standin", work / "yolov5", ignore=shutil.ignore_patterns("__pycache__"))
        weights = work / "tags.json"
        weights.write_text(json.dumps(detections()))
        os.chdir(work)  # the detector tree is found as "yolov5" under the working directory
        try:
            scan = PointScan(str(weights), anomaly_classes=CLASSES, device="cpu")
            crops, corners, marks = scan(photo, label=[ANNOTATION])
        finally:
            os.chdir(old_cwd)
    photo_path = out_dir / "pointscan_photo.png"
    cv2.imwrite(str(photo_path), photo)
    written = [photo_path]
    for i, (crop, mark) in enumerate(zip(crops, marks)):
        path = out_dir / f"pointscan_crop{i}_{'anomaly' if mark else 'normal'}.png"
        if not cv2.imwrite(str(path), crop):
            raise OSError(f"could not write {path}")
        written.append(path)
    return written


if __name__ == "__main__":
    for p in run(pathlib.Path(".")):
        print(p)
