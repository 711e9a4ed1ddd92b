"""Shared fixtures of the pointscan tests: a working directory holding the stand-in "yolov5" tree,
scenes written for its scripted detector, and small photographs."""

import json
import pathlib
import shutil

import numpy as np
import pytest

from korvane.pointscan import PointScan

STANDIN_HUB = pathlib.Path(__file__).resolve().parents[2] / "examples" / "yolov5_standin"


def rfid(x1, y1, x2, y2, conf=0.91):
    return {"label": f"RFID {conf}", "cls": 0, "box": [x1, y1, x2, y2], "conf": conf}


def kp(cx, cy, r=4, name="KP"):
    """A keypoint detection centred on (cx, cy): integer edges, so the centre comes back exactly."""
    return {"label": f"{name} 0.87", "cls": 1, "box": [cx - r, cy - r, cx + r, cy + r], "conf": 0.87}


def tag(x1, y1, x2, y2, inset=10):
    """A crop box with one keypoint near each of its corners."""
    return [rfid(x1, y1, x2, y2), kp(x1 + inset, y1 + inset), kp(x2 - inset, y1 + inset),
            kp(x2 - inset, y2 - inset), kp(x1 + inset, y2 - inset)]


def photo(seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(30, 220, (640, 640), dtype=np.uint8)


@pytest.fixture
def hub_dir(tmp_path, monkeypatch):
    """A temporary working directory with the stand-in detectors' source tree in "yolov5"."""
    shutil.copytree(STANDIN_HUB, tmp_path / "yolov5", ignore=shutil.ignore_patterns("__pycache__"))
    monkeypatch.chdir(tmp_path)
    return tmp_path


class Scene:
    """The file the scripted detector reads at each call; `set` replaces the records it answers."""

    def __init__(self, path):
        self.path = path
        self.set([])

    def set(self, records):
        self.path.write_text(json.dumps(records))

    def fail(self, message):
        self.path.write_text(json.dumps([{"raise": message}]))


@pytest.fixture
def scene(hub_dir):
    return Scene(hub_dir / "weights.json")


@pytest.fixture
def make_scan(scene):
    def make(**kwargs):
        kwargs.setdefault("device", "cpu")
        return PointScan(str(scene.path), **kwargs)

    return make


@pytest.fixture
def scan(make_scan):
    return make_scan(anomaly_classes={"names": ["OK", "KT", "KTMD", "scratch", "dent"]})


@pytest.fixture
def mk():
    """The scene builders above, for tests (conftest is not importable under importlib mode)."""
    import types

    return types.SimpleNamespace(rfid=rfid, kp=kp, tag=tag, photo=photo)
