"""The scoring program: its measures on hand-made cases with known answers, and a whole run on a tiny
class folder with statistics trained on random b0 weights."""

import contextlib
import csv
import os
import pathlib
import pickle
import shutil
import sys

import numpy as np
import pytest

from reference.platform import require_torch_stack

require_torch_stack()  # the program scores with the torch backbone

import cv2  # noqa: E402
import torch  # noqa: E402
from sklearn.metrics import roc_auc_score  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import score_crops  # noqa: E402

from reference.anomfit import place_random_weights  # noqa: E402

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


# --- AUPRO ----------------------------------------------------------------------------------------


def masks_with(*boxes, shape=(1, 20, 20)):
    """Masks N x H x W with the boxes (image, y0, y1, x0, x1) set."""
    masks = np.zeros(shape, np.uint8)
    for i, y0, y1, x0, x1 in boxes:
        masks[i, y0:y1, x0:x1] = 255
    return masks


BIG_AND_SMALL = masks_with((0, 2, 12, 2, 12), (0, 16, 18, 16, 18))   # 100 and 4 pixels
ONE_REGION = masks_with((0, 5, 6, 0, 10), shape=(1, 10, 10))          # a row of 10; 90 outside
ONLY_BIG = BIG_AND_SMALL * (np.arange(20)[:, None] < 12) / 255.0      # scores 1 on the big region


def above_some_outside(share):
    """ONE_REGION's map: the region scores 1, a `share` of the outside pixels 2, the rest 0."""
    scores = np.where(ONE_REGION > 0, 1.0, 0.0)
    outside = np.flatnonzero(ONE_REGION.ravel() == 0)
    scores.ravel()[outside[:round(share * len(outside))]] = 2.0
    return scores


@pytest.mark.parametrize("masks, maps, limit, expected", [
    (BIG_AND_SMALL, BIG_AND_SMALL / 255.0, 0.3, 1.0),
    (BIG_AND_SMALL, 1.0 - BIG_AND_SMALL / 255.0, 0.3, 0.0),
    # One threshold: the curve is the diagonal, 0.3 * 0.3 / 2 under it.
    (BIG_AND_SMALL, np.full(BIG_AND_SMALL.shape, 0.5), 0.3, 0.15),
    # Only the big region covered at first: PRO 0.5 from FPR 0 (the pixel share would be 100/104),
    # then 0.65 at FPR 0.3 on the way to (1, 1).
    (BIG_AND_SMALL, ONLY_BIG, 0.3, (0.5 + 0.65) / 2),
    # 40 % of the outside pixels score above the region: nothing by FPR 0.3, all of it by 0.4.
    (ONE_REGION, above_some_outside(0.4), 0.3, 0.0),
    (ONE_REGION, above_some_outside(0.4), 0.5, 0.1 / 0.5),
    # A good image's pixels are outside pixels too: 100 of them above the region's, of 196.
    (np.concatenate([masks_with((0, 0, 2, 0, 2), shape=(1, 10, 10)), np.zeros((1, 10, 10), np.uint8)]),
     np.concatenate([masks_with((0, 0, 2, 0, 2), shape=(1, 10, 10)) / 255.0, np.full((1, 10, 10), 2.0)]),
     0.3, 0.0),
], ids=["perfect", "inverted", "constant", "per-region", "limit-0.3", "limit-0.5", "good-images-count"])
def test_aupro_known_cases(masks, maps, limit, expected):
    assert score_crops.aupro(masks, maps, limit) == pytest.approx(expected, abs=1e-12)


def test_pro_is_the_mean_over_regions():
    fpr, pro = score_crops.pro_curve(BIG_AND_SMALL, ONLY_BIG)
    np.testing.assert_allclose(np.c_[fpr, pro], [[0, 0], [0, 0.5], [1, 1]])


