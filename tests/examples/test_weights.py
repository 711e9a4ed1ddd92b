"""The examples' backbone weights: timm's ImageNet EfficientNets converted to efficientnet_pytorch's
layout, and where backbone_weights finds the weights (own cache, own folder, model hub, random)."""

import os
import pathlib
import re
import sys

import numpy as np
import pytest

from reference.platform import require_torch_stack

require_torch_stack()

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import huggingface_hub  # noqa: E402
import requests  # noqa: E402
import timm  # noqa: E402
import torch  # noqa: E402
from efficientnet_pytorch import EfficientNet  # noqa: E402
from huggingface_hub.utils import RepositoryNotFoundError  # noqa: E402
from safetensors.torch import load_file, save_file  # noqa: E402

import weights  # noqa: E402

B0 = "efficientnet-b0"
B0_FILE = "efficientnet-b0-355c32eb.pth"
FAKE_REVISION = "0123456789abcdef0123456789abcdef01234567"


def timm_random(variant, seed=0):
    """timm's model with random weights and batch norms whose affine parameters and running
    statistics are far from the initial ones, so that a misplaced tensor or epsilon shows."""
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        model = timm.create_model(f"efficientnet_{variant}", pretrained=False)
        norms = [m for m in model.modules() if isinstance(m, torch.nn.BatchNorm2d)]
        for m in norms:
            m.weight.data.uniform_(0.5, 1.5)
            m.bias.data.normal_(0.0, 0.2)
            m.reset_running_stats()
            m.momentum = None  # a plain average over the calibration batches
        model.train()
        with torch.no_grad():
            for _ in range(2):
                model(torch.randn(4, 3, 64, 64))
    return model.eval()


def seeded_state(model_name, seed):
    """efficientnet_pytorch's randomly initialised weights for a seed, the caller's generator kept."""
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        return EfficientNet.from_name(model_name).state_dict()


def ep_symmetric(model_name, state, dtype=torch.float32):
    """efficientnet_pytorch's model with symmetric padding (timm's), loaded strictly."""
    model = EfficientNet.from_name(model_name, image_size=225).to(dtype)
    model.load_state_dict(state, strict=True)
    return model.eval()


# --- The conversion ------------------------------------------------------------------------------


@pytest.mark.parametrize("variant, n_tensors", [("b0", 360), ("b4", 706)])
def test_conversion_places_every_tensor_and_reproduces_timm(variant, n_tensors):
    # In double precision: a deep network with random weights magnifies float32 rounding (b4's
    # own float32 and float64 outputs differ by a few tenths of a percent).
    timm_model = timm_random(variant).double()
    converted = weights.convert_timm_state_dict(timm_model.state_dict(), f"efficientnet-{variant}")
    assert len(converted) == n_tensors
    ep_model = ep_symmetric(f"efficientnet-{variant}", converted, torch.float64)

    x = torch.randn(2, 3, 64, 64, generator=torch.Generator().manual_seed(1), dtype=torch.float64)
    with torch.no_grad():
        expected, got = timm_model(x), ep_model(x)
    # Without the epsilon fold, or with blocks out of order, this is off by far more.
    torch.testing.assert_close(got, expected, rtol=1e-9, atol=1e-9 * expected.abs().max().item())


def _drop(key):
    return lambda state: state.pop(key)


def _add(key, shape):
    return lambda state: state.__setitem__(key, torch.zeros(shape))


@pytest.mark.parametrize("change, message", [
    (_drop("blocks.1.0.conv_pwl.weight"),
     "missing tensors: _blocks.1._project_conv.weight; unexpected tensors: none"),
    (_drop("bn2.running_var"), "missing tensors: _bn1.running_var;"),
    (_add("blocks.0.0.conv_extra.weight", (1,)), "unexpected tensors: blocks.0.0.conv_extra.weight"),
    # b0's first stage has one block only: a second one has no place.
    (_add("blocks.0.1.conv_dw.weight", (32, 1, 3, 3)), "unexpected tensors: blocks.0.1.conv_dw.weight"),
    (_add("blocks.7.0.conv_pw.weight", (1,)), "unexpected tensors: blocks.7.0.conv_pw.weight"),
    (_add("head.fc.weight", (1,)), "unexpected tensors: head.fc.weight"),
    (_add("classifier.weight", (10, 1280)), "shape mismatch: _fc.weight (10, 1280) for (1000, 1280)"),
], ids=["missing", "missing-head-norm", "unexpected", "beyond-stage", "beyond-stages", "unknown",
        "shape"])
def test_conversion_refuses_a_state_dict_that_does_not_fit(change, message):
    state = timm_random("b0").state_dict()
    change(state)
    with pytest.raises(ValueError, match="timm weights do not fit efficientnet-b0") as caught:
        weights.convert_timm_state_dict(state, B0)
    assert message in str(caught.value)


# --- The real weights from the model hub (b0) ----------------------------------------------------


