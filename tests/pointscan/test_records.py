"""Detection records into crop boxes and keypoints; crop records; corner ordering."""

import collections
import math

import numpy as np
import pytest
import sklearn.cluster

from korvane.pointscan import rotate_kps
from reference.pointscan import BaselinePointScan, kp, rfid
from reference.pointscan import rotate_kps as baseline_rotate_kps

# --- load_obj_det_result ---------------------------------------------------------------------


def test_detection_records_become_boxes_and_keypoints(scan, scene):
    scene.set([
        {"label": "KP 0.87", "cls": 1, "box": [10.9, 20.2, 30.7, 40.0]},
        {"label": "RFID 0.87", "cls": 0, "box": [10.9, 20.2, 30.7, 40.0]},
        {"label": "KP 0.5", "cls": 1, "box": [5.0, 5.0, 8.0, 6.0]},
        {"label": "kp 0.9", "cls": 1, "box": [1, 1, 3, 3]},
        {"label": "KPX 0.9", "cls": 1, "box": [1, 1, 3, 3]},
        {"label": "RFIDS 0.9", "cls": 0, "box": [1, 1, 3, 3]},
        {"label": "TEXT 0.9", "cls": 4, "box": [1, 1, 3, 3]},
        {"label": "RFID", "cls": 0, "box": [-3.7, 1, 3, 3]},  # no space: the whole label is the name
    ])
    assert scan.load_obj_det_result(np.zeros((640, 640), np.uint8)) is None
    assert scan.keypoint_list == [[1.0, 20.0, 30.0], [1.0, 6.5, 5.5]]
    assert scan.crop_xy_list == [[10, 30, 20, 40], [-3, 3, 1, 3]]
    assert all(type(v) is int for box in scan.crop_xy_list for v in box)
    assert all(type(v) is float for entry in scan.keypoint_list for v in entry)


@pytest.mark.parametrize("record, error, match", [
    ({"cls": 0, "box": [1, 1, 3, 3]}, KeyError, "label"),
    ({"label": "KP 0.1", "box": [1, 1, 3, 3]}, KeyError, "cls"),
    ({"label": "KP 0.1", "cls": 0}, KeyError, "box"),
    ({"label": "TEXT 0.1", "cls": 0}, KeyError, "box"),  # read for every class
    ({"label": "KP 0.1", "cls": 0, "box": [1, 1, 3, 3, 5]}, ValueError, r"too many values to unpack \(expected 4\)"),
    ({"label": "KP 0.1", "cls": 0, "box": [1, 1, 3]}, ValueError, r"not enough values to unpack \(expected 4, got 3\)"),
    ({"label": "KP 0.1", "cls": 0, "box": [1, 1, 3, float("nan")]}, ValueError, "NaN"),
])
def test_bad_records_fail_after_the_good_ones(scan, scene, record, error, match):
    scene.set([kp(50, 50), rfid(0, 0, 100, 100), record, kp(60, 60)])
    with pytest.raises(error, match=match):
        scan.load_obj_det_result(np.zeros((640, 640), np.uint8))
    assert scan.keypoint_list == [[1.0, 50.0, 50.0]] and scan.crop_xy_list == [[0, 100, 0, 100]]


# --- gen_crop_kp_dict ------------------------------------------------------------------------


def gen(scan, boxes, points):
    scan.crop_xy_list = boxes
    scan.keypoint_list = [[1.0, float(x), float(y)] for x, y in points]  # as the detector step makes them
    assert scan.gen_crop_kp_dict() is None
    return scan.crop_kp_dict