def aupro_by_thresholds(masks, maps, limit):
    """The definition step by step: each distinct score a threshold, each region's overlap apart,
    the path's segments clipped at the limit."""
    regions = []
    for m, s in zip(masks, maps):
        k, lab = cv2.connectedComponents((m > 0).astype(np.uint8), connectivity=8)
        regions += [s[lab == r] for r in range(1, k)]
    outside = maps[masks == 0]
    path = [(0.0, 0.0)] + [((outside >= t).mean(), np.mean([(r >= t).mean() for r in regions]))
                           for t in np.unique(maps)[::-1]]
    area = 0.0
    for (x0, y0), (x1, y1) in zip(path, path[1:]):
        if x0 >= limit:
            break
        if x1 > limit:
            x1, y1 = limit, y0 + (y1 - y0) * (limit - x0) / (x1 - x0)
        area += (x1 - x0) * (y0 + y1) / 2
    return area / limit


@pytest.mark.parametrize("limit", [0.05, 0.3, 1.0])
def test_aupro_matches_the_definition_with_ties(limit):
    rng = np.random.default_rng(7)
    masks = np.zeros((4, 16, 16), np.uint8)
    masks[0, 2:6, 2:9] = masks[0, 6:8, 9:11] = 1     # diagonal neighbours: one region
    masks[1, 10:14, 1:3] = masks[1, 3:5, 12:16] = 1
    masks[2, 0:16, 7] = 1                             # image 3 is a good one
    # Scores on a coarse grid, so that many thresholds hold pixels inside and outside at once.
    maps = np.round(rng.random(masks.shape) + 0.4 * masks, 1).astype(np.float32)
    assert score_crops.aupro(masks, maps, limit) == pytest.approx(aupro_by_thresholds(masks, maps, limit),
                                                                  abs=1e-9)


def test_aupro_without_regions_is_nan():
    assert np.isnan(score_crops.aupro(np.zeros((2, 8, 8)), np.ones((2, 8, 8))))


# --- Image-level measures and the threshold --------------------------------------------------------


def test_image_auc_per_type_against_all_good_crops():
    # Types interleaved, as they would not be if a type were taken as a run of the list.
    types = ["good", "spot", "scratch", "good", "good", "scratch", "spot", "good"]
    scores = [1.0, 0.5, 5.0, 2.0, 3.0, 6.0, 3.5, 4.0]
    labels = [int(t != "good") for t in types]
    # spot: 0.5 beats no good crop, 3.5 beats three of four -> 3 of 8 pairs.
    assert score_crops.image_auc_by_type(types, labels, scores) == {"scratch": 1.0, "spot": 3 / 8}


@pytest.mark.parametrize("val, labels, scores, threshold, verdicts, fp, miss", [
    ([2.0, 3.5, 3.0], [0, 0, 0, 1, 1], [1.0, 4.0, 3.5, 5.0, 3.0], 3.5,
     ["good", "defect", "good", "defect", "good"], 1 / 3, 1 / 2),      # equal to the threshold: good
    ([0.2], [1, 1], [0.1, 0.3], 0.2, ["good", "defect"], None, 1 / 2),
], ids=["good-and-defective", "no-good-test-crop"])
def test_threshold_verdicts_and_rates(val, labels, scores, threshold, verdicts, fp, miss):
    assert score_crops.pick_threshold(val) == threshold
    assert score_crops.verdicts_at(scores, threshold) == verdicts
    got_fp, got_miss = score_crops.rates(labels, verdicts)
    assert got_miss == pytest.approx(miss)
    assert np.isnan(got_fp) if fp is None else got_fp == pytest.approx(fp)


def test_no_val_scores_no_threshold():
    assert score_crops.pick_threshold([]) is None


# --- A whole run ----------------------------------------------------------------------------------


@pytest.fixture(scope="module", autouse=True)
def few_torch_threads():
    before = torch.get_num_threads()
    torch.set_num_threads(min(4, before))
    yield
    torch.set_num_threads(before)


def tag(rng):
    img = np.full((128, 128, 3), 200, np.uint8)
    for x in range(10, 118, 12):
        img[20:108, x:x + 4] = 40
    return np.clip(img.astype(np.int16) + rng.integers(-20, 20, img.shape), 0, 255).astype(np.uint8)


DEFECTS = {  # type -> drawings of the mask, one per crop
    "scratch": [lambda m: cv2.line(m, (30, 40), (90, 70), 255, 3),
                lambda m: cv2.line(m, (20, 90), (100, 60), 255, 2)],
    "spot": [lambda m: cv2.circle(m, (60, 64), 8, 255, -1),
             lambda m: (cv2.circle(m, (30, 30), 5, 255, -1), cv2.circle(m, (95, 90), 6, 255, -1))],
}


