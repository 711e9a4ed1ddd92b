"""The whole road of an inspection: photographs -> PointScan -> an MVTec-style folder -> train ->
scores of held-out crops, for each backbone variant.

1. Synthetic 640 x 640 grey photographs of tags with four corner markers, some turned, some with
   plain or subtle defects (examples/tagscene.py), and the YOLO annotation lines of the defects.
2. The trained YOLOv5 tag detector (examples/models/tag_detector.pt, made by
   examples/train_detector.py), run by PointScan through the YOLOv5 source tree as users run it.
3. PointScan on every photograph with its annotation lines: crops of good tags become the training
   folder rfid/train/good, except those of every fifth photograph (rfid/val/good: the scorer picks
   its decision threshold there) and of the photographs after those (rfid/test/good); crops an
   annotation marks go to rfid/test/<defect>/ with their exact masks under
   rfid/ground_truth/<defect>/.
4. For each variant (b0 and b4 by default), with ImageNet weights from the model hub: train writes
   the statistics file, and examples/score_crops.py scores the test crops with it.
5. One table of the variants side by side: image-level ROC AUC per defect type and overall,
   pixel-level ROC AUC, AUPRO, and the false-positive and miss rates at the picked threshold.
"""

import pathlib
import shutil
import sys
import warnings

import cv2
import numpy as np
from tqdm import tqdm

import score_crops
import tagscene
from detector import DETECTOR_FILE, yolov5_workdir
from weights import backbone_weights
from korvane.image import align_img
from korvane.pointscan import PointScan

TITLE = "Inspection road: photographs, PointScan, rfid folder, training, scoring"
ARCHS = ("b0", "b4")
N_PHOTOS = 80
# Where a good crop goes, by its photograph's index modulo 5.
SPLIT = {3: "val", 4: "test"}


def match_tag(scene, corners):
    """The scene's tag whose markers lie nearest the crop's ordered corners."""
    return min(scene.tags, key=lambda t: float(np.abs(t.markers - corners).sum()))


def defect_mask(scene, corners):
    """The crop's pixels that its tag's defect changed: the same warp of the photograph and of its
    defect-free twin differ exactly there. (PointScan's own crop warps a cut-out of the photograph
    with corners relative to it, which rounds differently, so it is not compared with.)"""
    crop = align_img(scene.photo, corners)[..., 0]
    clean = align_img(scene.clean, corners)[..., 0]
    return np.where(crop != clean, 255, 0).astype(np.uint8)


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
    """Runs PointScan over the photographs and writes the MVTec-style folder; returns the first
    scene, the crops' counts by folder, and what the detector missed or marked wrongly."""
    rfid = root / "rfid"
    counts, trouble = {}, {"tags": 0, "cropped": 0, "defects unmarked": 0, "good marked": 0}
    for i in tqdm(range(n_photos), desc="PointScan", unit="photo"):
        scene = tagscene.make_scene(seed=1000 + i)
        crops, corners, marks = scan(scene.photo, label=scene.labels)
        if i == 0:
            first = scene
        trouble["tags"] += len(scene.tags)
        trouble["cropped"] += len(crops)
        for k, (crop, kps, mark) in enumerate(zip(crops, corners, marks)):
            tag = match_tag(scene, kps)
            name = f"{i:03d}_{k}.png"
            if mark:
                kind = tag.defect or "unknown"
                phase = "test"
                mask_dir = rfid / "ground_truth" / kind
                mask_dir.mkdir(parents=True, exist_ok=True)
                cv2.imwrite(str(mask_dir / name.replace(".png", "_mask.png")), defect_mask(scene, kps))
                trouble["good marked"] += tag.defect is None
            else:
                kind = "good"
                phase = SPLIT.get(i % 5, "train")
                trouble["defects unmarked"] += tag.defect is not None
            folder = rfid / phase / kind
            folder.mkdir(parents=True, exist_ok=True)
            cv2.imwrite(str(folder / name), crop)
            counts[f"{phase}/{kind}"] = counts.get(f"{phase}/{kind}", 0) + 1
    return first, counts, trouble


