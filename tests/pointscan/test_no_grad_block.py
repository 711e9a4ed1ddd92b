"""The detector runs inside `with torch.no_grad():`, with the whole protocol of a with statement."""

import types

import pytest

from reference.platform import require_torch_stack

require_torch_stack()

import torch  # noqa: E402

from reference.pointscan import photo, tag  # noqa: E402


class Manager:
    """Stands in for torch.no_grad(): logs __enter__ and __exit__, and may swallow the error."""

    swallow = False

    def __init__(self, log):
        self.log = log

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type, exc, tb))
        if exc is not None:
            assert isinstance(tb, types.TracebackType) and tb is exc.__traceback__
        return self.swallow


@pytest.fixture
def log(scan, monkeypatch):
    """The order of the block's events: the manager's, the detector's call and its crop()."""
    events = []
    monkeypatch.setattr(torch, "no_grad", lambda: Manager(events))
    detector = scan.model

    def call(img):
        events.append("model")
        results = detector(img)
        crop = results.crop
        return types.SimpleNamespace(crop=lambda **kw: (events.append("crop"), crop(**kw))[1])

    scan.model = call
    return events


def test_the_detector_and_its_crop_run_inside_the_block(scan, scene, log):
    scene.set(tag(100, 100, 200, 200))
    scan.load_obj_det_result(photo())
    assert log == ["enter", "model", "crop", ("exit", None, None, None)]
    assert scan.crop_xy_list == [[100, 200, 100, 200]] and len(scan.keypoint_list) == 4


@pytest.mark.parametrize("swallow, error, match", [
    (False, RuntimeError, "detector broke"),
    # A manager that swallows the error leaves `detections` unset, so the loop over it fails, after
    # the two lists are made anew, as in the Python formulation.
    (True, UnboundLocalError, "cannot access local variable 'detections' where it is not associated with a value"),
])
def test_the_detector_s_error_reaches_exit(scan, scene, log, monkeypatch, swallow, error, match):
    scene.set(tag(100, 100, 200, 200))
    scan.load_obj_det_result(photo())
    before = scan.crop_xy_list, scan.keypoint_list
    log.clear()
    monkeypatch.setattr(Manager, "swallow", swallow)
    scene.fail("detector broke")
    with pytest.raises(error, match=match) as raised:
        scan.load_obj_det_result(photo())
    assert log[:2] == ["enter", "model"] and len(log) == 3
    _, exc_type, exc, tb = log[2]
    assert exc_type is RuntimeError and str(exc) == "detector broke"
    assert isinstance(tb, types.TracebackType)
    if swallow:
        assert scan.crop_xy_list == [] and scan.keypoint_list == []
        assert scan.crop_xy_list is not before[0]
    else:
        assert raised.value is exc
        assert (scan.crop_xy_list, scan.keypoint_list) == before
        assert scan.crop_xy_list is before[0]
