"""Backbone weights for the examples: the user's own, the model hub's ImageNet weights, or random.

efficientnet_pytorch's `from_pretrained` reads its weight file from torch's hub cache
(`torch.hub.get_dir()/checkpoints/<file>`). `backbone_weights` makes sure that file is there, in
this order:

1. the user's hub cache already holds it: used unchanged;
2. a folder of the user's own weight files: linked into a temporary TORCH_HOME;
3. timm's ImageNet weights from the model hub (b0 and b4), read as safetensors data, converted to
   efficientnet_pytorch's layout and saved into a temporary TORCH_HOME;
4. otherwise seeded random weights: the statistics are then only a demonstration.

The user's own torch cache is never written, and TORCH_HOME is restored on exit.

Caveat on the converted weights: `from_pretrained` builds TF-style "same" padding, asymmetric at
stride 2, where timm pads symmetrically. With that default padding the converted b0 often names
another top-1 class than timm (on 5 of scikit-image's 13 bundled photographs, b4 on 1); built with
symmetric padding (`EfficientNet.from_name(name, image_size=225)`, any size one more than a
multiple of 32) it reproduces timm exactly. Training still calls `from_pretrained(name)`: the
features serve PaDiM well (the main job's table in the README).

Command line: `python examples/weights.py b0 [--folder DIR]` prints which weights would be used.
"""

import contextlib
import os
import pathlib
import re
import shutil
import tempfile

# ImageNet weights of the same architecture on the model hub. Other variants have no copy there.
HUB_MODELS = {
    "efficientnet-b0": "timm/efficientnet_b0.ra_in1k",
    "efficientnet-b4": "timm/efficientnet_b4.ra2_in1k",
}
HUB_FILE = "model.safetensors"
RANDOM = "random: statistics are only a demonstration"
# timm's batch norms use torch's default epsilon; efficientnet_pytorch's use the model's own (1e-3).
TIMM_BN_EPS = 1e-5

# The layers of one block in the order they run; pairing the two lists maps the names.
# Blocks without expansion (timm's depthwise-separable ones) lack the first convolution and norm.
_EP_EXPANDED = ["_expand_conv", "_bn0", "_depthwise_conv", "_bn1", "_se_reduce", "_se_expand",
                "_project_conv", "_bn2"]
_TIMM_INVERTED_RESIDUAL = ["conv_pw", "bn1", "conv_dw", "bn2", "se.conv_reduce", "se.conv_expand",
                           "conv_pwl", "bn3"]
_TIMM_DEPTHWISE_SEPARABLE = ["conv_dw", "bn1", "se.conv_reduce", "se.conv_expand", "conv_pw", "bn2"]
_BLOCK_LAYERS = {
    True: dict(zip(_TIMM_INVERTED_RESIDUAL, _EP_EXPANDED)),
    False: dict(zip(_TIMM_DEPTHWISE_SEPARABLE, _EP_EXPANDED[2:])),
}
_OUTER_LAYERS = {"conv_stem": "_conv_stem", "bn1": "_bn0", "conv_head": "_conv_head", "bn2": "_bn1",
                 "classifier": "_fc"}
_BLOCK_KEY = re.compile(r"blocks\.(\d+)\.(\d+)\.(.+)\.([^.]+)")


def weights_file_name(model_name):
    """The file name efficientnet_pytorch looks for in the hub cache, e.g. efficientnet-b0-355c32eb.pth."""
    from efficientnet_pytorch.utils import url_map

    if model_name not in url_map:
        raise ValueError(f"unknown backbone {model_name!r}; known: {', '.join(url_map)}")
    return url_map[model_name].rsplit("/", 1)[1]


def _listing(keys, limit=8):
    keys = list(keys)
    shown = ", ".join(keys[:limit])
    return shown + (f", ... ({len(keys)} in all)" if len(keys) > limit else "")


