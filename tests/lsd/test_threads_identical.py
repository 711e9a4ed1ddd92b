"""The detector splits its per-pixel stages over the CPUs of the process's affinity mask, which it
reads at every call; the segments must be the same, bit for bit and in the same order, whatever
the number of CPUs, and when several Python threads detect at once."""

import os
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
import pytest

from korvane.image import LineSegmentDetector
from reference import lsd

CPUS = sorted(os.sched_getaffinity(0))
pytestmark = pytest.mark.skipif(len(CPUS) < 2, reason="needs at least two usable CPUs")


def random_scene(seed, shape=(700, 900)):
    """Random lines, boxes and discs on noise: many segments of every direction, large enough
    for the stages to be split."""
    rng = np.random.default_rng(seed)
    img = rng.normal(120, 6, shape).clip(0, 255).astype(np.uint8)
    rows, cols = shape
    for _ in range(40):
        p, q = rng.integers(0, [cols, rows], 2), rng.integers(0, [cols, rows], 2)
        colour = int(rng.integers(0, 256))
        kind = rng.integers(3)
        if kind == 0:
            cv2.line(img, tuple(map(int, p)), tuple(map(int, q)), colour, int(rng.integers(1, 6)), cv2.LINE_AA)
        elif kind == 1:
            cv2.rectangle(img, tuple(map(int, p)), tuple(map(int, q)), colour, -1)
        else:
            cv2.circle(img, tuple(map(int, p)), int(rng.integers(5, 80)), colour, -1, cv2.LINE_AA)
    return img


def on_cpus(count, det, img):
    """det(img) with the process limited to the first `count` CPUs of its mask."""
    os.sched_setaffinity(0, CPUS[:count])
    try:
        return det(img)
    finally:
        os.sched_setaffinity(0, CPUS)


def assert_same_on_any_cpu_count(det, img):
    one = on_cpus(1, det, img)
    for count in sorted({2, min(4, len(CPUS)), len(CPUS)}):
        found = on_cpus(count, det, img)
        assert found.shape == one.shape
        assert found.tobytes() == one.tobytes(), f"{count} CPUs"
    return one


PHOTOS = ["camera", "text", "brick", "gravel", "coins", "astronaut", "coffee", "rocket", "motorcycle"]


@pytest.mark.parametrize("scale", [0.8, 1.0])
@pytest.mark.parametrize("name", PHOTOS + ["1080p"])
def test_photographs(name, scale):
    img = lsd.full_hd() if name == "1080p" else lsd.PHOTOGRAPHS[name]()
    found = assert_same_on_any_cpu_count(LineSegmentDetector(scale=scale), img)
    assert len(found) > 0


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("params", [{}, {"scale": 1.0}, {"scale": 0.5, "sigma_scale": 1.2},
                                    {"n_bins": 7}, {"ang_th": 40.0, "quant": 0.5}])
def test_random_scenes(seed, params):
    img = random_scene(seed)
    found = assert_same_on_any_cpu_count(LineSegmentDetector(**params), img)
    assert len(found) > 20


def test_float_samples_and_bins_beyond_the_counting_sort():
    # More bins than twice the pixels: the pixel order comes from a comparison sort instead.
    img = random_scene(5, (520, 530)).astype(np.float64) / 3.0
    assert_same_on_any_cpu_count(LineSegmentDetector(scale=1.0, n_bins=1 << 20, max_grad=85.0), img)


def test_python_threads_at_once_get_what_one_gets_alone():
    det = LineSegmentDetector()
    images = [lsd.full_hd(), random_scene(7), lsd.PHOTOGRAPHS["camera"]()]
    alone = [det(img).tobytes() for img in images]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda i: det(images[i % 3]).tobytes(), range(12)))
    assert together == [alone[i % 3] for i in range(12)]