@pytest.fixture(scope="module")
def hub_b0():
    """The hub's b0 weight file; the hub tests skip only when it cannot be reached."""
    try:
        return huggingface_hub.hf_hub_download(weights.HUB_MODELS[B0], weights.HUB_FILE)
    except (requests.exceptions.RequestException, ConnectionError, TimeoutError) as exc:
        pytest.skip(f"the model hub cannot be reached: {type(exc).__name__}: {str(exc)[:200]}")


def imagenet_batch(photos, size=224):
    """scikit-image's bundled photographs, preprocessed the ImageNet way: bicubic resize of the short
    side to size / 0.875, centre crop, normalised by ImageNet's mean and deviation."""
    import skimage.data
    from PIL import Image

    batch = []
    for name in photos:
        im = Image.fromarray(getattr(skimage.data, name)()).convert("RGB")
        scale = round(size / 0.875) / min(im.size)
        im = im.resize((round(im.width * scale), round(im.height * scale)), Image.BICUBIC)
        left, top = (im.width - size) // 2, (im.height - size) // 2
        batch.append(np.asarray(im.crop((left, top, left + size, top + size)), np.float32) / 255)
    x = (np.stack(batch) - [0.485, 0.456, 0.406]) / [0.229, 0.224, 0.225]
    return torch.from_numpy(x.astype(np.float32)).permute(0, 3, 1, 2)


# Plausible ImageNet classes: cats, espresso/cup/mug, missile/projectile/space shuttle; any for the
# astronaut.
PHOTOS = {"chelsea": range(281, 286), "coffee": {504, 967, 968}, "rocket": {657, 744, 812},
          "astronaut": range(1000)}


def test_hub_weights_name_the_same_classes_as_timm(hub_b0):
    hub_state = load_file(hub_b0)
    timm_model = timm.create_model("efficientnet_b0", pretrained=False)
    timm_model.load_state_dict(hub_state)
    ep_model = ep_symmetric(B0, weights.convert_timm_state_dict(hub_state, B0))

    x = imagenet_batch(PHOTOS)
    with torch.no_grad():
        expected, got = timm_model.eval()(x).argmax(1).tolist(), ep_model(x).argmax(1).tolist()
    assert got == expected
    for photo, top1 in zip(PHOTOS, got):
        assert top1 in PHOTOS[photo], (photo, top1)


def test_backbone_weights_from_the_hub(hub_b0, user_torch_home, capsys):
    with weights.backbone_weights(B0) as text:
        loaded = EfficientNet.from_pretrained(B0).state_dict()
    assert re.fullmatch(r"timm/efficientnet_b0\.ra_in1k at revision [0-9a-f]{40}", text)
    assert backbone_lines(capsys) == [f"   backbone weights: {text}"]
    expected = weights.convert_timm_state_dict(load_file(hub_b0), B0)
    assert all(torch.equal(loaded[k], expected[k]) for k in expected)


# --- Where backbone_weights finds the weights ----------------------------------------------------


@pytest.fixture
def user_torch_home(tmp_path, monkeypatch):
    """The user's own torch home; nothing may be written there."""
    home = tmp_path / "user-torch"
    home.mkdir()
    monkeypatch.setenv("TORCH_HOME", str(home))
    before = sorted(home.rglob("*"))
    yield home
    assert os.environ["TORCH_HOME"] == str(home)
    assert sorted(home.rglob("*")) == before


def backbone_lines(capsys):
    return [line for line in capsys.readouterr().out.splitlines() if "backbone weights" in line]


def hub_not_called(*args, **kwargs):
    raise AssertionError(f"the model hub was asked for {args}")


@pytest.fixture
def fake_hub(tmp_path, monkeypatch):
    """The hub's download answered by a local file of timm's b0 with random weights, laid out as
    the hub's cache lays out a snapshot."""
    path = tmp_path / "hub" / "snapshots" / FAKE_REVISION / "model.safetensors"
    path.parent.mkdir(parents=True)
    state = timm_random("b0").state_dict()
    save_file(state, str(path))
    calls = []
    monkeypatch.setattr(huggingface_hub, "hf_hub_download",
                        lambda repo_id, filename: calls.append((repo_id, filename)) or str(path))
    return state, calls


def test_hub_weights_go_to_a_temporary_torch_home(user_torch_home, fake_hub, capsys):
    timm_state, calls = fake_hub
    with weights.backbone_weights(B0) as text:
        inside = pathlib.Path(os.environ["TORCH_HOME"])
        assert inside != user_torch_home
        loaded = EfficientNet.from_pretrained(B0).state_dict()
    assert calls == [("timm/efficientnet_b0.ra_in1k", "model.safetensors")]
    assert text == f"timm/efficientnet_b0.ra_in1k at revision {FAKE_REVISION}"
    assert backbone_lines(capsys) == [f"   backbone weights: {text}"]
    expected = weights.convert_timm_state_dict(timm_state, B0)
    assert all(torch.equal(loaded[k], expected[k]) for k in expected)
    assert not inside.exists()