def test_records_keep_the_box_object_the_key_order_and_the_first_keypoint_order(scan):
    boxes = [[0, 50, 0, 50], [100, 200, 100, 200], [300, 400, 300, 400], [0, 30, 0, 30]]
    points = [(310, 310), (390, 310), (390, 390), (310, 390),       # box 2 first
              (110, 110), (190, 110), (190, 190), (110, 190)]       # then box 1; 0 and 3 get none
    d = gen(scan, boxes, points)
    assert type(d) is collections.defaultdict and d.default_factory is dict
    assert list(d) == [2, 1]
    for cid, rec in d.items():
        assert type(rec) is dict and list(rec) == ["crop", "kps", "kps_orig", "is_anomaly"]
        assert rec["crop"] is boxes[cid]
        assert rec["is_anomaly"] == 0 and type(rec["is_anomaly"]) is int
        assert rec["kps"].dtype == rec["kps_orig"].dtype == np.float64
        np.testing.assert_array_equal(rec["kps"], rec["kps_orig"] - [boxes[cid][0], boxes[cid][2]])
    np.testing.assert_array_equal(d[2]["kps_orig"], [[310, 310], [390, 310], [390, 390], [310, 390]])
    assert d[77] == {}  # a default mapping of dictionaries


def test_inside_is_strict_and_overlapping_boxes_share_keypoints(scan):
    boxes = [[100, 200, 100, 200], [150, 250, 100, 200]]
    points = [(160, 110), (190, 110), (190, 190), (160, 190),  # inside both boxes
              (100, 150), (250, 150), (175, 100), (175.0, 200)]  # on edges: in neither box
    d = gen(scan, boxes, points)
    assert list(d) == [0, 1]
    for rec in d.values():
        np.testing.assert_array_equal(rec["kps_orig"], [[160, 110], [190, 110], [190, 190], [160, 190]])


def test_crops_with_three_points_are_dropped_and_first_keypoint_ties_go_by_crop_id(scan):
    boxes = [[0, 100, 0, 100], [0, 100, 0, 100], [0, 100, 0, 100]]
    d = gen(scan, boxes, [(10, 10), (90, 10), (90, 90)])
    assert dict(d) == {}
    d = gen(scan, boxes, [(10, 10), (90, 10), (90, 90), (10, 90)])
    assert list(d) == [0, 1, 2]


def test_more_than_four_points_are_clustered_with_default_kmeans(scan, monkeypatch):
    made = []

    real = sklearn.cluster.KMeans

    class Spy:
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            self.km = real(*args, **kwargs)

        def fit(self, X):
            made.append(("fit", type(X), [list(p) for p in X]))
            self.cluster_centers_ = self.km.fit(X).cluster_centers_
            return self

    monkeypatch.setattr(sklearn.cluster, "KMeans", Spy)
    box = [100, 300, 200, 400]
    # Two near-duplicate pairs: four clear clusters whatever the initialisation.
    points = [(110, 210), (111, 211), (290, 210), (290, 390), (110, 390), (111, 389)]
    d = gen(scan, [box], points)
    assert made[0] == ((), {"n_clusters": 4})
    assert made[1] == ("fit", list, [[x, y] for x, y in points])
    rec = d[0]
    np.testing.assert_allclose(rec["kps_orig"], [[110.5, 210.5], [290, 210], [290, 390], [110.5, 389.5]])
    np.testing.assert_allclose(rec["kps"], rec["kps_orig"] - [100, 200])
    assert list(rec) == ["crop", "kps", "kps_orig", "is_anomaly"]


def test_unorderable_corners_keep_none(scan):
    # A square turned by 45 degrees: top, right, bottom, left of its centre.
    d = gen(scan, [[0, 200, 0, 200]], [(100, 50), (150, 100), (100, 150), (50, 100)])
    assert d[0]["kps"] is None and d[0]["kps_orig"] is None and d[0]["is_anomaly"] == 0


def test_a_bad_keypoint_entry_leaves_the_records_so_far(scan):
    scan.crop_xy_list = [[0, 100, 0, 100]]
    scan.keypoint_list = [[1, 10.0, 10.0], [1, 90.0, 10.0], [1, 90.0]]
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        scan.gen_crop_kp_dict()
    assert dict(scan.crop_kp_dict) == {0: {"crop": [0, 100, 0, 100], "kps": [[10.0, 10.0], [90.0, 10.0]],
                                           "kps_orig": [[10.0, 10.0], [90.0, 10.0]]}}


