"""Fixtures of the pointscan tests: a working directory holding the stand-in "yolov5" tree, the scene
file its scripted detector answers from, and scans loaded through it."""

import json
import pathlib
import shutil

import pytest

from korvane.pointscan import PointScan
from reference.platform import MISSING, NEEDS_TORCH

STANDIN_HUB = pathlib.Path(__file__).resolve().parents[2] / "examples" / "yolov5_standin"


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
    # A PointScan loads its detector through torch's model hub.
    if MISSING:
        pytest.skip(NEEDS_TORCH)

    def make(**kwargs):
        kwargs.setdefault("device", "cpu")
        return PointScan(str(scene.path), **kwargs)

    return make


@pytest.fixture
def scan(make_scan):
    return make_scan(anomaly_classes={"names": ["OK", "KT", "KTMD", "scratch", "dent"]})
