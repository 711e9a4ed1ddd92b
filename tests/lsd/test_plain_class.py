"""LineSegmentDetector is a plain class: it subclasses, copies and pickles as the same class
written in Python would, its attributes living in the instance dictionary."""

import copy
import pickle
import weakref

import numpy as np
import pytest

from korvane.image import LineSegmentDetector

from .conftest import filled_rectangle

ATTRIBUTES = ["lsdlib", "scale", "sigma_scale", "ang_th", "quant", "eps", "density_th", "n_bins", "max_grad"]


class PythonTwin:
    """A class written in Python holding the same attributes, for comparing behaviour."""

    def __init__(self, det):
        vars(self).update(vars(det))


def outcome(fn, *args):
    """The result of fn(*args), or the type and text of what it raised."""
    try:
        return "ok", fn(*args)
    except Exception as e:  # noqa: BLE001 - the outcome itself is compared
        return type(e), str(e)


@pytest.fixture
def det():
    return LineSegmentDetector(scale=1.0, n_bins=512)


def test_mro_module_and_instance_dictionary(det):
    assert LineSegmentDetector.__mro__ == (LineSegmentDetector, object)
    assert (LineSegmentDetector.__module__, LineSegmentDetector.__qualname__) == ("korvane.image",
                                                                                  "LineSegmentDetector")
    assert list(vars(det)) == ATTRIBUTES
    assert vars(det)["scale"] == 1.0 and vars(det)["n_bins"] == 512
    det.extra = "kept"  # any attribute may be added, as on a Python object
    assert vars(det)["extra"] == "kept"
    del det.extra
    assert weakref.ref(det)() is det


def test_methods_bind_as_functions_in_a_class_body(det):
    img = filled_rectangle()
    np.testing.assert_array_equal(LineSegmentDetector.__call__(det, img), det(img))
    # The call reads whatever the object holds, so it works on any object with the attributes.
    np.testing.assert_array_equal(LineSegmentDetector.__call__(PythonTwin(det), img), det(img))
    heat = LineSegmentDetector.visualize_line_segment(PythonTwin(det), img, det(img), "heatmap")
    np.testing.assert_array_equal(heat, det.visualize_line_segment(img, det(img), mode="heatmap"))


def test_subclass_overrides_and_extends():
    class Counting(LineSegmentDetector):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.calls = 0

        def __call__(self, img):
            self.calls += 1
            return super().__call__(img)

    sub = Counting(eps=1.0)
    assert Counting.__mro__ == (Counting, LineSegmentDetector, object)
    assert isinstance(sub, LineSegmentDetector)
    assert list(vars(sub)) == ATTRIBUTES + ["calls"]
    img = filled_rectangle()
    np.testing.assert_array_equal(sub(img), LineSegmentDetector(eps=1.0)(img))
    assert sub.calls == 1


def test_copy_shares_the_attributes_without_searching_again(det):
    dup = copy.copy(det)
    assert type(dup) is LineSegmentDetector and dup is not det
    assert vars(dup) == vars(det) and dup.lsdlib is det.lsdlib
    dup.eps = 1e9  # the copy's dictionary is its own
    assert det.eps == 0.0
    img = filled_rectangle()
    assert dup(img).shape == (0, 7) and det(img).shape == (4, 7)


@pytest.mark.parametrize("used", [False, True])
def test_pickling_and_deep_copies_fail_as_for_a_python_class(used):
    # The ctypes library handle decides, before and after its lsdGet has been looked up.
    det = LineSegmentDetector()
    if used:
        det(filled_rectangle())
    twin = PythonTwin(det)
    assert outcome(pickle.dumps, det)[0] != "ok"  # a library handle never pickles
    assert outcome(pickle.dumps, det) == outcome(pickle.dumps, twin)
    got, want = outcome(copy.deepcopy, det), outcome(copy.deepcopy, twin)
    assert got[0] == want[0]
    if got[0] == "ok":
        assert type(got[1]) is LineSegmentDetector and vars(got[1]).keys() == vars(det).keys()
    else:
        assert got[1] == want[1]


def test_pickles_by_reference_once_the_handle_is_gone(det):
    det.lsdlib = None
    back = pickle.loads(pickle.dumps(det))
    assert type(back) is LineSegmentDetector
    assert vars(back) == vars(det)
