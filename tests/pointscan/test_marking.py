"""Anomaly marking from annotation lines, the overlap test and the annotation drawing."""

import os

import cv2
import numpy as np
import pytest

from korvane import pointscan
from korvane.pointscan import check_bbox_overlapping, draw_bbox
from reference.pointscan import BaselinePointScan, kp, photo, rfid, tag

NAMES = ["OK", "KT", "KTMD", "scratch", "dent", "ok"]


def box(x, y):
    return {"x": x, "y": y}


@pytest.mark.parametrize("x1, x2, want", [
    ((0, 10), (10, 20), False),        # touching ranges do not overlap
    ((0, 10), (9.5, 20), True),
    ((5, 5), (5, 5), False),           # zero width
    ((0, 10), (15, 5), False),         # inverted range used as it is
    ((0, 20), (15, 5), True),          # 20 - 15 > 0 and 5 - 0 > 0
    ((10, 0), (0, 10), False),
    ((np.float64(0), 10), (np.int64(9), 20), True),
])
def test_check_bbox_overlapping_x_axis(x1, x2, want):
    got = check_bbox_overlapping(box(x1, (0, 10)), box(x2, (5, 15)))
    assert bool(got) is want
    # Same answer on the y axis when x overlaps.
    assert bool(check_bbox_overlapping(box((0, 10), x1), box((5, 15), x2))) is want


def test_check_bbox_overlapping_tests_y_only_after_x():
    assert check_bbox_overlapping({"x": (0, 10)}, {"x": (20, 30)}) is False
    with pytest.raises(KeyError):
        check_bbox_overlapping({"x": (0, 10)}, {"x": (5, 30)})
    assert check_bbox_overlapping(box((0, 10), (0, 10)), box([5, 30], iter([9, 12]))) is True


@pytest.mark.parametrize("rng, message", [
    ((0, 10, 3), "isOverlapping1D() takes 4 positional arguments but 5 were given"),
    ((0,), "isOverlapping1D() missing 1 required positional argument: 'max2'"),
    ((), "isOverlapping1D() missing 2 required positional arguments: 'min2' and 'max2'"),
    (5, "Value after * must be an iterable, not int"),
    (np.float64(5), "Value after * must be an iterable, not numpy.float64"),  # the type's full name
])
def test_check_bbox_overlapping_argument_errors(rng, message):
    with pytest.raises(TypeError) as e:
        check_bbox_overlapping(box((0, 10), (0, 10)), box(rng, (0, 10)))
    assert message in str(e.value)
    assert not hasattr(pointscan, "isOverlapping1D")


# --- marking in the call -----------------------------------------------------------------------


def line(cls, cx, cy, w, h, width=640, height=640):
    """An annotation line for a pixel box given by its centre and size."""
    return f"{cls} {cx / width!r} {cy / height!r} {w / width!r} {h / height!r}"


@pytest.fixture
def two_tags(scan, scene):
    """Crop 0 spans corners 100..200 (tested as 110..190), crop 1 spans 400..500."""
    scene.set(tag(90, 90, 210, 210) + tag(390, 390, 510, 510))
    return scan


def marks(scan, label, img=None):
    return scan(np.zeros((640, 640), np.uint8) if img is None else img, label=label)[2]


@pytest.mark.parametrize("label, want", [
    (None, [0, 0]),
    ([], [0, 0]),
    (["3 0.5 0.5 0.1 0.1"], [0, 0]),                              # x and y (288, 352): between the tags
    (["3 0.125 0.234375 0.09375 0.09375"], [0, 0]),               # x (50, 110): touches 110, no mark
    (["3 0.1875 0.234375 0.09375 0.09375\n"], [1, 0]),            # x (90, 150); line break allowed
    (["4 0.5 0.5 1 1"], [1, 1]),                                  # one annotation marks both
    (["0 0.5 0.5 1 1", "1 0.5 0.5 1 1", "2 0.5 0.5 1 1"], [0, 0]),  # OK, KT, KTMD mark nothing
    (["5 0.5 0.5 1 1"], [1, 1]),                                  # "ok" is not "OK"
    (["3 0.2 0.2 0.05 0.05", "4 0.7 0.7 0.05 0.05", "4 0.2 0.2 0.01 0.01"], [1, 1]),
    (["0 0.5 0.5"], [0, 0]),                                      # a non-defect line needs no box
])
def test_marking(two_tags, label, want):
    two_tags.anomaly_classes = {"names": NAMES}
    assert marks(two_tags, label) == want
    assert [r["is_anomaly"] for r in two_tags.crop_kp_dict.values()] == want


