"""Makes the tiny board fixture of tests/examples/test_score_crops_torch_free.py (see tiny_board.py):
tiny_blocks.onnx, tiny_stats.pkl and tiny_expected.json, beside this file.

Needs torch (x86 or any machine that has it); regenerate after changing tiny_board.py's network or
crops, or the torch mode of examples/score_crops.py:

    .venv/bin/python tests/examples/data/make_tiny_board.py

The expected measures are those of score_crops's torch mode with the tiny network in place of
efficientnet: the reference the torch-free mode is held to, also on boards that have no torch.
"""

import json
import pathlib
import pickle
import shutil
import sys
import tempfile
import warnings

import numpy as np
import torch

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[2] / "examples"))

import score_crops  # noqa: E402
import tiny_board  # noqa: E402

from korvane.anomfit import MVTecDataset  # noqa: E402

OPSET = 13
REGULARISATION = 0.01   # training's


def export(net, target):
    outputs = [f"block{k}" for k in tiny_board.BLOCKS]
    with torch.no_grad(), warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="You are using the legacy TorchScript-based ONNX export")
        torch.onnx.export(net, torch.zeros(1, 3, tiny_board.SIDE, tiny_board.SIDE), str(target), dynamo=False,
                          opset_version=OPSET, input_names=["images"], output_names=outputs,
                          dynamic_axes={name: {0: "batch"} for name in ["images", *outputs]},
                          do_constant_folding=True)


def fit_statistics(net, root, target):
    """The statistics training fits, on the tree's train/good crops: per position the mean and the
    inverse of the covariance plus 0.01 I, pickled as [mean P x C, cov_inv P x C x C] float32."""
    dataset = MVTecDataset(str(root), class_name=tiny_board.CLASS, is_train=True, resize=tiny_board.SIDE)
    images = torch.stack([dataset[i][0] for i in range(len(dataset))])
    emb = score_crops.embeddings(net, images, torch.tensor(tiny_board.BLOCKS)).numpy()
    n, c, h, w = emb.shape
    vectors = emb.reshape(n, c, h * w).astype(np.float64)
    mean = vectors.mean(axis=0).T
    cov_inv = np.stack([np.linalg.inv(np.cov(vectors[:, :, p], rowvar=False) + REGULARISATION * np.identity(c))
                        for p in range(h * w)])
    with open(target, "wb") as f:
        pickle.dump([mean.astype(np.float32), cov_inv.astype(np.float32)], f, protocol=pickle.HIGHEST_PROTOCOL)


def main():
    net = tiny_board.tiny_network()
    export(net, tiny_board.ONNX)
    with tempfile.TemporaryDirectory(prefix="tiny-board-") as work:
        work = pathlib.Path(work)
        root = tiny_board.make_tree(work / "data")
        fit_statistics(net, root, tiny_board.STATS)
        stats = shutil.copy(tiny_board.STATS, work / "stats.pkl")   # its memory-mappable copy goes beside it
        score_crops._torch_backbone = lambda arch: (net, torch.tensor(tiny_board.BLOCKS))
        result = score_crops.score(root, stats, work / "scores", batch=4)
    class_dir = root / tiny_board.CLASS
    expected = {
        "made_with": {"torch": torch.__version__, "numpy": np.__version__},
        "paths": [str(pathlib.Path(p).relative_to(class_dir)) for p in result.paths],
        "image_scores": [float(s) for s in result.image_scores],
        "val_scores": [float(s) for s in result.val_scores],
        "threshold": result.threshold,
        "verdicts": result.verdicts,
        "image_auc": result.image_auc,
        "image_auc_by_type": result.image_auc_by_type,
        "pixel_auc": result.pixel_auc,
        "aupro": result.aupro,
    }
    tiny_board.EXPECTED.write_text(json.dumps(expected, indent=1) + "\n")
    for path in (tiny_board.ONNX, tiny_board.STATS, tiny_board.EXPECTED):
        print(f"{path} ({path.stat().st_size} bytes)")
    for line in result.table():
        print(line)


if __name__ == "__main__":
    main()
