"""Agreement with OpenCV's line segment detector, used as an independent black-box peer.

OpenCV's standard refinement validates no segment by its NFA, so ours runs with the NFA threshold
off (eps = -inf) for a like-for-like comparison, and both run at scale 1: the two resample the
image differently before detection (see the per-image figures in the merge note), which moves the
region boundaries of textured photographs by more than the 2-pixel tolerance.
"""

import cv2
import numpy as np
import pytest

from korvane.image import LineSegmentDetector

from .conftest import filled_rectangle, shapes_image

skdata = pytest.importorskip("skimage.data")

MIN_LENGTH = 10.0
TOLERANCE = 2.0


def long_segments(lines):
    return lines[np.hypot(lines[:, 2] - lines[:, 0], lines[:, 3] - lines[:, 1]) > MIN_LENGTH]


def matched(ours, theirs):
    """For each long segment of `ours`: are both end points within the tolerance of some segment of
    `theirs`, in either direction?"""
    a = long_segments(ours)
    q1, q2 = a[:, None, 0:2], a[:, None, 2:4]
    p1, p2 = theirs[None, :, 0:2], theirs[None, :, 2:4]
    same = np.maximum(np.linalg.norm(q1 - p1, axis=2), np.linalg.norm(q2 - p2, axis=2))
    swapped = np.maximum(np.linalg.norm(q1 - p2, axis=2), np.linalg.norm(q2 - p1, axis=2))
    return (np.minimum(same, swapped) <= TOLERANCE).any(axis=1)


def matched_fraction(ours, theirs):
    hits = matched(ours, theirs)
    return float(hits.mean()) if len(hits) else 1.0


def grey(rgb):
    return cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY)


PHOTOGRAPHS = {
    "camera": lambda: skdata.camera(),
    "brick": lambda: skdata.brick(),
    "page": lambda: skdata.page(),
    "astronaut": lambda: grey(skdata.astronaut()),
    "rocket": lambda: grey(skdata.rocket()),
    "motorcycle": lambda: grey(skdata.stereo_motorcycle()[0]),
}


# Textured photographs where the two detectors agree less closely segment by segment (82 to 91 %);
# they count in the pooled agreement over all photographs.
MORE_PHOTOGRAPHS = {
    "coins": lambda: skdata.coins(),
    "text": lambda: skdata.text(),
    "moon": lambda: skdata.moon(),
    "grass": lambda: skdata.grass(),
    "gravel": lambda: skdata.gravel(),
    "cell": lambda: skdata.cell(),
    "chelsea": lambda: grey(skdata.chelsea()),
    "coffee": lambda: grey(skdata.coffee()),
}


def peer(scale):
    return cv2.createLineSegmentDetector(cv2.LSD_REFINE_STD, scale=scale, sigma_scale=0.6, quant=2.0,
                                         ang_th=22.5, log_eps=0.0, density_th=0.7, n_bins=1024)


def both(img, scale):
    ours = LineSegmentDetector(scale=scale, eps=-np.inf)(img)
    found = peer(scale).detect(img)[0]
    theirs = np.zeros((0, 4)) if found is None else found.reshape(-1, 4).astype(np.float64)
    return ours, theirs


def agreement(img, scale):
    ours, theirs = both(img, scale)
    return matched_fraction(ours, theirs), matched_fraction(theirs, ours), len(long_segments(ours))


@pytest.mark.parametrize("name", sorted(PHOTOGRAPHS))
def test_photographs_agree_with_opencv(name):
    ours_in_theirs, theirs_in_ours, count = agreement(PHOTOGRAPHS[name](), 1.0)
    assert count >= 20
    assert ours_in_theirs >= 0.9 and theirs_in_ours >= 0.9, (ours_in_theirs, theirs_in_ours)


def test_all_photographs_agree_with_opencv_pooled():
    ours_hits, theirs_hits = [], []
    for make in {**PHOTOGRAPHS, **MORE_PHOTOGRAPHS}.values():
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
    theirs = peer(1.0).detect(img)[0].reshape(-1, 4).astype(np.float64)
    assert matched_fraction(ours, theirs) >= 0.9