def test_kmeans_errors_pass_through_with_the_state_reached(scan, monkeypatch):
    class Broken:
        def __init__(self, n_clusters):
            pass

        def fit(self, X):
            raise RuntimeError("no clusters today")

    monkeypatch.setattr(sklearn.cluster, "KMeans", Broken)
    pts = [(10, 10), (20, 10), (90, 10), (90, 90), (10, 90)]
    with pytest.raises(RuntimeError, match="no clusters today"):
        gen(scan, [[0, 100, 0, 100]], pts)
    assert dict(scan.crop_kp_dict) == {0: {"crop": [0, 100, 0, 100], "kps": [],
                                           "kps_orig": [[float(x), float(y)] for x, y in pts]}}


def test_numpy_and_integer_coordinates_follow_python_arithmetic(scan):
    boxes = [[np.int64(0), 100, 0, 100], [200, 300, 200, 300]]
    scan.crop_xy_list = boxes
    scan.keypoint_list = [[1, np.float32(10.5), 10], [1, 90, 10], [1, 90, 90], [1, 10, 90],
                          [1, 210, 210], [1, 290, 210], [1, 290, 290], [1, 210, 290]]
    scan.gen_crop_kp_dict()
    want = BaselinePointScan.gen_crop_kp_dict
    ref = type("Ref", (), {})()
    ref.crop_xy_list, ref.keypoint_list = scan.crop_xy_list, scan.keypoint_list
    want(ref)
    for cid in (0, 1):
        for key in ("kps", "kps_orig"):
            got, exp = scan.crop_kp_dict[cid][key], ref.crop_kp_dict[cid][key]
            assert got.dtype == exp.dtype
            np.testing.assert_array_equal(got, exp)
    assert scan.crop_kp_dict[1]["kps_orig"].dtype.kind == "i"  # Python ints stay integers


def random_scene(rng):
    """Boxes and keypoints on a coarse grid, so that shared edges, ties on the mean and points on
    box edges happen often."""
    boxes = []
    for _ in range(rng.integers(0, 6)):
        x, y = rng.integers(0, 12, 2) * 40
        w, h = rng.integers(1, 5, 2) * 40
        boxes.append([int(x), int(x + w), int(y), int(y + h)])
    points = [(float(rng.integers(0, 128) * 5) / (2 if rng.random() < 0.3 else 1), float(rng.integers(0, 128) * 5))
              for _ in range(rng.integers(0, 30))]
    for box in boxes[:3]:  # make complete tags likely
        points += [(box[0] + 5, box[2] + 5), (box[1] - 5, box[2] + 5), (box[1] - 5, box[3] - 5), (box[0] + 5, box[3] - 5)]
    order = rng.permutation(len(points))
    return boxes, [points[i] for i in order]


def test_matches_the_straightforward_version_on_random_scenes(scan, monkeypatch):
    ref = type("Ref", (), {})()
    rng = np.random.default_rng(2024)
    seen_none = seen_cluster = 0
    for _ in range(300):
        boxes, points = random_scene(rng)
        keypoints = [[1.0, x, y] for x, y in points]
        # Fewer than six points in every crop keeps KMeans out, so the results are deterministic.
        counts = [sum(b[0] < x < b[1] and b[2] < y < b[3] for x, y in points) for b in boxes]
        if any(c > 4 for c in counts):
            seen_cluster += 1
            continue
        scan.crop_xy_list, scan.keypoint_list = boxes, keypoints
        ref.crop_xy_list, ref.keypoint_list = boxes, keypoints
        scan.gen_crop_kp_dict()
        BaselinePointScan.gen_crop_kp_dict(ref)
        assert list(scan.crop_kp_dict) == list(ref.crop_kp_dict)
        for cid, want in ref.crop_kp_dict.items():
            got = scan.crop_kp_dict[cid]
            assert list(got) == list(want) and got["crop"] is want["crop"]
            for key in ("kps", "kps_orig"):
                if want[key] is None:
                    seen_none += 1
                    assert got[key] is None
                else:
                    assert got[key].dtype == want[key].dtype
                    np.testing.assert_array_equal(got[key], want[key])
    assert seen_none and seen_cluster  # the scenes do reach those paths


