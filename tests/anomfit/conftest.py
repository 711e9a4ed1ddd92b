"""Fixtures of the anomfit tests: a small MVTec-style tree of class "rfid" and random b0 weights
placed where efficientnet_pytorch's own loader looks for its pretrained file, so that nothing is
downloaded and the real from_pretrained runs."""

import os
import pathlib

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from PIL import Image


def weights_file_name(model_name):
    from efficientnet_pytorch.utils import url_map

    return url_map[model_name].rsplit("/", 1)[1]


def place_random_weights(torch_home, model_name, seed=0):
    """Saves a randomly initialised model's weights as the hub cache file of `model_name`."""
    from efficientnet_pytorch import EfficientNet

    checkpoints = pathlib.Path(torch_home, "hub", "checkpoints")
    checkpoints.mkdir(parents=True, exist_ok=True)
    target = checkpoints / weights_file_name(model_name)
    if not target.exists():
        state = torch.random.get_rng_state()
        torch.manual_seed(seed)
        net = EfficientNet.from_name(model_name)
        torch.random.set_rng_state(state)
        torch.save(net.state_dict(), target)
    return target


@pytest.fixture(scope="session")
def torch_home(tmp_path_factory):
    home = tmp_path_factory.mktemp("torch_home")
    place_random_weights(home, "efficientnet-b0")
    old = os.environ.get("TORCH_HOME")
    os.environ["TORCH_HOME"] = str(home)
    yield home
    if old is None:
        os.environ.pop("TORCH_HOME", None)
    else:
        os.environ["TORCH_HOME"] = old


@pytest.fixture(scope="session")
def b0(torch_home):
    from korvane.anomfit import EfficientNetModified

    return EfficientNetModified.from_pretrained("efficientnet-b0").eval()


def tag_crop(rng, size=40, mode="RGB"):
    """A small synthetic tag crop: a bright card with dark bars and a little noise."""
    img = np.full((size, size, 3), 200, np.uint8)
    for x in range(4, size - 4, 6):
        img[8:size - 8, x:x + 2 + int(rng.integers(0, 3))] = 40
    img = np.clip(img.astype(np.int16) + rng.integers(-20, 20, img.shape), 0, 255).astype(np.uint8)
    return Image.fromarray(img).convert(mode)


def make_tree(root, n_train=10, size=40, seed=0):
    """root/rfid/{train/good, test/good, test/scratch, ground_truth/scratch}."""
    rng = np.random.default_rng(seed)
    cls = pathlib.Path(root, "rfid")
    for sub in ("train/good", "test/good", "test/scratch", "ground_truth/scratch"):
        (cls / sub).mkdir(parents=True, exist_ok=True)
    for i in range(n_train):
        tag_crop(rng, size).save(cls / "train" / "good" / f"{i:03d}.png")
    for i in range(2):
        tag_crop(rng, size).save(cls / "test" / "good" / f"{i:03d}.png")
        tag_crop(rng, size).save(cls / "test" / "scratch" / f"{i:03d}.png")
        mask = np.zeros((size, size), np.uint8)
        mask[5:15, 5 + i:20] = 255
        Image.fromarray(mask).save(cls / "ground_truth" / "scratch" / f"{i:03d}_mask.png")
    return pathlib.Path(root)


@pytest.fixture(scope="session")
def rfid_root(tmp_path_factory):
    return make_tree(tmp_path_factory.mktemp("mvtec"))


@pytest.fixture
def make_rfid_tree():
    """make_tree(root, n_train=10, size=40, seed=0) for tests that need their own tree."""
    return make_tree


@pytest.fixture
def place_weights():
    """place_random_weights(torch_home, model_name) for tests that need another variant."""
    return place_random_weights


@pytest.fixture(scope="session", autouse=True)
def few_torch_threads():
    # Tiny convolutions: a few threads run them as fast as all, and far faster on a busy machine.
    before = torch.get_num_threads()
    torch.set_num_threads(min(4, before))
    yield
    torch.set_num_threads(before)


def reference_concat(x, y):
    """The unfold / fold formulation of the embedding join, step by step."""
    B, C1, H1, W1 = x.size()
    _, C2, H2, W2 = y.size()
    s = int(H1 / H2)
    x = F.unfold(x, kernel_size=s, dilation=1, stride=s).view(B, C1, -1, H2, W2)
    z = torch.zeros(B, C1 + C2, x.size(2), H2, W2)
    for i in range(x.size(2)):
        z[:, :, i, :, :] = torch.cat((x[:, :, i, :, :], y), 1)
    return F.fold(z.view(B, -1, H2 * W2), kernel_size=s, output_size=(H1, W1), stride=s)
