"""mask_from_contours on masks that OpenCV's drawContours cannot draw into safely: an error, never a
crash. Each case runs in a child process, so that a regression fails the test, not pytest."""

import subprocess
import sys

import pytest

CASE = r"""
import numpy as np, cv2
from korvane.image import mask_from_contours
far = [np.array([[0, 0], [-2**31, 5], [3, -2**31], [2**31 - 1, 2**31 - 1]], np.int32)]
try:
    mask_from_contours(np.zeros(SHAPE, np.uint8), CONTOURS)
except cv2.error as e:
    print("cv2.error", "Bad number of channels" in str(e))
"""


@pytest.mark.parametrize("shape, contours", [
    ((16, 2, 1, 7), "far"),          # more than three axes: drawContours wrote out of bounds
    ((2, 2, 2, 2), "far"),
    ((3, 3, 3, 3, 3), "far"),
    ((16, 2, 0), "np.array(1 + 0j)"),  # no channels: drawContours read out of bounds (seen by ASan)
    ((2, 1, 0), "far"),
])
def test_masks_opencv_cannot_draw_into_fail_with_its_error(shape, contours):
    code = CASE.replace("SHAPE", repr(shape)).replace("CONTOURS", contours)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["cv2.error", "True"]