# --- rotate_kps --------------------------------------------------------------------------------

RECT = [(10, 20), (50, 20), (50, 40), (10, 40)]


@pytest.mark.parametrize("perm", [(0, 1, 2, 3), (2, 0, 3, 1), (3, 2, 1, 0), (1, 3, 0, 2)])
def test_rotate_kps_orders_an_upright_rectangle(perm):
    pts = [RECT[i] for i in perm]
    out = rotate_kps(pts)
    np.testing.assert_array_equal(out, RECT)
    assert out.dtype.kind == "i"
    out = rotate_kps(np.array(pts, np.float32))
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, RECT)


def turned_square(deg, r=50.0, c=(100.0, 100.0)):
    # Screen angles: 0 points right, and y grows downward.
    return [(c[0] + r * math.cos(math.radians(a + deg)), c[1] + r * math.sin(math.radians(a + deg)))
            for a in (270, 0, 90, 180)]


def test_rotate_kps_at_45_and_30_degrees():
    top, right, bottom, left = turned_square(0)
    assert rotate_kps([top, right, bottom, left]) is None
    pts = turned_square(30)
    out = rotate_kps(pts)
    assert out is not None
    cx, cy = np.mean(pts, axis=0)
    assert (out[0] < [cx, cy]).all() and out[1][0] >= cx > out[3][0] and out[2][1] >= cy


@pytest.mark.parametrize("pts, want", [
    ([(0, 0), (10, 0), (10, 10)], None),                                    # three points
    ([(0, 0), (10, 0), (10, 10), (0, 10), (5, 5)], [(0, 0), (10, 0), (5, 5), (0, 10)]),  # on the mean: bottom-right
    ([(0, 0), (10, 0), (10, 10), (0, 10), (1, 5)], [(0, 0), (10, 0), (10, 10), (1, 5)]),  # on mean y: bottom
    ([(5, 0), (10, 0), (10, 10), (0, 10), (0, 0)], [(0, 0), (10, 0), (10, 10), (0, 10)]),  # a later point replaces
    ([(0, 0), (4, 0), (4, 4), (0, 4), (2, 1)], [(0, 0), (2, 1), (4, 4), (0, 4)]),           # on mean x: right
])
def test_rotate_kps_slots(pts, want):
    out = rotate_kps(pts)
    if want is None:
        assert out is None
    else:
        np.testing.assert_array_equal(out, want)
        np.testing.assert_array_equal(out, baseline_rotate_kps(pts))


def test_rotate_kps_keeps_values_and_fails_like_numpy():
    pts = np.array([[0.1, 0.2], [9.7, 0.3], [9.9, 9.8], [0.4, 9.6]])
    out = rotate_kps(pts)
    assert out is not pts
    np.testing.assert_array_equal(out, pts)
    np.testing.assert_array_equal(rotate_kps(tuple(map(tuple, pts))), pts)
    with pytest.raises(ValueError, match="inhomogeneous"):
        rotate_kps([(0, 0), (1, 2, 3), (1, 1), (0, 1)])
    with pytest.raises(ValueError, match="too many values to unpack"):
        rotate_kps(np.zeros((4, 3)))
    with pytest.raises(np.exceptions.AxisError):
        rotate_kps(None)
    with pytest.raises(TypeError, match="cannot unpack non-iterable numpy.float64 object"):
        rotate_kps([1.0, 2.0, 3.0, 4.0])  # the mean of plain numbers is one NumPy scalar
