"""BlobDetector is a plain class, made the same way as LineSegmentDetector: it subclasses, copies
and pickles as the same class written in Python would."""

import copy
import pickle

import cv2
import numpy as np
import pytest

from korvane import image as kimg


class PythonTwin:
    """A class written in Python holding the same attributes, for comparing behaviour."""

    def __init__(self, obj):
        vars(self).update(vars(obj))


def outcome(fn, *args):
    try:
        return "ok", fn(*args)
    except Exception as e:  # noqa: BLE001 - the outcome itself is compared
        return type(e), str(e)


def spot():
    img = np.full((120, 160), 255, np.uint8)
    cv2.circle(img, (60, 50), 12, 0, -1)
    return img


def keypoints(found):
    return [(kp.pt, kp.size) for kp in found]


@pytest.mark.parametrize("cls", [kimg.BlobDetector, kimg.LineSegmentDetector])
def test_classes_are_plain(cls):
    assert cls.__mro__ == (cls, object)
    assert (cls.__module__, cls.__qualname__) == ("korvane.image", cls.__name__)
    assert type(cls) is type


def test_subclass_and_method_binding():
    class Larger(kimg.BlobDetector):
        def __init__(self):
            super().__init__(min_circle_area=300, max_circle_area=5000)

        def __call__(self, image):
            return [kp for kp in super().__call__(image) if kp.size > 10]

    det = Larger()
    assert list(vars(det)) == ["detector"]
    assert keypoints(det(spot())) == keypoints(kimg.BlobDetector(300, 5000)(spot()))
    assert keypoints(kimg.BlobDetector.__call__(PythonTwin(det), spot())) == keypoints(det(spot()))


def test_copies_and_pickles_as_a_python_class():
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
