"""The image module's classes are plain classes (LineSegmentDetector, BlobDetector): attributes in
the instance dictionary, and subclassing, copying and pickling as the same class written in Python."""

import copy
import pickle
import weakref

import cv2
import numpy as np
import pytest

from korvane import image as kimg

LSD_ATTRIBUTES = ["lsdlib", "scale", "sigma_scale", "ang_th", "quant", "eps", "density_th", "n_bins", "max_grad"]


class PythonTwin:
    """A class written in Python holding the same attributes, for comparing behaviour."""

    def __init__(self, obj):
        vars(self).update(vars(obj))


def outcome(fn, *args):
    """The result of fn(*args), or the type and text of what it raised."""
    try:
        return "ok", fn(*args)
    except Exception as e:  # noqa: BLE001 - the outcome itself is compared
        return type(e), str(e)


def bright_box():
    img = np.full((60, 80), 40, np.uint8)
    cv2.rectangle(img, (15, 10), (60, 45), 210, -1)
    return img


def dark_spot():
    img = np.full((120, 160), 255, np.uint8)
    cv2.circle(img, (60, 50), 12, 0, -1)
    return img


def keypoints(found):
    return [(kp.pt, kp.size) for kp in found]


@pytest.mark.parametrize("cls", [kimg.LineSegmentDetector, kimg.BlobDetector])
def test_classes_are_plain(cls):
    assert cls.__mro__ == (cls, object)
    assert (cls.__module__, cls.__qualname__) == ("korvane.image", cls.__name__)
    assert type(cls) is type


class TestLineSegmentDetector:
    def test_attributes_live_in_the_instance_dictionary(self):
        det = kimg.LineSegmentDetector(scale=1.0, n_bins=512)
        assert list(vars(det)) == LSD_ATTRIBUTES
        assert vars(det)["scale"] == 1.0 and vars(det)["n_bins"] == 512
        det.extra = "kept"  # any attribute may be added, as on a Python object
        assert vars(det)["extra"] == "kept"
        assert weakref.ref(det)() is det

    def test_methods_bind_as_functions_in_a_class_body(self):
        det, img = kimg.LineSegmentDetector(), bright_box()
        found = det(img)
        assert len(found) > 0
        np.testing.assert_array_equal(kimg.LineSegmentDetector.__call__(det, img), found)
        # The call reads whatever the object holds, so any object with the attributes will do.
        np.testing.assert_array_equal(kimg.LineSegmentDetector.__call__(PythonTwin(det), img), found)
        heat = kimg.LineSegmentDetector.visualize_line_segment(PythonTwin(det), img, found, "heatmap")
        np.testing.assert_array_equal(heat, det.visualize_line_segment(img, found, mode="heatmap"))

    def test_subclass_overrides_and_extends(self):
        class Counting(kimg.LineSegmentDetector):
            def __init__(self, **kwargs):
                super().__init__(**kwargs)
                self.calls = 0

            def __call__(self, img):
                self.calls += 1
                return super().__call__(img)

        sub = Counting(eps=1.0)
        assert Counting.__mro__ == (Counting, kimg.LineSegmentDetector, object)
        assert list(vars(sub)) == LSD_ATTRIBUTES + ["calls"]
        np.testing.assert_array_equal(sub(bright_box()), kimg.LineSegmentDetector(eps=1.0)(bright_box()))
        assert sub.calls == 1

    def test_copy_shares_the_attributes_without_searching_again(self):
        det = kimg.LineSegmentDetector()
        dup = copy.copy(det)
        assert type(dup) is kimg.LineSegmentDetector and dup is not det
        assert vars(dup) == vars(det) and dup.lsdlib is det.lsdlib
        dup.eps = 1e9  # the copy's dictionary is its own
        assert det.eps == 0.0
        assert len(dup(bright_box())) == 0 and len(det(bright_box())) > 0

    @pytest.mark.parametrize("used", [False, True])
    def test_pickling_and_deep_copies_go_as_for_a_python_class(self, used):
        # The ctypes library handle decides, before and after its lsdGet has been looked up.
        det = kimg.LineSegmentDetector()
        if used:
            det(bright_box())
        twin = PythonTwin(det)
        assert outcome(pickle.dumps, det)[0] != "ok"  # a library handle never pickles
        assert outcome(pickle.dumps, det) == outcome(pickle.dumps, twin)
        got, want = outcome(copy.deepcopy, det), outcome(copy.deepcopy, twin)
        assert got[0] == want[0]
        if got[0] == "ok":
            assert type(got[1]) is kimg.LineSegmentDetector and vars(got[1]).keys() == vars(det).keys()
        else:
            assert got[1] == want[1]

    def test_pickles_by_reference_once_the_handle_is_gone(self):
        det = kimg.LineSegmentDetector(quant=1.5)
        det.lsdlib = None
        back = pickle.loads(pickle.dumps(det))
        assert type(back) is kimg.LineSegmentDetector and vars(back) == vars(det)


class TestBlobDetector:
    def test_subclass_and_method_binding(self):
        class Larger(kimg.BlobDetector):
            def __init__(self):
                super().__init__(min_circle_area=300, max_circle_area=5000)

            def __call__(self, image):
                return [kp for kp in super().__call__(image) if kp.size > 10]

        det = Larger()
        assert list(vars(det)) == ["detector"]
        assert len(det(dark_spot())) == 1
        assert keypoints(det(dark_spot())) == keypoints(kimg.BlobDetector(300, 5000)(dark_spot()))
        assert keypoints(kimg.BlobDetector.__call__(PythonTwin(det), dark_spot())) == keypoints(det(dark_spot()))

    def test_copies_and_pickles_as_a_python_class(self):
        det = kimg.BlobDetector(100, 5000)
        twin = PythonTwin(det)
        dup = copy.copy(det)
        assert type(dup) is kimg.BlobDetector and dup.detector is det.detector
        for fn in (pickle.dumps, copy.deepcopy):  # the OpenCV detector decides
            assert outcome(fn, det)[0] != "ok"
            assert outcome(fn, det) == outcome(fn, twin)
        det.detector = None
        back = pickle.loads(pickle.dumps(det))
        assert type(back) is kimg.BlobDetector and vars(back) == {"detector": None}
