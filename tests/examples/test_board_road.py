"""The board's road around its two networks: the folder it writes from PointScan's crops, each crop's
score found again by its file, and the comparison of two roads. Torch-free: a stand-in scan answers
from the scenes' own markers and a stand-in scorer from the files' names."""

import copy
import pathlib
import sys
import types
import zlib

import cv2
import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import board_road  # noqa: E402
import tagscene  # noqa: E402
from korvane.image import align_img  # noqa: E402

SEEDS = [11, 12, 13, 14, 15]


class MarkerScan:
    """PointScan's answer for a scene: each tag cropped at its markers, marked if it has a defect."""

    def __init__(self, seeds):
        self.scenes = {}
        for seed in seeds:
            scene = tagscene.make_scene(seed)
            self.scenes[scene.photo.tobytes()] = scene

    def __call__(self, photo, label=None):
        scene = self.scenes[photo.tobytes()]
        assert label == scene.labels
        tags = scene.tags[::-1]  # not the scene's order: the road keeps PointScan's
        return ([align_img(scene.photo, t.markers) for t in tags], [t.markers.copy() for t in tags],
                [int(t.defect is not None) for t in tags])


def name_score(path):
    return float(zlib.crc32(pathlib.Path(path).name.encode()) % 1000)


def fake_score(data, out_dir):
    """Scores every crop the folder holds by its file name, test crops listed in reverse."""
    rfid = pathlib.Path(data, "rfid")
    test = sorted(str(p) for p in (rfid / "test").glob("*/*.png"))[::-1]
    val = sorted(str(p) for p in (rfid / "val" / "good").glob("*.png"))
    scores = np.array([name_score(p) for p in test])
    val_scores = np.array([name_score(p) for p in val])
    threshold = float(val_scores.max())
    return types.SimpleNamespace(
        paths=test, image_scores=scores, val_paths=val, val_scores=val_scores, threshold=threshold,
        verdicts=["defect" if s > threshold else "good" for s in scores],
        labels=[int(pathlib.Path(p).parent.name != "good") for p in test],
        image_auc=0.5, image_auc_by_type={}, pixel_auc=float("nan"), aupro=0.5, fp_rate=0.0, miss_rate=1.0)


@pytest.fixture(scope="module")
def record(tmp_path_factory):
    out = tmp_path_factory.mktemp("road")
    return out, board_road.road(MarkerScan(SEEDS), SEEDS, out, fake_score)


def test_the_folder_holds_each_crop_where_its_split_and_defect_say(record):
    out, rec = record
    rfid = out / "data" / "rfid"
    crops = rec["crops"]
    assert [p["seed"] for p in rec["photos"]] == SEEDS
    assert len(crops) == sum(p["crops"] for p in rec["photos"]) == 4 * len(SEEDS)
    scenes = {seed: tagscene.make_scene(seed) for seed in SEEDS}
    for crop in crops:
        tag = scenes[crop["photo"]].tags[::-1][crop["index"]]
        np.testing.assert_array_equal(crop["corners"], tag.markers)
        assert (rfid / crop["file"]).is_file()
        if tag.defect is None:
            # The good crops of the fourth photograph set the threshold; every other crop is tested.
            assert crop["file"].startswith("val/good/" if crop["photo"] == SEEDS[3] else "test/good/")
        else:
            assert crop["file"].startswith(f"test/{tag.defect}/") and crop["marked"] == 1
            mask = rfid / "ground_truth" / tag.defect / crop["file"].split("/")[-1].replace(".png", "_mask.png")
            assert cv2.imread(str(mask), cv2.IMREAD_GRAYSCALE).any()  # the defect changed some pixels
    assert any(c["split"] == "val" for c in crops) and any(c["marked"] for c in crops)


def test_each_crop_gets_the_score_and_verdict_of_its_own_file(record):
    _, rec = record
    threshold = rec["metrics"]["threshold"]
    for crop in rec["crops"]:
        assert crop["score"] == name_score(crop["file"])
        assert crop["verdict"] == ("defect" if crop["score"] > threshold else "good")
    assert rec["metrics"]["pixel_auc"] is None  # NaN is no JSON number
    assert rec["metrics"]["val_crops"] + rec["metrics"]["test_crops"] == len(rec["crops"])


def crop(photo, index, score, verdict="good", corners=0.0):
    return {"photo": photo, "index": index, "file": f"test/good/{photo}_{index}.png", "split": "test",
            "type": "good", "marked": 0, "corners": (np.full((4, 2), 100.0) + corners).tolist(),
            "score": score, "verdict": verdict}


BASE = {"mode": "reference", "torch": True, "photos": [{"seed": 1}, {"seed": 2}],
        "crops": [crop(1, 0, 100.0), crop(1, 1, 250.0, "defect"), crop(2, 0, 80.0)]}


def changed(how):
    board = copy.deepcopy(BASE)
    board.update(mode="board", torch=False)
    how(board)
    return board


@pytest.mark.parametrize("how, problem", [
    (lambda b: None, None),
    (lambda b: b["crops"][0].update(corners=(np.array(b["crops"][0]["corners"]) + 0.49).tolist()), None),
    (lambda b: b["crops"][1].update(score=250.0 * (1 + 9e-4)), None),
    (lambda b: b["crops"][0].update(corners=(np.array(b["crops"][0]["corners"]) - 0.51).tolist()), "px apart"),
    (lambda b: b["crops"][2].update(score=80.0 * (1 - 1.1e-3)), "scores 80"),
    (lambda b: b["crops"][1].update(verdict="good"), "verdict defect against good"),
    (lambda b: b["crops"].reverse(), "crop 0: photo 1 against 2"),
    (lambda b: b["crops"].pop(), "3 crops against 2"),
    (lambda b: b["photos"].pop(), "seeds differ"),
    (lambda b: b.update(torch=True), "imported torch"),
], ids=["same", "corners within", "score within", "corners beyond", "score beyond", "verdict", "order",
        "crop missing", "photograph missing", "torch on the board"])
def test_compare(how, problem):
    problems, figures = board_road.compare(BASE, changed(how))
    if problem is None:
        assert problems == [] and figures["verdicts_equal"]
    else:
        assert any(problem in p for p in problems), problems
