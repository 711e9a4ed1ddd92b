"""The main job's synthetic photographs: each tag's box holds its own four corner markers and no
marker of another tag, so PointScan gives every tag its four markers as corners (never k-means
centres of five or more keypoints), shown with the classical detector of examples/yolov5_standin."""

import contextlib
import functools
import os
import pathlib
import shutil
import sys
import tempfile

import numpy as np
import pytest

from reference.platform import require_torch_stack

require_torch_stack()  # the main job's road, which sets the photographs' count, trains with torch

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import job_road  # noqa: E402
import tagscene  # noqa: E402

from korvane.pointscan import PointScan  # noqa: E402

# The photographs the main job makes.
MAIN_SEEDS = [1000 + i for i in range(job_road.N_PHOTOS)]
# The classical detector's tag box reaches 3 pixels beyond the card; one more for the card's
# blurred edge.
DETECTOR_SLACK = 4


@functools.cache
def scene(seed, **settings):
    return tagscene.make_scene(seed, **settings)


def strictly_inside(points, box):
    x0, y0, x1, y1 = box
    return (x0 < points[:, 0]) & (points[:, 0] < x1) & (y0 < points[:, 1]) & (points[:, 1] < y1)


@pytest.mark.parametrize("seeds, settings", [
    (MAIN_SEEDS, {}),
    (range(16), {"n_tags": 6, "max_turn": 45.0}),   # crowded and steeply turned
], ids=["main-job", "crowded"])
def test_no_tag_box_holds_a_marker_of_another_tag(seeds, settings):
    for seed in seeds:
        tags = scene(seed, **settings).tags
        for i, tag in enumerate(tags):
            low, high = tag.corners.min(axis=0), tag.corners.max(axis=0)
            box = (*(low - DETECTOR_SLACK), *(high + DETECTOR_SLACK))
            assert strictly_inside(tag.markers, box).all(), (seed, i)
            for j, other in enumerate(tags):
                if j != i:
                    assert not strictly_inside(other.markers, box).any(), (seed, i, j)


@contextlib.contextmanager
def detector_workdir():
    """A working directory holding the classical detector as "yolov5" and its settings file."""
    old = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="korvane-detector-") as work:
        shutil.copytree(EXAMPLES / "yolov5_standin", pathlib.Path(work, "yolov5"))
        pathlib.Path(work, "tag_detector.json").write_text('{"names": ["RFID", "KP"]}\n')
        os.chdir(work)
        try:
            yield pathlib.Path(work, "tag_detector.json")
        finally:
            os.chdir(old)


@pytest.fixture(scope="module")
def scan():
    with detector_workdir() as settings:
        return PointScan(str(settings), anomaly_classes=tagscene.CLASS_NAMES, device="cpu")


def test_pointscan_gives_every_tag_exactly_its_four_markers(scan):
    for seed in MAIN_SEEDS:
        photo = scene(seed)
        scan(photo.photo, label=photo.labels)
        found = np.array([[x, y] for _, x, y in scan.keypoint_list])
        assert len(scan.crop_xy_list) == len(photo.tags), seed
        for xmin, xmax, ymin, ymax in scan.crop_xy_list:
            held = found[strictly_inside(found, (xmin, ymin, xmax, ymax))]
            assert len(held) == 4, (seed, xmin, ymin)
        # Each record's ordered corners are one tag's markers (TL, TR, BR, BL); every tag has one.
        matched = []
        for record in scan.crop_kp_dict.values():
            k = min(range(len(photo.tags)),
                    key=lambda k: float(np.abs(photo.tags[k].markers - record["kps_orig"]).sum()))
            np.testing.assert_allclose(record["kps_orig"], photo.tags[k].markers, atol=1.5,
                                       err_msg=str(seed))
            matched.append(k)
        assert sorted(matched) == list(range(len(photo.tags))), seed