def test_margin_uses_half_pixel_corners(scan, scene):
    scan.anomaly_classes = {"names": {3: "scratch"}}  # a mapping keyed by the class id works too
    # Keypoint centres at 99.5: the tested box starts at 109.5, so x (50, 110) now overlaps it.
    scene.set([rfid(80, 80, 220, 220), kp(99.5, 100, r=3.5), kp(200, 100), kp(200, 200), kp(100, 200)])
    assert marks(scan, ["3 0.125 0.234375 0.09375 0.09375"]) == [1]


def test_small_crops_invert_the_margin(scan, scene):
    scan.anomaly_classes = {"names": NAMES}
    # Corners span 100..115: the tested x range is (110, 105).
    scene.set([rfid(90, 90, 130, 130), kp(100, 100), kp(115, 100), kp(115, 115), kp(100, 115)])
    assert marks(scan, [line(3, 105.5, 105.5, 11, 11)]) == [1]  # (100, 111): 111 - 110 > 0, 105 - 100 > 0
    assert marks(scan, [line(3, 107.5, 107.5, 1, 1)]) == [0]    # (107, 108) lies inside the corners, yet
    assert marks(scan, [line(3, 100, 105.5, 10, 11)]) == [0]    # x (95, 105): 105 - 105 is not > 0


@pytest.mark.parametrize("label, error, match", [
    (["x 0.5 0.5 0.1 0.1"], ValueError, "invalid literal for int"),
    (["3 0.5 0.5 0.1 zero"], ValueError, "could not convert"),
    (["3 0.5  0.5 0.1 0.1"], ValueError, "could not convert"),   # two spaces make an empty field
    (["0 0.5 0.5 bad"], ValueError, "could not convert"),         # converted before the class test
    (["9 0.5 0.5 0.1 0.1"], IndexError, "out of range"),
    (["3 0.5 0.5 0.1"], IndexError, "out of range"),
])
def test_marking_errors_keep_earlier_marks(two_tags, label, error, match):
    two_tags.anomaly_classes = {"names": NAMES}
    with pytest.raises(error, match=match):
        marks(two_tags, ["4 0.7 0.7 0.05 0.05"] + label)
    assert [r["is_anomaly"] for r in two_tags.crop_kp_dict.values()] == [0, 1]


def test_missing_class_id_in_a_mapping_is_a_key_error(two_tags):
    two_tags.anomaly_classes = {"names": {3: "scratch"}}
    with pytest.raises(KeyError):
        marks(two_tags, ["4 0.5 0.5 0.1 0.1"])


def test_label_without_anomaly_classes_names_the_attribute(make_scan, scene):
    scan = make_scan()
    scene.set(tag(90, 90, 210, 210))
    assert marks(scan, []) == [0]  # no line, nothing to look up
    with pytest.raises(TypeError, match="annotation lines need anomaly_classes"):
        marks(scan, ["3 0.5 0.5 0.1 0.1"])


def test_unorderable_crop_is_left_out_of_marking_and_warping(scan, scene):
    scan.anomaly_classes = {"names": NAMES}
    # Crop 0 is a tag turned by 45 degrees: its corners cannot be ordered.
    diamond = [rfid(50, 50, 250, 250), kp(150, 80), kp(220, 150), kp(150, 220), kp(80, 150)]
    scene.set(diamond + tag(390, 390, 510, 510))
    img = np.zeros((640, 640), np.uint8)
    crops, corners, flags = scan(img, label=["4 0.5 0.5 1 1"])
    assert len(crops) == len(corners) == 1 and flags == [1]
    np.testing.assert_array_equal(corners[0], [[400, 400], [500, 400], [500, 500], [400, 500]])
    rec = scan.crop_kp_dict[0]
    assert rec["kps"] is None and rec["kps_orig"] is None and rec["is_anomaly"] == 0
    assert scan.align_crop(img, rec["crop"], rec["kps"]) is None
    crops, _, _ = scan(img)
    assert len(crops) == 1