def raises(exc):
    def download(*args, **kwargs):
        raise exc
    return download


@pytest.mark.parametrize("model_name, download, reason", [
    (B0, raises(requests.exceptions.ConnectionError("connection refused\nat the proxy")),
     "the model hub could not be reached for timm/efficientnet_b0.ra_in1k: ConnectionError: "
     "connection refused)"),
    (B0, raises(requests.exceptions.ReadTimeout("read timed out")), "ReadTimeout: read timed out)"),
    (B0, raises(RepositoryNotFoundError("404 Client Error: not found")),
     "RepositoryNotFoundError: 404 Client Error: not found)"),
    ("efficientnet-b1", hub_not_called, "(no ImageNet copy of efficientnet-b1 on the model hub)"),
    ("efficientnet-b7", hub_not_called, "(no ImageNet copy of efficientnet-b7 on the model hub)"),
], ids=["unreachable", "timeout", "not-served", "b1", "b7"])
def test_random_fallback_says_why_in_one_line(user_torch_home, monkeypatch, capsys, model_name,
                                              download, reason):
    monkeypatch.setattr(huggingface_hub, "hf_hub_download", download)
    rng_before = torch.random.get_rng_state()
    with weights.backbone_weights(model_name) as text:
        # Seeded, and the caller's generator is where it was.
        assert torch.equal(torch.random.get_rng_state(), rng_before)
        loaded = EfficientNet.from_pretrained(model_name).state_dict()
    assert text == "random: statistics are only a demonstration"
    (line,) = backbone_lines(capsys)
    assert line.startswith(f"   backbone weights: {text} (") and line.endswith(reason)
    assert torch.equal(loaded["_conv_stem.weight"], seeded_state(model_name, 0)["_conv_stem.weight"])


@pytest.fixture
def own_file(tmp_path):
    """A folder of own weights: b0's file with weights of its own seed."""
    folder = tmp_path / "own weights"
    folder.mkdir()
    state = seeded_state(B0, 7)
    torch.save(state, folder / B0_FILE)
    return folder, state


def test_a_folder_of_own_weights_is_used(user_torch_home, own_file, monkeypatch, capsys):
    folder, state = own_file
    monkeypatch.setattr(huggingface_hub, "hf_hub_download", hub_not_called)
    with weights.backbone_weights(B0, folder=folder) as text:
        loaded = EfficientNet.from_pretrained(B0).state_dict()
    assert str(folder) in text
    assert backbone_lines(capsys) == [f"   backbone weights: {text}"]
    assert all(torch.equal(loaded[k], state[k]) for k in state)
    assert (folder / B0_FILE).is_file()


def test_a_folder_without_the_file_is_an_error(user_torch_home, tmp_path, monkeypatch):
    monkeypatch.setattr(huggingface_hub, "hf_hub_download", hub_not_called)
    (tmp_path / "own").mkdir()
    (tmp_path / "own" / "efficientnet-b0.pth").touch()  # not the name efficientnet_pytorch reads
    with pytest.raises(FileNotFoundError, match=f"no {B0_FILE} in the weights folder {tmp_path / 'own'}"):
        with weights.backbone_weights(B0, folder=tmp_path / "own"):
            pass


def test_the_users_cached_file_is_used_unchanged(tmp_path, own_file, monkeypatch, capsys):
    """Even with a folder given: the user's hub cache already has efficientnet_pytorch's file."""
    folder, state = own_file
    home = tmp_path / "user-torch"
    (home / "hub" / "checkpoints").mkdir(parents=True)
    cached = home / "hub" / "checkpoints" / B0_FILE
    torch.save(seeded_state(B0, 8), cached)
    content = cached.read_bytes()
    monkeypatch.setenv("TORCH_HOME", str(home))
    monkeypatch.setattr(huggingface_hub, "hf_hub_download", hub_not_called)
    with weights.backbone_weights(B0, folder=folder) as text:
        assert os.environ["TORCH_HOME"] == str(home)
        loaded = EfficientNet.from_pretrained(B0).state_dict()
    assert str(cached) in text
    assert backbone_lines(capsys) == [f"   backbone weights: {text}"]
    assert not torch.equal(loaded["_fc.weight"], state["_fc.weight"])
    assert os.environ["TORCH_HOME"] == str(home)
    assert sorted(home.rglob("*")) == [home / "hub", home / "hub" / "checkpoints", cached]
    assert cached.read_bytes() == content


def test_command_line_names_the_weights(user_torch_home, monkeypatch, capsys):
    monkeypatch.setattr(huggingface_hub, "hf_hub_download", hub_not_called)
    weights.main(["b1"])
    assert backbone_lines(capsys) == ["   backbone weights: random: statistics are only a demonstration "
                                      "(no ImageNet copy of efficientnet-b1 on the model hub)"]
