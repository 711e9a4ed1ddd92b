"""The committed tag detector (examples/models/tag_detector.pt) run by PointScan through the real
YOLOv5 tree, as the main job runs it (examples/detector.py), on photographs the training never saw;
and the working directory that loads it: what it allows to be unpickled, what it restores."""

import importlib.util
import os
import pathlib
import socket
import sys

import numpy as np
import pytest

from reference.platform import require_torch_stack

require_torch_stack()

import torch  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import detector  # noqa: E402
import tagscene  # noqa: E402

from korvane.pointscan import PointScan  # noqa: E402

pytestmark = [
    pytest.mark.skipif(importlib.util.find_spec("yolov5") is None,
                       reason="the test extra requirements/models.txt is not installed"),
    # The package's own deprecation notices (pkg_resources, torch.cuda.amp) on import and call.
    pytest.mark.filterwarnings("ignore::UserWarning:yolov5", "ignore::FutureWarning:yolov5",
                               "ignore::DeprecationWarning"),
]

# Seeds the training (50000 on) and the main job (1000 on) never use. The main job's settings,
# and a few crowded photographs.
UNSEEN = [(seed, {}) for seed in range(52000, 52030)] + [(seed, {"n_tags": 6})
                                                          for seed in range(52100, 52105)]
MIN_RECALL = 0.98
MAX_CORNER_ERROR = 2.0   # pixels, each ordered corner from its tag's marker centre
MAX_FALSE_TAGS = 2       # crops matching no tag, over all the photographs


@pytest.fixture(scope="module")
def network_attempts():
    """Connection attempts, each refused; the tests check that there were none."""
    attempts = []
    connect = socket.socket.connect

    def refuse(self, address):
        if self.family == socket.AF_UNIX:
            return connect(self, address)
        attempts.append(address)
        raise ConnectionRefusedError(f"network access attempted: {address!r}")

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(socket.socket, "connect", refuse)
        yield attempts


@pytest.fixture(scope="module")
def few_threads():
    """A handful of intra-op threads: one per core on a busy many-core host is far slower."""
    before = torch.get_num_threads()
    torch.set_num_threads(min(before, 4))
    yield
    torch.set_num_threads(before)


@pytest.fixture(scope="module")
def scan(network_attempts, few_threads):
    with detector.yolov5_workdir():
        return PointScan(str(detector.DETECTOR_FILE), anomaly_classes=tagscene.CLASS_NAMES,
                         device="cpu")


def corner_error(corners, tag):
    """The largest distance of an ordered corner from its tag's marker centre."""
    return float(np.linalg.norm(np.asarray(corners, float) - tag.markers, axis=1).max())


def test_finds_every_tag_of_unseen_photographs_with_its_four_markers(scan, network_attempts):
    tags = found = false_tags = 0
    errors, misses = [], []
    for seed, settings in UNSEEN:
        scene = tagscene.make_scene(seed, **settings)
        crops, corners, marks = scan(scene.photo, label=scene.labels)
        assert len(crops) == len(corners) == len(marks)
        records = [r for r in scan.crop_kp_dict.values() if r["kps"] is not None]
        assert len(records) == len(corners)
        assert all(r["kps_orig"] is c for r, c in zip(records, corners))
        tags += len(scene.tags)
        taken = set()
        for k, tag in enumerate(scene.tags):
            # The tag's crop: the one whose ordered corners lie nearest its markers, in order.
            near = [(corner_error(c, tag), i) for i, c in enumerate(corners) if i not in taken]
            error, i = min(near, default=(np.inf, None))
            if error <= MAX_CORNER_ERROR:
                taken.add(i)
                found += 1
                errors.append(error)
            else:
                misses.append((seed, k, error))
        false_tags += len(corners) - len(taken)
    recall = found / tags
    print(f"\n{len(UNSEEN)} photographs: {found} of {tags} tags cropped (recall {recall:.3f}), "
          f"corner error mean {np.mean(errors):.2f} px, max {max(errors):.2f} px, "
          f"{false_tags} false tags")
    assert recall >= MIN_RECALL, misses
    assert false_tags <= MAX_FALSE_TAGS
    assert network_attempts == []


def test_workdir_restores_the_process_and_loads_again(network_attempts):
    cwd, path, modules = os.getcwd(), list(sys.path), set(sys.modules)
    config = os.environ.get("YOLOV5_CONFIG_DIR")
    # Twice: a second load in the same process must not meet what the first one left.
    for _ in range(2):
        with detector.yolov5_workdir() as work:
            assert pathlib.Path.cwd() == work
            assert (work / "yolov5").resolve() == detector.yolov5_tree()
            assert (pathlib.Path(os.environ["YOLOV5_CONFIG_DIR"]) / "Arial.ttf").is_file()
            scan = PointScan(str(detector.DETECTOR_FILE), device="cpu")
        assert os.getcwd() == cwd and sys.path == path
        assert os.environ.get("YOLOV5_CONFIG_DIR") == config
        assert not work.exists()
        # Nothing left under the tree's own top-level names, nor the stand-ins.
        left = {m.split(".")[0] for m in set(sys.modules) - modules}
        assert not left & {"models", "utils", "hubconf", "ultralytics", "roboflow"}
        assert scan.model.names == {0: "RFID", 1: "KP"}
    assert network_attempts == []


def test_committed_file_names_only_network_classes():
    with detector.yolov5_workdir(checkpoint=None):
        classes = detector.checkpoint_classes(detector.DETECTOR_FILE)
    assert all(issubclass(c, torch.nn.Module) for c in classes)
    assert {c.__module__.split(".")[0] for c in classes} == {"yolov5", "torch"}


@pytest.mark.parametrize("extra, refused", [
    (os.system, {"posix.system"}),                                # a callable from elsewhere
    ("autopad", {"yolov5.models.common.autopad"}),                # the package's, not a class
    ("Detections", {"yolov5.models.common.Detections"}),          # the package's, not a module
    (np.float64(1.0), {"numpy._core.multiarray.scalar", "numpy.dtype"}),  # data beyond tensors
], ids=["system", "package-function", "package-class", "numpy-scalar"])
def test_workdir_refuses_a_checkpoint_naming_anything_else(tmp_path, extra, refused):
    with detector.yolov5_workdir(checkpoint=None):
        from yolov5.models import common

        if isinstance(extra, str):
            extra = getattr(common, extra)
        weights = tmp_path / "odd.pt"
        torch.save({"model": torch.nn.Sequential(common.Conv(3, 4)), "extra": extra}, weights)
    cwd = os.getcwd()
    with pytest.raises(detector.UnsafeCheckpoint) as info:
        with detector.yolov5_workdir(checkpoint=weights):
            pass
    # Named, and alone: the network's own classes pass.
    assert set(str(info.value).split("refused: ")[1].split(", ")) == refused
    assert os.getcwd() == cwd
