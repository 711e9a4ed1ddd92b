"""Fixtures of the anomfit tests: a small MVTec-style tree of class "rfid" and random b0 weights
placed where efficientnet_pytorch's own loader looks for its pretrained file, so that nothing is
downloaded and the real from_pretrained runs."""

import os

import pytest

from reference.platform import require_torch_stack

require_torch_stack()  # every test of the folder trains, extracts or fits with torch

import torch  # noqa: E402

from reference.anomfit import make_tree, place_random_weights  # noqa: E402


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


@pytest.fixture(scope="session")
def rfid_root(tmp_path_factory):
    return make_tree(tmp_path_factory.mktemp("mvtec"))


@pytest.fixture(scope="session", autouse=True)
def few_torch_threads():
    # Tiny convolutions: a few threads run them as fast as all, and far faster on a busy machine.
    before = torch.get_num_threads()
    torch.set_num_threads(min(4, before))
    yield
    torch.set_num_threads(before)
