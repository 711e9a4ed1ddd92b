"""Detections too large for the detector's limits are refused before any work, with a ValueError."""

import numpy as np
import pytest

from korvane.image import LineSegmentDetector

from reference.lsd import filled_rectangle, result_files


@pytest.mark.parametrize(
    "shape, scale",
    [((128, 128), 128.0),  # 2^28 analysed pixels: within the pixel limit, far beyond the memory limit
     ((16, 4096), 16.0),  # 256 x 65536 analysed pixels: 1.1 GiB of working memory
     ((1, 1), 2.0**31),  # an analysed row of 2^31 pixels
     ((2048, 8192), 1.0)],  # the input itself, at scale 1 (a stride-0 view: no large array here)
)
def test_a_detection_beyond_the_limits_is_refused(shape, scale, result_dir):
    img = np.broadcast_to(np.uint8(7), shape)
    det = LineSegmentDetector(scale)
    with pytest.raises(ValueError, match="lsdGet rejected the input: .* exceeds the detector's size limits"):
        det(img)
    assert result_files(result_dir) == []
    # The same detector goes on working on images within the limits.
    det.scale = 1.0
    assert det(filled_rectangle()).shape == (4, 7)
