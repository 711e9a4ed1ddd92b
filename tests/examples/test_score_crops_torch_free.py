"""The scorer without torch: its image reading, embedding, upsampling and statistics against the
torch mode's own (MVTecDataset, embedding_concat, F.interpolate, pickle), a whole run of both on
random b0 weights exported to ONNX, and, on every platform, a run on the committed tiny board
fixture (tests/examples/data, remade by make_tiny_board.py there) against what the torch mode
measured on it, also in a process that cannot import torch."""

import json
import mmap
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest
from PIL import Image

from reference.platform import MISSING, NEEDS_TORCH, needs_torch

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = HERE.parents[1] / "examples"
DATA = HERE / "data"
sys.path.insert(0, str(EXAMPLES))
sys.path.insert(0, str(DATA))

import score_crops  # noqa: E402
import tiny_board  # noqa: E402

RTOL = 1e-3   # torch-free scores against torch's


def torch_stack():
    """torch and the two extension modules the torch mode reads images and embeddings with."""
    import torch
    import torch.nn.functional as F

    from korvane.anomfit import MVTecDataset, embedding_concat

    return torch, F, MVTecDataset, embedding_concat


# --- Reading crops ----------------------------------------------------------------------------------


def write_image(path, kind, rng):
    """An image file of one Pillow mode and size, from seeded noise over a gradient."""
    mode, (h, w) = kind
    base = np.add.outer(np.linspace(0, 180, h), np.linspace(0, 60, w))
    rgb = np.clip(base[..., None] + rng.integers(0, 70, (h, w, 3)), 0, 255).astype(np.uint8)
    img = Image.fromarray(rgb)
    if mode == "I;16":
        img = Image.fromarray((rgb[..., 0].astype(np.uint16) * 200)).convert("I;16")
    elif mode != "RGB":
        img = img.convert(mode)
    img.save(path)


IMAGE_KINDS = [("RGB", (128, 128)), ("RGB", (40, 40)), ("RGB", (200, 90)), ("L", (64, 100)),
               ("P", (50, 50)), ("RGBA", (130, 127)), ("I;16", (33, 70))]
MASK_KINDS = ["L", "1", "L-odd-size", "RGB"]