def convert_timm_state_dict(tensors, model_name):
    """timm's EfficientNet state dict (name -> tensor) in efficientnet_pytorch's layout and order.

    Refuses (ValueError) a dict with a missing or an unexpected tensor or a shape that does not fit.
    The batch-norm epsilon difference is folded into the running variances, which keeps eval-mode
    outputs exact (a folded variance may be slightly negative; eval mode only adds the epsilon back).
    """
    import torch
    from efficientnet_pytorch import EfficientNet
    from efficientnet_pytorch.utils import round_repeats

    model = EfficientNet.from_name(model_name)
    target = model.state_dict()
    # timm numbers blocks by stage and index, efficientnet_pytorch flat in the same order.
    repeats = [round_repeats(a.num_repeat, model._global_params) for a in model._blocks_args]
    starts = [sum(repeats[:s]) for s in range(len(repeats))]
    expanded = [block._block_args.expand_ratio != 1 for block in model._blocks]
    bn_eps = {name: m.eps for name, m in model.named_modules() if isinstance(m, torch.nn.BatchNorm2d)}

    def target_key(key):
        match = _BLOCK_KEY.fullmatch(key)
        if match:
            stage, index, layer, param = int(match[1]), int(match[2]), match[3], match[4]
            if stage >= len(repeats) or index >= repeats[stage]:
                return None
            n = starts[stage] + index
            layer = _BLOCK_LAYERS[expanded[n]].get(layer)
            return layer and f"_blocks.{n}.{layer}.{param}"
        layer, _, param = key.rpartition(".")
        layer = _OUTER_LAYERS.get(layer)
        return layer and f"{layer}.{param}"

    mapped, unexpected = {}, []
    for key, value in tensors.items():
        new = target_key(key)
        if new is None or new not in target or new in mapped:
            unexpected.append(key)
        else:
            mapped[new] = torch.as_tensor(value)
    missing = [k for k in target if k not in mapped]
    if missing or unexpected:
        raise ValueError(f"timm weights do not fit {model_name}: "
                         f"missing tensors: {_listing(missing) or 'none'}; "
                         f"unexpected tensors: {_listing(unexpected) or 'none'}")
    wrong = [f"{k} {tuple(mapped[k].shape)} for {tuple(v.shape)}" for k, v in target.items()
             if mapped[k].shape != v.shape]
    if wrong:
        raise ValueError(f"timm weights do not fit {model_name}: shape mismatch: {_listing(wrong)}")

    converted = {}
    for key in target:
        value = mapped[key]
        module, _, param = key.rpartition(".")
        if param == "running_var":
            value = value + (TIMM_BN_EPS - bn_eps[module])
        converted[key] = value
    return converted


@contextlib.contextmanager
def _torch_home():
    """A temporary TORCH_HOME with an empty hub/checkpoints folder, yielding that folder."""
    old_home = os.environ.get("TORCH_HOME")
    with tempfile.TemporaryDirectory(prefix="korvane-torch-home-") as home:
        checkpoints = pathlib.Path(home, "hub", "checkpoints")
        checkpoints.mkdir(parents=True)
        os.environ["TORCH_HOME"] = home
        try:
            yield checkpoints
        finally:
            if old_home is None:
                os.environ.pop("TORCH_HOME", None)
            else:
                os.environ["TORCH_HOME"] = old_home


def _first_line(exc):
    """The exception's first sentence, to keep the fallback's notice on one line."""
    lines = str(exc).strip().splitlines()
    if not lines:
        return type(exc).__name__
    return f"{type(exc).__name__}: {lines[0].split('. ')[0][:200]}"


def _hub_weights(model_name):
    """(file, text) of the hub's weights, or (None, reason) when there are none to be had."""
    import huggingface_hub
    import requests

    repo_id = HUB_MODELS.get(model_name)
    if repo_id is None:
        return None, f"no ImageNet copy of {model_name} on the model hub"
    try:
        path = huggingface_hub.hf_hub_download(repo_id, HUB_FILE)
    except (requests.exceptions.RequestException, ConnectionError, TimeoutError) as exc:
        return None, f"the model hub could not be reached for {repo_id}: {_first_line(exc)}"
    # The hub's cache keeps each download under snapshots/<commit hash>/.
    revision = pathlib.Path(path).parent.name
    return path, f"{repo_id} at revision {revision}"


@contextlib.contextmanager
def backbone_weights(model_name, folder=None):
    """Puts pretrained (or, failing that, random) weights where `from_pretrained(model_name)` reads
    them, for the duration of the block. Yields one text naming the weights and prints it."""
    import torch

    file_name = weights_file_name(model_name)
    cached = pathlib.Path(torch.hub.get_dir(), "checkpoints", file_name)

    def say(text):
        print(f"   backbone weights: {text}", flush=True)

    if cached.exists():
        text = f"own file {cached}"
        say(text)
        yield text
        return

    if folder is not None:
        source = pathlib.Path(folder, file_name).resolve()
        if not source.is_file():
            raise FileNotFoundError(f"no {file_name} in the weights folder {folder} (efficientnet_pytorch "
                                    f"reads {model_name} from a file of that name)")
        with _torch_home() as checkpoints:
            try:
                (checkpoints / file_name).symlink_to(source)
            except OSError:
                shutil.copyfile(source, checkpoints / file_name)
            text = f"own weights in {folder}"
            say(text)
            yield text
        return

    path, text = _hub_weights(model_name)
    with _torch_home() as checkpoints:
        if path is not None:
            from safetensors.torch import load_file

            torch.save(convert_timm_state_dict(load_file(path), model_name), checkpoints / file_name)
            say(text)
        else:
            from efficientnet_pytorch import EfficientNet

            # Seeded, without moving the caller's generator.
            with torch.random.fork_rng(devices=[]):
                torch.manual_seed(0)
                state = EfficientNet.from_name(model_name).state_dict()
            torch.save(state, checkpoints / file_name)
            say(f"{RANDOM} ({text})")
            text = RANDOM
        yield text


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(description="Which backbone weights the examples would use.")
    parser.add_argument("variant", help="b0 ... b7 or efficientnet-b0 ...")
    parser.add_argument("--folder", help="a folder of own weight files")
    args = parser.parse_args(argv)
    name = args.variant if args.variant.startswith("efficientnet-") else f"efficientnet-{args.variant}"
    with backbone_weights(name, args.folder):
        pass


if __name__ == "__main__":
    main()
