import os
import pickle
import random
import sys

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

from korvane import anomfit
from reference.anomfit import embedding_concat as reference_concat
from reference.anomfit import make_tree, place_random_weights, statistics_float64

FOLDER = "model_pkl_efficientnet-b0"


@pytest.fixture(scope="module")
def reference(rfid_root, b0):
    """Mean P x C and inverse covariances P x C x C of the rfid training images, computed apart:
    all features held, joined by unfold / fold, np.cov and np.linalg.inv per position."""
    loader = DataLoader(anomfit.MVTecDataset(str(rfid_root), "rfid", True, 32), batch_size=3)
    levels = [[], [], []]
    with torch.no_grad():
        for x, _, _ in loader:
            for store, f in zip(levels, b0.extract_features(x, torch.tensor([3, 5, 11]))):
                store.append(f)
    l1, l2, l3 = (torch.cat(store, 0) for store in levels)
    emb = reference_concat(reference_concat(l1, l2), l3)
    return (*statistics_float64(emb), tuple(emb.shape))


def load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def assert_matches(stats, reference):
    mean, inv = stats
    assert mean.dtype == np.float32 and inv.dtype == np.float32
    np.testing.assert_allclose(mean, reference[0], rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(inv, reference[1], rtol=1e-4, atol=1e-4 * np.abs(reference[1]).max())


@pytest.fixture
def argv(monkeypatch):
    def set_args(*args):
        monkeypatch.setattr(sys, "argv", ["host.py", *map(str, args)])
    set_args()
    return set_args


def test_train_from_arguments(rfid_root, tmp_path, torch_home, reference, argv, capsys):
    folder = tmp_path / FOLDER
    folder.mkdir()
    (folder / "train_rfid.pkl").write_bytes(b"stale")  # replaced; the folder existing is fine
    assert anomfit.train(str(rfid_root), str(tmp_path), batch_size=4, resize=32, arch="b0") is None
    out, err = capsys.readouterr()
    n, c, h, w = reference[2]
    assert (n, c, h, w) == (10, 176, 8, 8)
    assert out.splitlines()[-2:] == ["training:  True", f"embedding vector's size: {n}, {c}, {h}, {w}"]
    assert "feature extraction | train | rfid |" in err and "3/3" in err
    assert "cal cov inv" in err and f"{h * w}/{h * w}" in err
    assert os.listdir(folder) == ["train_rfid.pkl"]
    stats = load(folder / "train_rfid.pkl")
    assert isinstance(stats, list) and len(stats) == 2
    assert stats[0].shape == (h * w, c) and stats[1].shape == (h * w, c, c)
    assert_matches(stats, reference)
    with open(folder / "train_rfid.pkl", "rb") as f:
        assert f.read(2) == bytes([0x80, pickle.HIGHEST_PROTOCOL])


def test_command_line_overrides_arguments(rfid_root, tmp_path, torch_home, reference, argv, capsys):
    out_dir = tmp_path / "cli"
    argv("--arch", "b0", "-b", 3, "--resize", 32, "-d", rfid_root, "-s", out_dir, "--seed", 7,
         "--model_print", "--img_print", "--training", "no")
    anomfit.train("/nonexistent", "/nonexistent", batch_size=128, resize=128, arch="b4")
    assert "training:  no" in capsys.readouterr().out.splitlines()
    # The generators are seeded with 0 whatever --seed says.
    assert random.random() == random.Random(0).random()
    assert not (tmp_path / "model_pkl_efficientnet-b4").exists()
    assert_matches(load(out_dir / FOLDER / "train_rfid.pkl"), reference)


@pytest.mark.parametrize("args, status", [
    (["--help"], 0), (["--bogus"], 2), (["--arch", "b2"], 2), (["-b", "many"], 2), (["--seed"], 2)])
def test_command_line_errors_exit(tmp_path, argv, capsys, args, status):
    argv(*args)
    with pytest.raises(SystemExit) as exit_info:
        anomfit.train(str(tmp_path), str(tmp_path / "out"))
    assert exit_info.value.code == status
    out, err = capsys.readouterr()
    if status == 0:
        assert out.startswith("usage: PaDiM Parameters")
        assert "mvtec data location" in out and "inference model & data location" in out
    else:
        assert "usage: PaDiM Parameters" in err
        assert err.splitlines()[-1].startswith("PaDiM Parameters: error:")
    assert not (tmp_path / "out").exists()


@pytest.fixture
def stale(tmp_path):
    path = tmp_path / "out" / FOLDER / "train_rfid.pkl"
    path.parent.mkdir(parents=True)
    path.write_bytes(b"old statistics")
    return path


@pytest.mark.parametrize("images", [0, 1])
def test_too_few_images_raise_before_the_old_file_goes(tmp_path, torch_home, stale, argv, images):
    root = make_tree(tmp_path / "data", n_train=images)
    with pytest.raises(ValueError, match="at least 2"):
        anomfit.train(str(root), str(tmp_path / "out"), resize=32, arch="b0")
    assert stale.read_bytes() == b"old statistics"


def test_failed_write_leaves_no_file(rfid_root, tmp_path, torch_home, stale, argv, monkeypatch, capsys):
    def broken_dump(obj, file, protocol=None):
        file.write(b"half a pickle")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(pickle, "dump", broken_dump)
    with pytest.raises(OSError, match="No space left"):
        anomfit.train(str(rfid_root), str(tmp_path / "out"), batch_size=5, resize=32, arch="b0")
    assert os.listdir(stale.parent) == []  # the old file went early, the partial one never lands


def test_unknown_variant_fails_at_the_first_batch(rfid_root, tmp_path, torch_home, argv, capsys):
    # Only an argument can name it: the command line checks its choices.
    place_random_weights(torch_home, "efficientnet-b2")
    old = tmp_path / "out" / "model_pkl_efficientnet-b2" / "train_rfid.pkl"
    old.parent.mkdir(parents=True)
    old.write_bytes(b"old statistics")
    with pytest.raises(UnboundLocalError, match="block_num"):
        anomfit.train(str(rfid_root), str(tmp_path / "out"), resize=32, arch="b2")
    assert not old.exists()


def test_batch_size_changes_nothing_but_rounding(tmp_path, torch_home, argv, capsys):
    # 40 images: one batch of 64 runs the backbone in slices; batches of 5 fill the store 8 times.
    root = make_tree(tmp_path / "data", n_train=40, seed=3)
    files = []
    for batch_size in (64, 5):
        out = tmp_path / f"out{batch_size}"
        anomfit.train(str(root), str(out), batch_size=batch_size, resize=32, arch="b0")
        files.append(load(out / FOLDER / "train_rfid.pkl"))
    assert "embedding vector's size: 40, 176, 8, 8" in capsys.readouterr().out
    (mean_a, inv_a), (mean_b, inv_b) = files
    np.testing.assert_allclose(mean_a, mean_b, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(inv_a, inv_b, rtol=1e-4, atol=1e-4 * np.abs(inv_a).max())