def make_class(root, rng):
    cls = pathlib.Path(root, "rfid")
    for sub, n in (("train/good", 8), ("test/good", 3), ("val/good", 2)):
        (cls / sub).mkdir(parents=True)
        for i in range(n):
            cv2.imwrite(str(cls / sub / f"{i:03d}.png"), tag(rng))
    # A val crop that is a test crop's file: the two must be read and scored alike.
    shutil.copy(cls / "test" / "good" / "001.png", cls / "val" / "good" / "twin.png")
    for kind, drawings in DEFECTS.items():
        (cls / "test" / kind).mkdir(parents=True)
        (cls / "ground_truth" / kind).mkdir(parents=True)
        for i, draw in enumerate(drawings):
            mask = np.zeros((128, 128), np.uint8)
            draw(mask)
            img = tag(rng)
            img[mask > 0] = (30, 30, 220)
            cv2.imwrite(str(cls / "test" / kind / f"{i:03d}.png"), img)
            cv2.imwrite(str(cls / "ground_truth" / kind / f"{i:03d}_mask.png"), mask)
    return cls


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """(data root, statistics file) of a class trained on random b0 weights, which stay in place
    (TORCH_HOME) while the module's tests run."""
    from korvane.anomfit import train

    work = tmp_path_factory.mktemp("scoring")
    make_class(work / "data", np.random.default_rng(3))
    with pytest.MonkeyPatch.context() as mp:
        place_random_weights(work / "torch_home", "efficientnet-b0")
        mp.setenv("TORCH_HOME", str(work / "torch_home"))
        mp.setattr(sys, "argv", sys.argv[:1])   # train reads the command line
        train(str(work / "data"), str(work), batch_size=4, resize=128, arch="b0")
        yield work / "data", work / "model_pkl_efficientnet-b0" / "train_rfid.pkl"


@pytest.fixture(scope="module")
def scored(trained, tmp_path_factory):
    out = tmp_path_factory.mktemp("scores")
    return score_crops.score(*trained, out, batch=3), out


TEST_CROPS = [("good", 3)] + [(kind, len(d)) for kind, d in DEFECTS.items()]


def test_one_csv_row_per_test_crop_with_its_verdict(scored):
    result, out = scored
    with open(out / "verdicts.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [(r["file"], r["type"], r["label"]) for r in rows] == [
        (f"test/{kind}/{i:03d}.png", kind, str(int(kind != "good")))
        for kind, n in TEST_CROPS for i in range(n)]
    scores = np.array([float(r["score"]) for r in rows])
    np.testing.assert_allclose(scores, result.image_scores, rtol=1e-5)
    assert [r["verdict"] for r in rows] == result.verdicts
    assert result.verdicts == ["defect" if s > result.threshold else "good" for s in result.image_scores]
    assert (result.fp_rate, result.miss_rate) == score_crops.rates(result.labels, result.verdicts)


def test_val_crops_are_read_and_scored_as_test_crops(scored):
    result, _ = scored
    val = dict(zip(map(os.path.basename, result.val_paths), result.val_scores))
    assert sorted(val) == ["000.png", "001.png", "twin.png"]
    twin = result.paths.index(next(p for p in result.paths if p.endswith(os.path.join("good", "001.png"))))
    assert val["twin.png"] == pytest.approx(result.image_scores[twin], rel=1e-5)
    assert result.threshold == max(result.val_scores)


def test_measures_agree_with_the_scores_and_masks(scored):
    result, _ = scored
    assert result.image_auc == roc_auc_score(result.labels, result.image_scores)
    assert sorted(result.image_auc_by_type) == sorted(DEFECTS)
    assert 0 <= result.pixel_auc <= 1 and 0 <= result.aupro <= 1


def test_pictures_and_overlays_are_written(scored):
    result, out = scored
    assert {p.name for p in result.written} == {p.name for p in out.iterdir()}
    assert len(result.written) == 3 + len(result.paths)   # the CSV, two plots, an overlay a crop
    for name in ("roc.png", "histogram.png"):
        assert (out / name).read_bytes()[:8] == PNG_MAGIC
    overlays = [p for p in result.written if p.name.startswith("score_")]
    assert cv2.imread(str(overlays[0])).shape == (128, 256, 3)