def variants_table(results):
    """The variants' figures side by side, one row per measure."""
    archs = list(results)
    types = sorted({t for r in results.values() for t in r.image_auc_by_type})
    rows = [("image ROC AUC, " + t, [results[a].image_auc_by_type.get(t, float("nan")) for a in archs])
            for t in types]
    rows += [("image ROC AUC, all", [results[a].image_auc for a in archs]),
             ("pixel ROC AUC", [results[a].pixel_auc for a in archs]),
             ("AUPRO (FPR <= 0.3)", [results[a].aupro for a in archs]),
             ("false positives at threshold", [results[a].fp_rate for a in archs]),
             ("misses at threshold", [results[a].miss_rate for a in archs])]
    width = max(len(name) for name, _ in rows)
    lines = [" " * width + "".join(f"{a:>9}" for a in archs)]
    lines += [name.ljust(width) + "".join(f"{v:9.3f}" for v in values) for name, values in rows]
    return lines


def run(out_dir, options=None):
    from korvane.anomfit import train

    archs = getattr(options, "archs", None) or ARCHS
    detector_file = pathlib.Path(getattr(options, "detector", None) or DETECTOR_FILE).resolve()
    own_weights = getattr(options, "backbone_weights", None)
    work = pathlib.Path(out_dir) / "inspection"
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    print(f"   detector: {detector_file}", flush=True)
    with yolov5_workdir(detector_file), warnings.catch_warnings():
        # YOLOv5 7.0's utilities import pkg_resources, which setuptools says it will drop.
        warnings.filterwarnings("ignore", message="pkg_resources is deprecated")
        scan = PointScan(str(detector_file), anomaly_classes=tagscene.CLASS_NAMES, device="cpu")
    with warnings.catch_warnings():
        # YOLOv5 7.0 asks for CUDA autocast through an alias torch deprecates, once a photograph.
        warnings.filterwarnings("ignore", category=FutureWarning, module="yolov5")
        first, counts, trouble = make_dataset(scan, work / "data", N_PHOTOS)
        # The first photograph again, to draw what the detector and the corner ordering made of it.
        scan(first.photo, label=first.labels)
    print("   crops: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())), flush=True)
    print(f"   tags cropped: {trouble['cropped']} of {trouble['tags']}; defective tags left "
          f"unmarked: {trouble['defects unmarked']}; good tags marked: {trouble['good marked']}",
          flush=True)
    if not counts.get("train/good"):
        raise RuntimeError(f"the detector {detector_file} cropped {trouble['cropped']} of "
                           f"{trouble['tags']} tags, no good crop to train on")
    picture = work / "detections.png"
    draw_detections(scan, first.photo, picture)
    cv2.imwrite(str(work / "photo_000.png"), first.photo)

    written, results = [picture, work / "data" / "rfid"], {}
    # train reads the host's command line; the main job's own arguments are not training options.
    argv, sys.argv = sys.argv, sys.argv[:1]
    try:
        for arch in archs:
            name = f"efficientnet-{arch}"
            with warnings.catch_warnings(), backbone_weights(name, folder=own_weights):
                # The training loader asks for pinned memory, which torch says it cannot give
                # without an accelerator; that is expected here.
                warnings.filterwarnings("ignore", message=".*pin_memory.*")
                train(str(work / "data"), str(work), batch_size=16, resize=128, arch=arch)
                stats = work / f"model_pkl_{name}" / "train_rfid.pkl"
                results[arch] = score_crops.score(work / "data", stats, work / f"scores_{arch}",
                                                  arch=arch)
            print(f"   {name}: statistics file {stats}", flush=True)
            written += [stats, work / f"scores_{arch}"]
    finally:
        sys.argv = argv
    some = next(iter(results.values()))
    print(f"   {len(some.labels)} test crops ({sum(some.labels)} defective); threshold from "
          f"{counts.get('val/good', 0)} held-out good crops", flush=True)
    for line in variants_table(results):
        print("   " + line, flush=True)
    return written
