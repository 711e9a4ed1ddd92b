"""Agreement with OpenCV's line segment detector, used as an independent black-box peer.

OpenCV's standard refinement validates no segment by its NFA, so ours runs with the NFA threshold
off (eps = -inf) for a like-for-like comparison, and both run at scale 1: the two resample the
image differently before detection (see the per-image figures in the merge note), which moves the
region boundaries of textured photographs by more than the 2-pixel tolerance.
"""

import numpy as np
import pytest

from korvane.image import LineSegmentDetector
from reference.lsd import (PHOTOGRAPHS, filled_rectangle, long_segments, matched, matched_fraction, opencv_peer,
                           opencv_segments, shapes_image)

pytest.importorskip("skimage.data")

# Textured photographs (coins, text, moon, grass, gravel, cell, chelsea, coffee) agree less closely
# segment by segment (82 to 91 %); they count in the pooled agreement over all photographs.
CLOSE = ["camera", "brick", "page", "astronaut", "rocket", "motorcycle"]


def both(img, scale):
    return LineSegmentDetector(scale=scale, eps=-np.inf)(img), opencv_segments(opencv_peer(scale), img)


def agreement(img, scale):
    ours, theirs = both(img, scale)
    return matched_fraction(ours, theirs), matched_fraction(theirs, ours), len(long_segments(ours))


@pytest.mark.parametrize("name", sorted(CLOSE))
def test_photographs_agree_with_opencv(name):
    ours_in_theirs, theirs_in_ours, count = agreement(PHOTOGRAPHS[name](), 1.0)
    assert count >= 20
    assert ours_in_theirs >= 0.9 and theirs_in_ours >= 0.9, (ours_in_theirs, theirs_in_ours)


def test_all_photographs_agree_with_opencv_pooled():
    ours_hits, theirs_hits = [], []
    for make in PHOTOGRAPHS.values():
        ours, theirs = both(make(), 1.0)
        ours_hits.append(matched(ours, theirs))
        theirs_hits.append(matched(theirs, ours))
    assert np.concatenate(ours_hits).mean() >= 0.9
    assert np.concatenate(theirs_hits).mean() >= 0.9


@pytest.mark.parametrize("scale", [1.0, 0.8])
@pytest.mark.parametrize("make", [filled_rectangle, shapes_image, lambda: np.rot90(shapes_image()).copy()])
def test_synthetic_images_agree_with_opencv(make, scale):
    ours_in_theirs, theirs_in_ours, count = agreement(make(), scale)
    assert count >= 4
    assert ours_in_theirs >= 0.9 and theirs_in_ours >= 0.9, (ours_in_theirs, theirs_in_ours)


def test_validated_segments_are_found_by_opencv_too():
    """With the default NFA threshold our segments are a validated subset; OpenCV finds them."""
    img = PHOTOGRAPHS["camera"]()
    ours = LineSegmentDetector(scale=1.0)(img)
    theirs = opencv_segments(opencv_peer(1.0), img)
    assert matched_fraction(ours, theirs) >= 0.9