# --- draw_bbox ---------------------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(100, 200), (100, 200, 3)])
def test_draw_bbox_draws_and_writes_a_png_named_by_the_clock(tmp_path, monkeypatch, shape):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("time.time", lambda: 1734567890.1234567)
    img = np.full(shape, 7, np.uint8)
    want = img.copy()
    cv2.rectangle(want, (50, 25), (150, 75), (255, 0, 0), thickness=2)
    assert draw_bbox(img, bbox=(0.5, 0.5, 0.5, 0.5)) is None
    np.testing.assert_array_equal(img, want)  # drawn into the caller's array
    name = repr(1734567890.1234567) + ".png"
    assert os.listdir(tmp_path) == [name]
    np.testing.assert_array_equal(cv2.imread(name, cv2.IMREAD_UNCHANGED), want)


def test_draw_bbox_truncates_and_lets_opencv_clip(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    img = np.zeros((10, 10), np.uint8)
    draw_bbox(img, [0.05, 0.95, 0.5, 0.5])  # x from -2 to 3 after truncation, y from 7 to 12
    want = np.zeros((10, 10), np.uint8)
    cv2.rectangle(want, (-2, 7), (3, 12), (255, 0, 0), thickness=2)
    np.testing.assert_array_equal(img, want)
    assert len(os.listdir(tmp_path)) == 1


def test_draw_bbox_reports_a_failed_write(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()  # the working directory no longer exists
    monkeypatch.setattr("time.time", lambda: 1.5)
    with pytest.raises(OSError, match=r"'1\.5\.png'"):
        draw_bbox(np.zeros((20, 20), np.uint8), (0.5, 0.5, 0.5, 0.5))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(cv2, "imwrite", lambda name, img: False)
    with pytest.raises(OSError, match="could not write"):
        draw_bbox(np.zeros((20, 20), np.uint8), (0.5, 0.5, 0.5, 0.5))
    assert os.listdir(tmp_path) == []


def test_whole_call_matches_the_straightforward_version(scan, scene):
    scan.anomaly_classes = {"names": NAMES}
    ref = BaselinePointScan(str(scene.path), anomaly_classes=scan.anomaly_classes, device="cpu")
    rng = np.random.default_rng(11)
    img = photo(4)
    marked = compared = 0
    for _ in range(25):
        records = []
        for _ in range(rng.integers(1, 5)):
            x, y = (int(v) for v in rng.integers(0, 10, 2) * 50)
            w, h = (int(v) for v in rng.integers(2, 5, 2) * 30)
            records += tag(x, y, x + w, y + h, inset=int(rng.integers(1, 12)))
        records += [kp(int(a), int(b)) for a, b in rng.integers(0, 640, (int(rng.integers(0, 6)), 2))]
        records = [records[i] for i in rng.permutation(len(records))]
        scene.set(records)
        label = [f"{rng.integers(0, len(NAMES))} {rng.random():.4f} {rng.random():.4f} {rng.random() / 4:.4f} "
                 f"{rng.random() / 4:.4f}" for _ in range(rng.integers(0, 4))]
        got = scan(img, label)
        # Crops with more than four keypoints go through k-means, whose centres are not reproducible.
        if any(sum(b[0] < x < b[1] and b[2] < y < b[3] for _, x, y in scan.keypoint_list) > 4
               for b in scan.crop_xy_list):
            continue
        want = ref(img, label)
        compared += 1
        assert got[2] == want[2]
        marked += sum(got[2])
        for a, b in zip(got[0], want[0]):
            np.testing.assert_array_equal(a, b)
        for a, b in zip(got[1], want[1]):
            np.testing.assert_array_equal(a, b)
        assert len(got[0]) == len(want[0])
    assert marked > 0 and compared > 10
