"""Backbone weights for the examples, without any download.

The backbone loads its pretrained weights from torch's hub cache as usual; when that file is not
there, randomly initialised weights are placed in a temporary TORCH_HOME instead, with a warning:
the statistics are then only a demonstration. The user's own cache is never written.
"""

import contextlib
import os
import pathlib
import tempfile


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
