import os

import numpy as np
import pytest
import torch
from PIL import Image
from torch.utils.data import DataLoader, Dataset

from korvane.anomfit import MVTecDataset

MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)


def png(path, size=(12, 10), mode="RGB", value=128):
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new(mode, size, value if mode != "RGB" else (value, value // 2, 255 - value)).save(path)


@pytest.fixture
def odd_tree(tmp_path):
    """A class folder with the naming cases the walk must get right."""
    test = tmp_path / "cls" / "test"
    for name in ("good/9.png", "good/10.png", "Good/1.png", "good_2/1.png", "scratch/a.b.png", "Zap/0.png"):
        png(test / name)
    (test / "good" / "a.PNG").write_bytes(b"")
    (test / "good" / "notes.txt").write_bytes(b"")
    (test / "stray.png").write_bytes(b"not a folder")
    (test / "empty").mkdir()
    return tmp_path


def test_walk_order_labels_and_mask_paths(odd_tree):
    ds = MVTecDataset(str(odd_tree), class_name="cls", is_train=False, resize=16)
    test = os.path.join(str(odd_tree), "cls", "test")
    gt = os.path.join(str(odd_tree), "cls", "ground_truth")
    # Type folders and then file paths sort by code point: upper case first, "10" before "9".
    assert ds.x == [os.path.join(test, p) for p in ("Good/1.png", "Zap/0.png", "good/10.png", "good/9.png",
                                                     "good_2/1.png", "scratch/a.b.png")]
    assert ds.y == [1, 1, 0, 0, 1, 1]
    assert ds.mask == [os.path.join(gt, "Good", "1_mask.png"), os.path.join(gt, "Zap", "0_mask.png"), None, None,
                       os.path.join(gt, "good_2", "1_mask.png"), os.path.join(gt, "scratch", "a.b_mask.png")]
    assert len(ds) == 6
    assert ds.load_dataset_folder() == (ds.x, ds.y, ds.mask)


def test_attributes_and_defaults(tmp_path, monkeypatch):
    png(tmp_path / "mvtec_anomaly_detection" / "hazelnut" / "train" / "good" / "0.png")
    monkeypatch.chdir(tmp_path)
    ds = MVTecDataset()
    assert isinstance(ds, Dataset)
    assert (ds.dataset_path, ds.class_name, ds.is_train, ds.resize, ds.cropsize) == (
        "./mvtec_anomaly_detection", "hazelnut", True, 256, 224)
    assert ds.x == [os.path.join("./mvtec_anomaly_detection", "hazelnut", "train", "good", "0.png")]
    assert ds.mask == [None] and ds.y == [0]
    image, label, mask = ds[0]
    assert image.shape == (3, 256, 256) and label == 0
    # Good masks match the defective ones in size, so mixed batches stack.
    assert mask.shape == (1, 256, 256) and not mask.any()


@pytest.mark.parametrize("mode", ["RGB", "L", "P"])
def test_image_tensor_is_lanczos_resized_and_normalised(tmp_path, mode):
    rng = np.random.default_rng(3)
    path = tmp_path / "c" / "train" / "good" / "0.png"
    path.parent.mkdir(parents=True)
    Image.fromarray(rng.integers(0, 255, (30, 50, 3), dtype=np.uint8)).convert(mode).save(path)
    image, label, _ = MVTecDataset(str(tmp_path), "c", True, 20)[0]
    rgb = Image.open(path).convert("RGB").resize((20, 20), Image.LANCZOS)
    expected = (np.asarray(rgb, np.float32) / 255 - MEAN) / STD
    assert image.dtype == torch.float32 and image.shape == (3, 20, 20)
    np.testing.assert_allclose(image.permute(1, 2, 0).numpy(), expected, atol=1e-5)


def test_defect_mask_is_nearest_resized_zero_or_one(rfid_root):
    ds = MVTecDataset(str(rfid_root), "rfid", False, resize=32, cropsize=24)
    labels = [ds[i][1] for i in range(len(ds))]
    assert labels == [0, 0, 1, 1]
    _, _, mask = ds[2]
    stored = np.asarray(Image.open(ds.mask[2]).resize((32, 32), Image.NEAREST), np.float32) / 255
    assert mask.shape == (1, 32, 32)
    assert set(np.unique(mask.numpy())) == {0.0, 1.0}
    np.testing.assert_array_equal(mask[0].numpy(), stored)
    images, labels, masks = next(iter(DataLoader(ds, batch_size=4)))
    assert images.shape == (4, 3, 32, 32) and masks.shape == (4, 1, 32, 32)
    assert labels.tolist() == [0, 0, 1, 1]


def test_empty_and_missing(tmp_path):
    (tmp_path / "c" / "train" / "good").mkdir(parents=True)
    (tmp_path / "c" / "train" / "good" / "x.jpg").write_bytes(b"")
    assert len(MVTecDataset(str(tmp_path), "c")) == 0
    with pytest.raises(FileNotFoundError):
        MVTecDataset(str(tmp_path), "missing")


def test_item_errors_surface_at_access(tmp_path):
    png(tmp_path / "c" / "test" / "crack" / "0.png")
    ds = MVTecDataset(str(tmp_path), "c", is_train=False, resize=8)
    with pytest.raises(FileNotFoundError):
        ds[0]  # no mask file
    with pytest.raises(IndexError):
        ds[1]
    assert ds.x[-1] == ds.x[0] and len(ds) == 1


@pytest.mark.parametrize("convert_fails", [True, False], ids=["read fails", "read succeeds"])
def test_a_failing_close_is_reported_not_dropped(tmp_path, monkeypatch, convert_fails):
    png(tmp_path / "c" / "train" / "good" / "0.png")
    ds = MVTecDataset(str(tmp_path), "c", resize=8)
    real_open = Image.open

    class Unclosable:
        def __init__(self, img):
            self.img = img

        def convert(self, mode):
            if convert_fails:
                raise OSError("image file is truncated")
            return self.img.convert(mode)

        def close(self):
            self.img.close()
            raise OSError("close failed")

    monkeypatch.setattr(Image, "open", lambda path: Unclosable(real_open(path)))
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    if convert_fails:
        # The read's error is the one raised; the close's goes to sys.unraisablehook.
        with pytest.raises(OSError, match="truncated"):
            ds[0]
        assert [str(r.exc_value) for r in reported] == ["close failed"]
    else:
        with pytest.raises(OSError, match="close failed"):
            ds[0]
        assert reported == []
