"""The whole road of an inspection: photographs -> PointScan -> an MVTec-style folder -> train ->
scores of held-out crops.

1. Synthetic 640 x 640 grey photographs of tags with four corner markers, some turned, some with
   scratches, spots or missing print, and the YOLO annotation lines of the defects.
2. A detector for them: examples/yolov5_standin, a "yolov5" tree whose hub entry, given a settings
   object as its weight file, finds tags and corner markers with OpenCV (a trained YOLOv5 takes its
   place in real use).
3. PointScan on every photograph with its annotation lines: crops of good tags become the training
   folder rfid/train/good (a quarter of them is held out as rfid/test/good); crops an annotation marks
   go to rfid/test/<defect>/ with their masks under rfid/ground_truth/<defect>/.
4. train (b0 backbone) writes the statistics file.
5. examples/score_crops.py scores the test crops and prints the image-level ROC AUC.
"""

import contextlib
import os
import pathlib
import shutil
import sys
import tempfile

import warnings

import cv2
import numpy as np
from tqdm import tqdm

import score_crops
import tagscene
from weights import backbone_weights
from korvane.pointscan import PointScan

TITLE = "Inspection road: photographs, PointScan, rfid folder, training, scoring"
ARCH = "b0"
N_PHOTOS = 48
HERE = pathlib.Path(__file__).resolve().parent


@contextlib.contextmanager
def detector_workdir():
    """A working directory holding the classical detector as "yolov5" and its settings file."""
    old = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="korvane-detector-") as work:
        shutil.copytree(HERE / "yolov5_standin", pathlib.Path(work, "yolov5"))
        pathlib.Path(work, "tag_detector.json").write_text('{"names": ["RFID", "KP"]}\n')
        os.chdir(work)
        try:
            yield pathlib.Path(work, "tag_detector.json")
        finally:
            os.chdir(old)


def match_tag(scene, corners):
    """The scene's tag whose corners lie nearest the crop's ordered corners."""
    return min(scene.tags, key=lambda t: float(np.abs(t.corners - corners).sum()))


def defect_mask(tag, corners):
    """The tag's defect box, carried into the 128 x 128 crop by the crop's own warp."""
    mask = np.zeros((128, 128), np.uint8)
    if tag.defect_box is None:
        return mask
    x0, y0, x1, y1 = tag.defect_box
    matrix = cv2.getPerspectiveTransform(np.float32(corners),
                                         np.float32([[0, 0], [128, 0], [128, 128], [0, 128]]))
    box = cv2.perspectiveTransform(np.float32([[[x0, y0], [x1, y0], [x1, y1], [x0, y1]]]), matrix)
    cv2.fillPoly(mask, [np.int32(np.round(box[0]))], 255)
    return mask


def draw_detections(scan, photo, path):
    """One photograph with the detector's boxes, keypoints and each crop's ordered corners."""
    img = cv2.cvtColor(photo, cv2.COLOR_GRAY2BGR)
    for xmin, xmax, ymin, ymax in scan.crop_xy_list:
        cv2.rectangle(img, (xmin, ymin), (xmax, ymax), (0, 200, 255), 1)
    for _, cx, cy in scan.keypoint_list:
        cv2.circle(img, (int(cx), int(cy)), 3, (255, 120, 0), -1)
    for record in scan.crop_kp_dict.values():
        if record["kps_orig"] is None:
            continue
        pts = np.int32(np.round(record["kps_orig"]))
        cv2.polylines(img, [pts], True, (0, 255, 0), 1)
        for i, (x, y) in enumerate(pts):
            cv2.putText(img, str(i), (int(x) + 4, int(y) - 4), cv2.FONT_HERSHEY_SIMPLEX, 0.45,
                        (0, 0, 255), 1, cv2.LINE_AA)
        if record["is_anomaly"]:
            cv2.putText(img, "anomaly", (int(pts[0][0]), int(pts[0][1]) - 14), cv2.FONT_HERSHEY_SIMPLEX,
                        0.5, (0, 0, 255), 1, cv2.LINE_AA)
    cv2.imwrite(str(path), img)


def make_dataset(scan, root, n_photos):
    """Runs PointScan over the photographs and writes the MVTec-style folder; returns counts."""
    rfid = root / "rfid"
    counts = {}
    for i in tqdm(range(n_photos), desc="PointScan", unit="photo"):
        scene = tagscene.make_scene(seed=1000 + i)
        crops, corners, marks = scan(scene.photo, label=scene.labels)
        if i == 0:
            first = scene
        for k, (crop, kps, mark) in enumerate(zip(crops, corners, marks)):
            tag = match_tag(scene, kps)
            name = f"{i:03d}_{k}.png"
            if mark:
                kind = tag.defect or "unknown"
                folder = rfid / "test" / kind
                mask_dir = rfid / "ground_truth" / kind
                mask_dir.mkdir(parents=True, exist_ok=True)
                cv2.imwrite(str(mask_dir / name.replace(".png", "_mask.png")), defect_mask(tag, kps))
            else:
                kind = "good"
                folder = rfid / ("test" if i % 4 == 3 else "train") / "good"
            folder.mkdir(parents=True, exist_ok=True)
            cv2.imwrite(str(folder / name), crop)
            key = f"{'test' if mark or i % 4 == 3 else 'train'}/{kind}"
            counts[key] = counts.get(key, 0) + 1
    return first, counts


def run(out_dir):
    from korvane.anomfit import train

    work = pathlib.Path(out_dir) / "inspection"
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    with detector_workdir() as settings:
        scan = PointScan(str(settings), anomaly_classes=tagscene.CLASS_NAMES, device="cpu")
    first, counts = make_dataset(scan, work / "data", N_PHOTOS)
    print("   crops: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())), flush=True)
    # The first photograph again, to draw what the detector and the corner ordering made of it.
    scan(first.photo, label=first.labels)
    picture = work / "detections.png"
    draw_detections(scan, first.photo, picture)
    cv2.imwrite(str(work / "photo_000.png"), first.photo)

    # train reads the host's command line; the main job's own arguments are not training options.
    argv, sys.argv = sys.argv, sys.argv[:1]
    try:
        with warnings.catch_warnings(), backbone_weights(f"efficientnet-{ARCH}"):
            # The training loader asks for pinned memory, which torch says it cannot give without an
            # accelerator; that is expected here.
            warnings.filterwarnings("ignore", message=".*pin_memory.*")
            train(str(work / "data"), str(work), batch_size=16, resize=128, arch=ARCH)
            stats = work / f"model_pkl_efficientnet-{ARCH}" / "train_rfid.pkl"
            auc, _, labels, overlays = score_crops.score(work / "data", stats, work / "scores", arch=ARCH)
    finally:
        sys.argv = argv
    print(f"   statistics file: {stats}", flush=True)
    print(f"   {len(labels)} test crops ({sum(labels)} defective): image-level ROC AUC {auc:.3f}",
          flush=True)
    return [picture, work / "data" / "rfid", stats, work / "scores"]
