"""Train a PaDiM model (b0 backbone) on a small folder of synthetic tag crops.

The crops are written as an MVTec-style tree of class "rfid" (rfid/train/good/*.png). The backbone
loads its pretrained weights from torch's hub cache as usual; when that file is not there (nothing
is ever downloaded), randomly initialised weights are placed in a temporary TORCH_HOME instead, with
a warning: the statistics are then only a demonstration. The user's own cache is never written.
"""

import contextlib
import os
import pathlib
import sys
import tempfile

import cv2
import numpy as np

TITLE = "PaDiM training: b0 statistics of synthetic rfid tag crops"
ARCH = "b0"


def synthetic_crop(rng, side=128):
    """A rectified tag as the crop step makes it: a light card with a bar pattern, slightly varied."""
    crop = np.full((side, side, 3), 205, np.uint8)
    x = 14
    while x < side - 16:
        width = int(rng.integers(2, 5))
        cv2.rectangle(crop, (x, 28), (x + width, side - 30), (30, 30, 30), -1)
        x += width + int(rng.integers(3, 7))
    cv2.circle(crop, (side // 2, 16), 6, (90, 90, 90), -1)
    shift = rng.normal(0, 1.0, 2)
    matrix = np.float32([[1, 0, shift[0]], [0, 1, shift[1]]])
    crop = cv2.warpAffine(crop, matrix, (side, side), borderMode=cv2.BORDER_REPLICATE)
    noise = rng.normal(0, 6, crop.shape)
    return np.clip(crop.astype(np.float64) * rng.uniform(0.9, 1.1) + noise, 0, 255).astype(np.uint8)


def make_rfid_folder(root, count=24, seed=0):
    rng = np.random.default_rng(seed)
    good = pathlib.Path(root, "rfid", "train", "good")
    good.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        cv2.imwrite(str(good / f"{i:03d}.png"), synthetic_crop(rng))
    return pathlib.Path(root)


@contextlib.contextmanager
def backbone_weights(model_name):
    """Uses the real pretrained file when the user's hub cache has it; random weights otherwise."""
    import torch
    from efficientnet_pytorch import EfficientNet
    from efficientnet_pytorch.utils import url_map

    file_name = url_map[model_name].rsplit("/", 1)[1]
    if os.path.exists(os.path.join(torch.hub.get_dir(), "checkpoints", file_name)):
        yield
        return
    print(f"   warning: no pretrained {model_name} weights in the torch hub cache; training with random "
          "weights (the statistics are only a demonstration)", flush=True)
    old_home = os.environ.get("TORCH_HOME")
    with tempfile.TemporaryDirectory(prefix="korvane-torch-home-") as home:
        checkpoints = pathlib.Path(home, "hub", "checkpoints")
        checkpoints.mkdir(parents=True)
        torch.manual_seed(0)
        torch.save(EfficientNet.from_name(model_name).state_dict(), checkpoints / file_name)
        os.environ["TORCH_HOME"] = home
        try:
            yield
        finally:
            if old_home is None:
                os.environ.pop("TORCH_HOME", None)
            else:
                os.environ["TORCH_HOME"] = old_home


def run(out_dir):
    from korvane.anomfit import train

    out_dir = pathlib.Path(out_dir)
    data_root = make_rfid_folder(out_dir / "rfid_data")
    # train reads the host's command line; the main job's own arguments are not training options.
    argv = sys.argv
    sys.argv = argv[:1]
    try:
        with backbone_weights(f"efficientnet-{ARCH}"):
            train(str(data_root), str(out_dir), batch_size=8, resize=128, arch=ARCH)
    finally:
        sys.argv = argv
    stats = out_dir / f"model_pkl_efficientnet-{ARCH}" / "train_rfid.pkl"
    print(f"   statistics file: {stats}", flush=True)
    return [data_root / "rfid" / "train" / "good", stats]