def test_table_lines(scored):
    result, _ = scored
    lines = result.table()
    counts = {line.split()[0]: int(line.split()[1]) for line in lines[1:5]}
    assert counts == {"good": 3, "scratch": 2, "spot": 2, "all": 7}
    assert lines[4].split()[2] == f"{result.image_auc:.3f}"
    assert lines[5].startswith("pixel AUC ") and f"AUPRO (pixel FPR up to 0.3) {result.aupro:.3f}" in lines[5]
    assert lines[6].startswith(f"threshold {result.threshold:.4g} (highest of 3 val/good scores): ")
    assert "misses" in lines[6] and "false positives" in lines[6]


def test_without_val_crops_no_verdicts_but_the_measures(trained, scored, tmp_path, capsys):
    data, stats = trained
    for sub in ("test", "ground_truth"):
        (tmp_path / "data" / "rfid").mkdir(parents=True, exist_ok=True)
        os.symlink(data / "rfid" / sub, tmp_path / "data" / "rfid" / sub)
    result = score_crops.score(tmp_path / "data", stats, tmp_path / "out", batch=4)
    assert "no threshold, no verdicts" in capsys.readouterr().out
    assert (result.threshold, result.verdicts) == (None, None)
    assert np.isnan(result.fp_rate) and np.isnan(result.miss_rate)
    assert result.aupro == pytest.approx(scored[0].aupro, rel=1e-5)
    assert result.image_auc == scored[0].image_auc
    with open(tmp_path / "out" / "verdicts.csv", newline="") as f:
        assert {r["verdict"] for r in csv.DictReader(f)} == {""}
    assert result.table()[-1] == "threshold: none (no val/good crops), so no verdicts"


def test_float32_distances_within_1e6_of_float64(trained):
    from korvane.anomfit import EfficientNetModified, MVTecDataset

    data, stats = trained
    with open(stats, "rb") as f:
        mean, cov_inv = pickle.load(f)
    model = EfficientNetModified.from_pretrained("efficientnet-b0").eval()
    dataset = MVTecDataset(str(data), class_name="rfid", is_train=False, resize=128)
    emb = score_crops.embeddings(model, torch.stack([dataset[i][0] for i in range(len(dataset))]),
                                 torch.tensor(score_crops.BLOCKS["b0"]))
    n, c, h, w = emb.shape
    d = emb.reshape(n, c, h * w).permute(2, 0, 1).double() - torch.from_numpy(mean).double()[:, None, :]
    q = torch.einsum("pnc,pcd,pnd->pn", d, torch.from_numpy(cov_inv).double(), d)
    exact = q.sqrt().T.reshape(n, h, w).numpy()
    np.testing.assert_allclose(score_crops.mahalanobis_maps(emb, mean, cov_inv), exact, rtol=1e-6)


def test_command_line_scores_inside_the_training_weights(trained, tmp_path, monkeypatch, capsys):
    calls, inside = [], []

    @contextlib.contextmanager
    def weights(model_name, folder=None):
        calls.append((model_name, folder))
        inside.append(True)
        try:
            yield "the test's weights"
        finally:
            inside.pop()

    real_score = score_crops.score

    def score(*args, **kwargs):
        assert inside, "scored outside the weights' context"
        return real_score(*args, batch=4, **kwargs)

    monkeypatch.setattr(score_crops, "backbone_weights", weights)
    monkeypatch.setattr(score_crops, "score", score)
    data, stats = trained
    result = score_crops.main([str(data), str(stats), str(tmp_path / "out"), "--weights", str(tmp_path)])
    assert calls == [("efficientnet-b0", str(tmp_path))]
    out = capsys.readouterr().out.splitlines()
    assert out[-len(result.table()) - 1:-1] == result.table()
    assert out[-1] == f"{len(result.written)} files in {tmp_path / 'out'}: verdicts.csv, roc.png, " \
                      f"histogram.png and {len(result.paths)} overlays"