def write_mask(path, kind, rng):
    h, w = (45, 61) if kind == "L-odd-size" else (128, 128)
    m = np.zeros((h, w), bool)
    m[rng.integers(0, h // 2):rng.integers(h // 2, h), rng.integers(0, w // 2):rng.integers(w // 2, w)] = True
    img = Image.fromarray(m) if kind == "1" else Image.fromarray(m.astype(np.uint8) * 255)
    (img.convert("RGB") if kind == "RGB" else img).save(path)


@pytest.fixture(scope="module")
def odd_tree(tmp_path_factory):
    """A test folder with every image and mask kind, and names that sort in unexpected ways."""
    rng = np.random.default_rng(11)
    cls = tmp_path_factory.mktemp("odd") / "rfid"
    for folder in ("test/good", "test/Good", "test/scratch", "ground_truth/Good", "ground_truth/scratch"):
        (cls / folder).mkdir(parents=True)
    (cls / "test" / "notes.txt").write_text("not a type folder")
    (cls / "test" / "good" / "upper.PNG").write_bytes(b"not read")
    for i, kind in enumerate(IMAGE_KINDS):
        write_image(cls / "test" / "good" / f"{[10, 9][i % 2]}_{i}.png", kind, rng)
    for i, kind in enumerate(MASK_KINDS):
        name = f"a.b{i}" if i == 0 else f"{i:03d}"
        write_image(cls / "test" / "scratch" / f"{name}.png", IMAGE_KINDS[i], rng)
        write_mask(cls / "ground_truth" / "scratch" / f"{name}_mask.png", kind, rng)
    write_image(cls / "test" / "Good" / "000.png", IMAGE_KINDS[0], rng)
    write_mask(cls / "ground_truth" / "Good" / "000_mask.png", "L", rng)
    return cls.parent


@needs_torch
@pytest.mark.parametrize("resize", [128, 64])
def test_crops_are_read_as_mvtec_dataset_reads_them(odd_tree, resize):
    _, _, MVTecDataset, _ = torch_stack()
    dataset = MVTecDataset(str(odd_tree), class_name="rfid", is_train=False, resize=resize)
    paths, labels, masks = score_crops.list_test_crops(odd_tree, "rfid")
    assert (paths, labels, masks) == (dataset.x, dataset.y, dataset.mask)
    assert len(paths) == len(IMAGE_KINDS) + len(MASK_KINDS) + 1
    for i, (path, mask) in enumerate(zip(paths, masks)):
        image, _, truth = dataset[i]
        mine = score_crops.read_image(path, resize)
        assert mine.dtype == np.float32 and mine.tobytes() == image.numpy().tobytes(), path
        assert score_crops.read_mask(mask, resize).tobytes() == truth.numpy().tobytes(), mask


# --- Embedding and upsampling -----------------------------------------------------------------------


JOIN_SHAPES = {
    "b0-like": [(24, 32, 32), (40, 16, 16), (112, 8, 8)],
    "rectangular": [(3, 8, 12), (2, 4, 6), (5, 2, 3)],
    # 9 = 2 * 4 + 1: the last row and column lie outside every coarse cell.
    "not-tiling": [(2, 9, 9), (3, 4, 4), (1, 2, 2)],
    "same-size": [(2, 4, 4), (3, 4, 4)],
}


@needs_torch
@pytest.mark.parametrize("shapes", JOIN_SHAPES.values(), ids=JOIN_SHAPES.keys())
def test_join_is_embedding_concat_position_major(shapes):
    torch, _, _, embedding_concat = torch_stack()
    rng = np.random.default_rng(2)
    maps = [rng.standard_normal((3, *s)).astype(np.float32) for s in shapes]
    ref = torch.from_numpy(maps[0])
    for m in maps[1:]:
        ref = embedding_concat(ref, torch.from_numpy(m))
    n, c, h, w = ref.shape
    expected = ref.reshape(n, c, h * w).permute(2, 0, 1).numpy()
    np.testing.assert_array_equal(score_crops.join_embedding(maps), expected)
    # One crop at a time into a batch's buffer, as the torch-free mode fills it.
    out = np.full(expected.shape, np.nan, np.float32)
    for k in range(n):
        score_crops.join_embedding([m[k:k + 1] for m in maps], out=out[:, k:k + 1])
    np.testing.assert_array_equal(out, expected)


def test_join_refuses_maps_that_do_not_tile():
    with pytest.raises(ValueError, match="does not tile"):
        score_crops.join_embedding([np.zeros((1, 2, 8, 8), np.float32), np.zeros((1, 2, 3, 3), np.float32)])


@needs_torch
@pytest.mark.parametrize("size_in, size_out", [((32, 32), 128), ((8, 8), 128), ((7, 5), 30), ((16, 16), 12),
                                               ((5, 5), 5), ((1, 1), 4)])
def test_upsampling_is_torch_bilinear(size_in, size_out):
    torch, F, _, _ = torch_stack()
    maps = np.random.default_rng(4).random((3, *size_in)).astype(np.float32) * 10
    ref = F.interpolate(torch.from_numpy(maps)[:, None], size=size_out, mode="bilinear", align_corners=False)[:, 0]
    np.testing.assert_allclose(score_crops.upsample_bilinear(maps, size_out), ref.numpy(), rtol=1e-6, atol=1e-6)


# --- Statistics ---------------------------------------------------------------------------------------


def statistics_arrays(p=40, c=24, seed=0):
    """mean P x C and symmetric positive definite inverses P x C x C, float32; cov_inv is 92 kB, so
    that pickle writes it outside its frames."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((p, c, c)) / np.sqrt(c)
    return (rng.standard_normal((p, c)).astype(np.float32),
            (a @ a.transpose(0, 2, 1) + np.identity(c)).astype(np.float32))


PICKLES = {
    "protocol-5": lambda mean, cov: ([mean, cov], 5),
    "protocol-5-small": lambda mean, cov: (list(statistics_arrays(p=4, c=3)), 5),   # inside the frames
    "protocol-4": lambda mean, cov: ([mean, cov], 4),
    "protocol-2": lambda mean, cov: ([mean, cov], 2),
    # As training keeps them before it transposes: views that numpy pickles through copies.
    "not-contiguous": lambda mean, cov: ([mean.T.copy().T, cov.transpose(2, 0, 1).copy().transpose(1, 2, 0)], 5),
    "float64-tuple": lambda mean, cov: ((mean.astype(np.float64), cov.astype(np.float64)), 5),
}


@pytest.mark.parametrize("make", PICKLES.values(), ids=PICKLES.keys())
def test_statistics_are_the_pickled_arrays_memory_mapped(tmp_path, make):
    arrays, protocol = make(*statistics_arrays())
    path = tmp_path / "train_rfid.pkl"
    with open(path, "wb") as f:
        pickle.dump(arrays, f, protocol=protocol)
    stats = score_crops.Statistics(path)
    np.testing.assert_array_equal(stats.mean, arrays[0])
    np.testing.assert_array_equal(stats.cov_inv, arrays[1])
    assert stats.mean.dtype == stats.cov_inv.dtype == np.float32
    assert stats.folder == tmp_path / "train_rfid.pkl.arrays"
    assert sorted(p.name for p in stats.folder.iterdir()) == ["cov_inv.npy", "mean.npy", "source.json"]
    assert not stats.cov_inv.flags.writeable
    base = stats.cov_inv
    while isinstance(base, np.ndarray):
        base = base.base
    assert isinstance(base.obj if isinstance(base, memoryview) else base, mmap.mmap)


def test_training_pickle_is_copied_without_being_read_whole(tmp_path, monkeypatch):
    mean, cov = statistics_arrays()
    path = tmp_path / "stats.pkl"
    with open(path, "wb") as f:
        pickle.dump([mean, cov], f, protocol=pickle.HIGHEST_PROTOCOL)

    def no_plain_load(*args, **kwargs):
        raise AssertionError("the statistics were unpickled whole")

    monkeypatch.setattr(score_crops.pickle, "load", no_plain_load)
    monkeypatch.setattr(score_crops, "_COPY_CHUNK", 4096 + 12)   # many chunks, none a whole row
    np.testing.assert_array_equal(score_crops.Statistics(path).cov_inv, cov)


def test_statistics_folder_is_reused_until_the_pickle_changes(tmp_path, monkeypatch):
    path = tmp_path / "stats.pkl"
    first, second = statistics_arrays(seed=1), statistics_arrays(seed=2)
    path.write_bytes(pickle.dumps(list(first), protocol=5))
    conversions = []
    convert = score_crops.convert_statistics
    monkeypatch.setattr(score_crops, "convert_statistics", lambda p: conversions.append(p) or convert(p))
    score_crops.Statistics(path)
    made = (path.parent / "stats.pkl.arrays" / "cov_inv.npy").stat().st_ino
    stats = score_crops.Statistics(path)
    assert conversions == [path]
    assert (stats.folder / "cov_inv.npy").stat().st_ino == made
    path.write_bytes(pickle.dumps(list(second), protocol=5))
    os.utime(path, ns=(1, 1))   # another time, even on a coarse clock
    stats = score_crops.Statistics(path)
    assert conversions == [path, path]
    np.testing.assert_array_equal(stats.cov_inv, second[1])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["stats.pkl", "stats.pkl.arrays"]


def test_statistics_that_do_not_belong_together_are_refused(tmp_path):
    mean, cov = statistics_arrays()
    path = tmp_path / "stats.pkl"
    path.write_bytes(pickle.dumps([mean[:, :5], cov], protocol=5))
    with pytest.raises(ValueError, match="do not belong together"):
        score_crops.Statistics(path)


@pytest.mark.parametrize("native", [True, False], ids=["native", "blas"])
def test_distances_over_released_maps_stay_right(tmp_path, native):
    mean, cov = statistics_arrays(p=300, c=20)
    path = tmp_path / "stats.pkl"
    path.write_bytes(pickle.dumps([mean, cov], protocol=5))
    stats = score_crops.Statistics(path)
    emb = np.random.default_rng(3).standard_normal((300, 5, 20)).astype(np.float32)
    released = []

    def release(start, stop):
        released.append((start, stop))
        stats.release(start, stop)

    d = emb.astype(np.float64) - mean[:, None, :]
    exact = np.sqrt(np.einsum("pnc,pcd,pnd->pn", d, cov.astype(np.float64), d))
    for _ in range(2):   # the second pass reads pages the first let go of
        np.testing.assert_allclose(score_crops.position_distances(emb, stats.mean, stats.cov_inv, release,
                                                                  native=native),
                                   exact, rtol=1e-5)
    step = score_crops.POSITIONS_PER_STEP
    assert released[:len(released) // 2] == [(s, min(s + step, 300)) for s in range(0, 300, step)]


# --- Measures -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("levels", [3, 50, None], ids=["many-ties", "some-ties", "no-ties"])
def test_pixel_auc_is_roc_auc_score(levels):
    from sklearn.metrics import roc_auc_score

    rng = np.random.default_rng(6)
    masks = rng.random((4, 30, 30)) < 0.1
    maps = (rng.random(masks.shape) + 0.5 * masks).astype(np.float32)
    if levels:
        maps = np.round(maps * levels) / levels
    expected = roc_auc_score(masks.ravel(), maps.ravel())
    assert score_crops.pixel_auc(masks, maps) == pytest.approx(expected, abs=1e-12)
    assert np.isnan(score_crops.pixel_auc(np.zeros((2, 3, 3)), maps[:2, :3, :3]))


# --- The tiny board fixture, everywhere -------------------------------------------------------------


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    """(data root, a copy of the fixture's statistics file): the copy, so that the memory-mappable
    arrays are written beside it and not into the source tree."""
    work = tmp_path_factory.mktemp("tiny")
    return tiny_board.make_tree(work / "data"), shutil.copy(tiny_board.STATS, work / "stats.pkl")


def assert_matches_expected(result, class_dir):
    expected = json.loads(tiny_board.EXPECTED.read_text())
    assert [str(pathlib.Path(p).relative_to(class_dir)) for p in result.paths] == expected["paths"]
    np.testing.assert_allclose(result.image_scores, expected["image_scores"], rtol=RTOL)
    np.testing.assert_allclose(result.val_scores, expected["val_scores"], rtol=RTOL)
    assert result.threshold == pytest.approx(expected["threshold"], rel=RTOL)
    assert result.verdicts == expected["verdicts"]
    assert (result.image_auc, result.image_auc_by_type) == (expected["image_auc"], expected["image_auc_by_type"])
    assert result.pixel_auc == pytest.approx(expected["pixel_auc"], abs=1e-4)
    assert result.aupro == pytest.approx(expected["aupro"], abs=1e-4)


def test_tiny_backbone_outputs_in_network_order():
    blocks = score_crops.OnnxBlocks(tiny_board.ONNX)
    assert blocks.outputs == ["block3", "block5", "block11"]   # not in the names' text order
    feats = blocks(np.zeros((2, 3, 128, 128), np.float32))
    assert [f.shape for f in feats] == [(2, 3, 16, 16), (2, 2, 8, 8), (2, 3, 4, 4)]


def test_tiny_board_scores_as_the_torch_mode_did(tiny, tmp_path):
    root, stats = tiny
    result = score_crops.score(root, stats, tmp_path / "out", backbone=tiny_board.ONNX, batch=3)
    assert_matches_expected(result, root / tiny_board.CLASS)
    assert {p.name for p in result.written} == {p.name for p in (tmp_path / "out").iterdir()}
    assert len(result.written) == 3 + len(result.paths)
    assert (pathlib.Path(stats).parent / "stats.pkl.arrays" / "cov_inv.npy").is_file()


BLOCKED = """
import importlib.abc, sys
BLOCKED = ("torch", "torchvision", "efficientnet_pytorch")

class NoTorch(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in BLOCKED:
            raise ImportError(f"{name} is blocked")
        return None

sys.meta_path.insert(0, NoTorch())
sys.path[:0] = [EXAMPLES]
import score_crops
score_crops.main(sys.argv[1:])
assert not [m for m in sys.modules if m.partition(".")[0] in BLOCKED]
"""


def test_command_line_scores_without_torch(tiny, tmp_path):
    root, stats = tiny
    script = tmp_path / "no_torch.py"
    script.write_text(BLOCKED.replace("EXAMPLES", repr(str(EXAMPLES))))
    out = tmp_path / "out"
    run = subprocess.run([sys.executable, "-W", "error", str(script), str(root), str(stats), str(out),
                          "--backbone", str(tiny_board.ONNX)],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[-1] == f"10 files in {out}: verdicts.csv, roc.png, histogram.png and 7 overlays"
    expected = json.loads(tiny_board.EXPECTED.read_text())
    assert any(line.startswith("all ") and line.split()[2] == f"{expected['image_auc']:.3f}" for line in lines)
    with open(out / "verdicts.csv") as f:
        rows = [line.split(",") for line in f.read().splitlines()[1:]]
    np.testing.assert_allclose([float(r[3]) for r in rows], expected["image_scores"], rtol=RTOL)


# --- Both modes on random b0 weights ---------------------------------------------------------------


@pytest.fixture(scope="module")
def b0_both_ways(tmp_path_factory):
    """The torch and torch-free Scores of one tiny class, trained on random b0 weights (placed as
    the anomfit tests place them) and exported with scripts/export_board.py."""
    if MISSING:
        pytest.skip(NEEDS_TORCH)
    pytest.importorskip("onnx")
    torch = torch_stack()[0]
    from korvane.anomfit import train
    from reference.anomfit import place_random_weights

    sys.path.insert(0, str(HERE.parents[1] / "scripts"))
    from export_board import export_backbone

    work = tmp_path_factory.mktemp("b0")
    root = tiny_board.make_tree(work / "data", seed=9)
    threads = torch.get_num_threads()
    torch.set_num_threads(min(4, threads))
    try:
        with pytest.MonkeyPatch.context() as mp:
            place_random_weights(work / "torch_home", "efficientnet-b0")
            mp.setenv("TORCH_HOME", str(work / "torch_home"))
            mp.setattr(sys, "argv", sys.argv[:1])   # train reads the command line
            train(str(root), str(work), batch_size=4, resize=128, arch="b0")
            onnx_file, _ = export_backbone("b0", work / "board")
            stats = work / "model_pkl_efficientnet-b0" / "train_rfid.pkl"
            with_torch = score_crops.score(root, stats, work / "torch", batch=4)
        without = score_crops.score(root, stats, work / "onnx", backbone=onnx_file, batch=4)
    finally:
        torch.set_num_threads(threads)
    return with_torch, without, work


def test_torch_free_scores_are_the_torch_scores(b0_both_ways):
    with_torch, without, work = b0_both_ways
    assert without.paths == with_torch.paths and without.labels == with_torch.labels
    np.testing.assert_allclose(without.image_scores, with_torch.image_scores, rtol=RTOL)
    np.testing.assert_allclose(without.val_scores, with_torch.val_scores, rtol=RTOL)
    assert without.val_paths == with_torch.val_paths
    assert without.threshold == pytest.approx(with_torch.threshold, rel=RTOL)
    assert without.verdicts == with_torch.verdicts
    assert (without.image_auc, without.image_auc_by_type) == (with_torch.image_auc, with_torch.image_auc_by_type)
    assert without.pixel_auc == pytest.approx(with_torch.pixel_auc, abs=1e-4)
    assert without.aupro == pytest.approx(with_torch.aupro, abs=1e-4)
    assert [p.name for p in without.written][:3] == [p.name for p in with_torch.written][:3]
    assert len(without.written) == len(with_torch.written)
    # Each overlay's left half is the crop as the mode read it: the same bytes.
    for a, b in zip(without.written[3:], with_torch.written[3:]):
        np.testing.assert_array_equal(cv2.imread(str(a))[:, :128], cv2.imread(str(b))[:, :128])
