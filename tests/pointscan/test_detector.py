"""PointScan construction, the per-call attributes and the call pipeline."""

import collections

import cv2
import numpy as np
import pytest

from reference.platform import require_torch_stack

require_torch_stack()  # every test here loads a detector through torch's model hub

import torch  # noqa: E402

from korvane import image, pointscan  # noqa: E402
from korvane.pointscan import PointScan  # noqa: E402
from reference.pointscan import kp, photo, tag  # noqa: E402


def test_module_names_in_order():
    names = [n for n in vars(pointscan) if not n.startswith("_")]
    assert names == ["PointScan", "rotate_kps", "check_bbox_overlapping", "draw_bbox"]
    methods = [n for n in vars(PointScan) if n in {"__init__", "load_obj_det_result", "gen_crop_kp_dict",
                                                    "align_crop", "preprocess_image_for_det", "__call__"}]
    assert methods == ["__init__", "load_obj_det_result", "gen_crop_kp_dict", "align_crop",
                       "preprocess_image_for_det", "__call__"]


def test_pointscan_is_a_plain_class(scene):
    import inspect

    assert PointScan.__mro__ == (PointScan, object)
    assert str(inspect.signature(PointScan)) == "(model_path, anomaly_classes=None, device='cuda:0', img_size=640)"

    class Bare(PointScan):
        def __init__(self):  # need not call the base constructor
            self.img_size = 1

    assert vars(Bare()) == {"img_size": 1}
    scan = PointScan(str(scene.path), device="cpu")
    scan.__init__(str(scene.path), {"names": []}, "cpu", 320)  # runs again, as on any class
    assert scan.img_size == 320 and scan.anomaly_classes == {"names": []}


def test_construction_loads_through_the_hub(scene, monkeypatch):
    calls = []
    real_load = torch.hub.load

    def spy(*args, **kwargs):
        calls.append((args, list(kwargs.items())))
        return real_load(*args, **kwargs)

    monkeypatch.setattr(torch.hub, "load", spy)
    table = {"names": ["OK", "scratch"]}
    scan = PointScan(str(scene.path), table, "cpu", 512)
    assert calls == [(("yolov5", "custom"), [("path", str(scene.path)), ("force_reload", True), ("source", "local")])]
    assert list(vars(scan)) == ["anomaly_classes", "model", "clahe", "img_size"]
    assert scan.anomaly_classes is table
    assert type(scan.model).__name__ == "ScriptedDetector" and scan.model.device == torch.device("cpu")
    assert isinstance(scan.clahe, cv2.CLAHE)
    assert scan.clahe.getClipLimit() == 2.0 and scan.clahe.getTilesGridSize() == (8, 8)
    assert scan.img_size == 512
    with pytest.raises(AttributeError):
        scan.crop_kp_dict
    # Attributes are plain and assignable.
    scan.img_size = 7
    assert scan.img_size == 7


def test_arguments_bind_by_keyword_and_fail_like_python(scene):
    scan = PointScan(model_path=str(scene.path), device="cpu", anomaly_classes=None, img_size=640)
    assert scan.anomaly_classes is None
    img = np.zeros((640, 640), np.uint8)
    assert scan(img=img, label=None) == ([], [], [])
    for bad in [lambda: PointScan(), lambda: PointScan(str(scene.path), None, "cpu", 640, 1),
                lambda: scan(), lambda: scan(img, None, 3), lambda: scan.align_crop(img, [0, 1, 0, 1])]:
        with pytest.raises(TypeError):
            bad()


def test_load_failures_come_from_the_hub_and_torch(scene, hub_dir):
    with pytest.raises(FileNotFoundError):
        PointScan(str(hub_dir / "missing.json"), device="cpu")
    if not torch.cuda.is_available():
        with pytest.raises(Exception) as torch_error:
            torch.zeros(1).to("cuda:0")
        with pytest.raises(type(torch_error.value)):
            PointScan(str(scene.path))  # the default device is "cuda:0"
    (hub_dir / "yolov5" / "hubconf.py").unlink()
    with pytest.raises(FileNotFoundError):
        PointScan(str(scene.path), device="cpu")


def test_preprocess_equalises_and_checks_the_size(make_scan):
    scan = make_scan(img_size=512)
    img = np.random.default_rng(1).integers(0, 120, (640, 640), dtype=np.uint8)
    before = img.copy()
    out = scan.preprocess_image_for_det(image=img)
    np.testing.assert_array_equal(out, cv2.createCLAHE(clipLimit=2.0, tileGridSize=(8, 8)).apply(before))
    np.testing.assert_array_equal(img, before)
    with pytest.raises(AssertionError) as e:
        scan.preprocess_image_for_det(np.zeros((512, 512), np.uint8))
    assert str(e.value) == ""
    with pytest.raises(cv2.error):
        scan.preprocess_image_for_det(np.zeros((640, 640, 3), np.uint8))


