"""Writes the two ONNX files a board without torch needs, on a machine with torch.

    python scripts/export_board.py [--detector WEIGHTS] [--arch b0|b4] [--weights-folder DIR]
                                   [--out DIR] [--only detector|backbone]
    make export-board [EXPORT_ARGS="..."]

- ``<out>/<weights stem>.onnx``: the tag detector, from a YOLOv5 weight file (default
  examples/models/tag_detector.pt), through the YOLOv5 package's own ONNX export at opset 12 and
  640 x 640, with the class names and stride that export writes into the model's metadata.
  ``korvane.pointscan.PointScan(path, device="cpu")`` runs it through OpenCV's DNN module and gives
  the records the model hub gives for the weight file.
- ``<out>/efficientnet-<arch>-blocks.onnx``: the backbone's three feature blocks that training reads
  (b0: blocks 3, 5 and 11; b4: 3, 7 and 17), from the same weights training uses
  (examples/weights.py: the user's folder, the hub's ImageNet weights, or seeded random ones), at
  opset 13 for inputs of N x 3 x 128 x 128 (dynamic N). Its outputs are named "block<k>"; ask
  OpenCV for them in the network's order (block 3, 5, 11 for b0), as some of its versions return
  that order whatever order the names are asked in. The metadata holds the weights' description
  ("weights"), the variant ("arch"), the blocks ("blocks") and the input side ("input_size").

The default output folder is build/board. Needs the packages of requirements/models.txt and
requirements/export.txt (the ``onnx`` package, which torch's exporter writes through); neither is a
requirement of korvane at run time. torch's exporter runs in its TorchScript mode (``dynamo=False``):
its newer default needs onnxscript.
"""

import argparse
import contextlib
import functools
import pathlib
import shutil
import sys
import tempfile
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_DETECTOR = ROOT / "examples" / "models" / "tag_detector.pt"
DEFAULT_OUT = ROOT / "build" / "board"
DETECTOR_OPSET = 12
BACKBONE_OPSET = 13
DETECTOR_SIZE = 640
BACKBONE_SIZE = 128
# The blocks PaDiM training reads per backbone variant (korvane.anomfit.train's table).
BLOCKS = {"b0": (3, 5, 11), "b4": (3, 7, 17)}


def _examples():
    """The checkout's root on the search path, for the examples' helpers (detector.py, weights.py)."""
    if str(ROOT) not in sys.path:
        sys.path.insert(0, str(ROOT))


@contextlib.contextmanager
def _legacy_onnx_export():
    """torch.onnx.export in its TorchScript mode, also for callers (YOLOv5's export) that do not say
    so; the mode's deprecation notice is expected and silenced."""
    import torch

    export = torch.onnx.export
    torch.onnx.export = functools.partial(export, dynamo=False)
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="You are using the legacy TorchScript-based ONNX export",
                                    category=DeprecationWarning)
            warnings.filterwarnings("ignore", category=torch.jit.TracerWarning)
            yield
    finally:
        torch.onnx.export = export


def export_detector(weights=DEFAULT_DETECTOR, out=DEFAULT_OUT, imgsz=DETECTOR_SIZE, workdir=None):
    """Exports a YOLOv5 weight file to ``out/<stem>.onnx`` and returns that path.

    `workdir` is a context manager that makes the weight file loadable (YOLOv5's tree importable,
    its stand-ins, torch's allowed classes); by default examples/detector.py's ``yolov5_workdir``.
    """
    weights = pathlib.Path(weights).resolve()
    if not weights.is_file():
        raise FileNotFoundError(f"no detector weight file {weights}")
    out = pathlib.Path(out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    if workdir is None:
        _examples()
        from examples.detector import yolov5_workdir

        workdir = yolov5_workdir(weights)
    target = out / f"{weights.stem}.onnx"
    # The export writes beside its weights: give it a link in a folder of its own.
    with tempfile.TemporaryDirectory(prefix="korvane-export-") as tmp:
        link = pathlib.Path(tmp, weights.name)
        link.symlink_to(weights)
        with workdir, _legacy_onnx_export():
            from yolov5 import export

            export.run(weights=str(link), include=("onnx",), opset=DETECTOR_OPSET, imgsz=(imgsz, imgsz),
                       device="cpu")
        made = link.with_suffix(".onnx")
        if not made.is_file():
            raise RuntimeError(f"YOLOv5's export wrote no {made.name}; its log above says why")
        shutil.move(str(made), target)
    return target


def _block_wrapper(model, blocks):
    import torch

    class Blocks(torch.nn.Module):
        """The three feature blocks of the backbone as one network's outputs."""

        def __init__(self):
            super().__init__()
            self.model = model

        def forward(self, x):
            return tuple(self.model.extract_features(x, blocks))

    return Blocks().eval()


def export_backbone(arch="b0", out=DEFAULT_OUT, folder=None, size=BACKBONE_SIZE):
    """Exports the feature blocks of efficientnet-<arch> to ``out/efficientnet-<arch>-blocks.onnx``
    with the weights examples/weights.py picks; returns (path, the weights' description)."""
    import onnx
    import torch

    from korvane.anomfit import EfficientNetModified

    if arch not in BLOCKS:
        raise ValueError(f"unknown backbone variant {arch!r}; known: {', '.join(BLOCKS)}")
    _examples()
    from examples.weights import backbone_weights

    name = f"efficientnet-{arch}"
    blocks = BLOCKS[arch]
    with backbone_weights(name, folder=folder) as text:
        model = EfficientNetModified.from_pretrained(name).eval()
    # Its memory-efficient swish is a custom autograd function, which the exporter cannot trace.
    model.set_swish(memory_efficient=False)
    out = pathlib.Path(out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    target = out / f"{name}-blocks.onnx"
    outputs = [f"block{b}" for b in blocks]
    dynamic = {name_: {0: "batch"} for name_ in ["images", *outputs]}
    with torch.no_grad(), _legacy_onnx_export():
        torch.onnx.export(_block_wrapper(model, blocks), torch.zeros(1, 3, size, size), str(target),
                          opset_version=BACKBONE_OPSET, input_names=["images"], output_names=outputs,
                          dynamic_axes=dynamic, do_constant_folding=True)
    proto = onnx.load(str(target))
    onnx.checker.check_model(proto)
    for key, value in {"weights": text, "arch": arch, "blocks": str(list(blocks)), "input_size": str(size)}.items():
        entry = proto.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.save(proto, str(target))
    return target, text


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write the ONNX files a board needs (detector and backbone blocks).")
    parser.add_argument("--detector", default=str(DEFAULT_DETECTOR), help="YOLOv5 weight file (.pt)")
    parser.add_argument("--arch", default="b0", choices=sorted(BLOCKS), help="backbone variant")
    parser.add_argument("--weights-folder", help="a folder of own backbone weight files (examples/weights.py)")
    parser.add_argument("--out", default=str(DEFAULT_OUT), help="output folder (default build/board)")
    parser.add_argument("--only", choices=("detector", "backbone"), help="write only one of the two files")
    args = parser.parse_args(argv)
    if args.only != "backbone":
        path = export_detector(args.detector, args.out)
        print(f"detector: {path}")
    if args.only != "detector":
        path, text = export_backbone(args.arch, args.out, args.weights_folder)
        print(f"backbone: {path} ({text})")


if __name__ == "__main__":
    main()
