"""The pipeline on the real YOLOv5 implementation (the registry package "yolov5"), loaded through the
model hub from its own source tree, with a small randomly initialised detector whose classes are
RFID and KP. Its detections are whatever random weights give; the test checks that the pipeline
consumes them as the detector reports them."""

import importlib
import importlib.util
import os
import socket
import sys
import warnings

import numpy as np
import pytest

from reference.platform import require_torch_stack
from reference.pointscan import YOLOV5N_LAYERS

require_torch_stack()

import torch  # noqa: E402

from korvane.pointscan import PointScan  # noqa: E402

pytestmark = pytest.mark.skipif(importlib.util.find_spec("yolov5") is None,
                                reason="the test extra requirements/models.txt is not installed")

# A YOLOv5 "n"-style network, thinned further so that it is small and quick on the host.
TINY_CFG = {"nc": 2, "depth_multiple": 0.33, "width_multiple": 0.125, **YOLOV5N_LAYERS}


@pytest.fixture
def offline(monkeypatch, tmp_path):
    """Nothing may reach the network: any connection attempt fails the test."""
    def refuse(self, address):
        raise AssertionError(f"network access attempted: {address!r}")

    monkeypatch.setattr(socket.socket, "connect", refuse)
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    monkeypatch.setenv("YOLOV5_CONFIG_DIR", str(tmp_path / "config"))
    (tmp_path / "config").mkdir()
    # The package's utilities import only `check_requirements` from the much larger ultralytics
    # package, which installs missing requirements at run time: a stand-in that checks nothing.
    from examples.detector import standins

    for name, module in standins()["ultralytics"].items():
        monkeypatch.setitem(sys.modules, name, module)
    # The package adds its own folder to the search path on import; keep that to this test.
    monkeypatch.setattr(sys, "path", list(sys.path))


@pytest.fixture
def few_threads():
    """A handful of intra-op threads: on a busy many-core host, one per core makes this small
    network's convolutions orders of magnitude slower."""
    before = torch.get_num_threads()
    torch.set_num_threads(min(before, 2))
    yield
    torch.set_num_threads(before)


@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::UserWarning", "ignore::DeprecationWarning")
def test_pipeline_consumes_real_yolov5_detections(tmp_path, monkeypatch, offline, few_threads):
    yolov5 = importlib.import_module("yolov5")
    from yolov5.models.yolo import DetectionModel

    torch.manual_seed(0)
    net = DetectionModel(TINY_CFG, ch=3, nc=2)
    net.names = {0: "RFID", 1: "KP"}
    # Raise the objectness bias so that random weights still report plenty of boxes of both classes.
    detect = net.model[-1]
    with torch.no_grad():
        for conv in detect.m:
            conv.bias.view(detect.na, -1)[:, 4] += 6.0
    weights = tmp_path / "tiny.pt"
    torch.save({"model": net, "epoch": -1}, weights)
    os.symlink(os.path.dirname(yolov5.__file__), tmp_path / "yolov5")
    monkeypatch.chdir(tmp_path)

    # The checkpoint holds the network itself; allow exactly its module classes to be unpickled.
    allowed = sorted({type(m) for m in net.modules()}, key=str)
    with torch.serialization.safe_globals(allowed):
        scan = PointScan(str(weights), device="cpu")
    assert type(scan.model).__name__ == "AutoShape" and scan.model.names == {0: "RFID", 1: "KP"}
    scan.model.conf = 0.3  # keeps about a thousand candidates for the suppression step: quick enough


    # Keep what the detector's results hand over, to compare with what the pipeline made of it.
    from yolov5.models.common import Detections

    handed = []
    real_crop = Detections.crop

    def crop(self, *args, **kwargs):
        handed.append((args, kwargs, real_crop(self, *args, **kwargs)))
        return handed[-1][2]

    monkeypatch.setattr(Detections, "crop", crop)
    img = np.random.default_rng(5).integers(0, 255, (640, 640), dtype=np.uint8)
    crops, corners, marks = scan(img)

    [(args, kwargs, records)] = handed
    assert args == () and kwargs == {"save": False}
    assert sorted(os.listdir(tmp_path)) == ["config", "tiny.pt", "yolov5"]  # crop(save=False) wrote nothing
    names = [r["label"].split(" ")[0] for r in records]
    assert names.count("RFID") == len(scan.crop_xy_list) > 0
    assert names.count("KP") == len(scan.keypoint_list) > 0
    boxes = [[int(v.item()) for v in r["box"]] for r in records if r["label"].startswith("RFID ")]
    assert scan.crop_xy_list == [[b[0], b[2], b[1], b[3]] for b in boxes]
    ordered = [rec for rec in scan.crop_kp_dict.values() if rec["kps"] is not None]
    assert len(crops) == len(corners) == len(marks) == len(ordered) > 0
    for crop, pts, rec in zip(crops, corners, ordered):
        assert crop.shape == (128, 128, 3) and crop.dtype == np.uint8
        assert pts is rec["kps_orig"] and pts.shape == (4, 2)
    assert marks == [0] * len(crops)