def test_clahe_is_read_at_call_time(scan, scene):
    seen = []

    class Flat:
        def apply(self, image):
            seen.append(image.shape)
            return np.full_like(image, 9)

    scan.clahe = Flat()
    scene.set(tag(100, 100, 200, 200))
    crops, _, _ = scan(photo())
    assert seen == [(640, 640)] and len(crops) == 1
    assert (scan.model.calls[-1]["img"] == 9).all()


def test_call_runs_the_whole_pipeline(scan, scene):
    img = photo(3)
    before = img.copy()
    scene.set(tag(100, 120, 260, 300) + [kp(10, 10), {"label": "TEXT 0.4", "cls": 5, "box": [1, 2, 3, 4]}]
              + tag(400, 380, 520, 600))
    assert torch.is_grad_enabled()
    crops, corners, marks = scan(img)
    np.testing.assert_array_equal(img, before)
    assert torch.is_grad_enabled()
    call = scan.model.calls[-1]
    assert call["grad_enabled"] is False
    np.testing.assert_array_equal(call["img"], cv2.createCLAHE(clipLimit=2.0, tileGridSize=(8, 8)).apply(before))
    assert len(crops) == len(corners) == len(marks) == 2
    assert marks == [0, 0]
    expected = [np.array([[110., 130.], [250., 130.], [250., 290.], [110., 290.]]),
                np.array([[410., 390.], [510., 390.], [510., 590.], [410., 590.]])]
    for got, want, box in zip(corners, expected, scan.crop_xy_list):
        np.testing.assert_array_equal(got, want)
        assert got.dtype == np.float64
    for crop, rec in zip(crops, scan.crop_kp_dict.values()):
        xmin, xmax, ymin, ymax = rec["crop"]
        # Cut from the photograph as given, not from the equalised copy.
        np.testing.assert_array_equal(crop, image.align_img(before[ymin:ymax, xmin:xmax], rec["kps"]))
        assert crop.shape == (128, 128, 3) and crop.dtype == np.uint8
    assert [c is r["kps_orig"] for c, r in zip(corners, scan.crop_kp_dict.values())] == [True, True]


def test_second_call_keeps_nothing_of_the_first(scan, scene):
    img = photo()
    scene.set(tag(100, 100, 200, 200) + tag(300, 300, 400, 400))
    assert len(scan(img)[0]) == 2
    scene.set(tag(50, 50, 150, 150))
    crops, corners, marks = scan(img)
    assert len(crops) == 1 and list(scan.crop_kp_dict) == [0]
    assert scan.crop_xy_list == [[50, 150, 50, 150]] and len(scan.keypoint_list) == 4


@pytest.mark.parametrize("records", [[], "kps only", "three per box"])
def test_no_usable_crop_gives_three_empty_lists(scan, scene, records):
    if records == "kps only":
        records = [kp(10, 10), kp(20, 20), kp(30, 30), kp(40, 40)]
    elif records == "three per box":
        records = tag(100, 100, 200, 200)[:-1]
    scene.set(records)
    assert scan(photo()) == ([], [], [])
    assert isinstance(scan.crop_kp_dict, collections.defaultdict) and not scan.crop_kp_dict


def test_detector_failure_keeps_the_previous_lists(scan, scene):
    scene.set(tag(100, 100, 200, 200))
    scan(photo())
    boxes, kps = scan.crop_xy_list, scan.keypoint_list
    scene.fail("detector broke")
    with pytest.raises(RuntimeError, match="detector broke"):
        scan(photo())
    assert scan.crop_xy_list is boxes and scan.keypoint_list is kps
    assert torch.is_grad_enabled()


def test_methods_can_be_called_one_by_one(scan, scene):
    img = photo()
    scene.set(tag(100, 100, 200, 200))
    assert scan.load_obj_det_result(scan.preprocess_image_for_det(img)) is None
    assert scan.gen_crop_kp_dict() is None
    rec = scan.crop_kp_dict[0]
    crop = scan.align_crop(img, rec["crop"], rec["kps"])
    np.testing.assert_array_equal(crop, image.align_img(img[100:200, 100:200], rec["kps"]))
    # kps given as a plain list of pairs
    np.testing.assert_array_equal(scan.align_crop(img, rec["crop"], rec["kps"].tolist()), crop)


def test_a_subclass_overrides_a_step(make_scan, scene):
    class Tagged(PointScan):
        def align_crop(self, img, crop_kps, kps):
            return "crop %d" % crop_kps[0]

    scan = Tagged(str(scene.path), device="cpu")
    scene.set(tag(100, 100, 200, 200))
    assert scan(photo())[0] == ["crop 100"]


def test_size_check_is_an_assertion_skipped_under_O(scene):
    import subprocess
    import sys

    code = ("import numpy as np\n"
            "from korvane.pointscan import PointScan\n"
            f"scan = PointScan({str(scene.path)!r}, device='cpu')\n"
            "print(scan.preprocess_image_for_det(np.zeros((512, 512), np.uint8)).shape)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "(512, 512)"
