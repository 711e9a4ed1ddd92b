"""Exact behaviour of the native detector on images whose segments are known in closed form."""

import math

import numpy as np
import pytest

from korvane.image import LineSegmentDetector
from reference.lsd import filled_rectangle, vertical_step

LOG_NT_64x48 = 9.759945713556911


def nfa_exact(n, log_nt, p=0.125):
    """-log10(NFA) of a rectangle whose n pixels are all aligned."""
    return -n * math.log10(p) - log_nt


def assert_segments(found, expected, atol=1e-6):
    """Every expected row matches one found row (order free), and nothing else was found."""
    assert found.shape[0] == len(expected)
    used = set()
    for row in expected:
        row = np.asarray(row, float)
        dist = np.abs(found[:, : len(row)] - row).max(axis=1)
        i = int(np.argmin(dist))
        assert dist[i] <= atol, (row, found)
        assert i not in used
        used.add(i)


@pytest.fixture(scope="module")
def det1():
    return LineSegmentDetector(scale=1.0)


def test_vertical_step_at_scale_one(det1):
    nfa = nfa_exact(47, LOG_NT_64x48)
    assert_segments(det1(vertical_step()), [[31.5, 0.5, 31.5, 46.5, 1.0, 0.125, nfa]])
    # The inverted image gives the same segment walked the other way.
    assert_segments(det1(255 - vertical_step()), [[31.5, 46.5, 31.5, 0.5, 1.0, 0.125, nfa]], atol=1e-9)


def test_vertical_step_at_default_scale():
    found = LineSegmentDetector()(vertical_step())
    assert found.shape == (1, 7)
    x1, y1, x2, y2, width, p, nfa = found[0]
    assert abs(x1 - 31.5) < 0.1 and abs(x2 - 31.5) < 0.1
    assert (y1, y2) == pytest.approx((0.5 / 0.8, 37.5 / 0.8))
    assert width == pytest.approx(2.5, abs=0.05) and p == 0.125 and nfa == pytest.approx(58.4, abs=1)


def test_horizontal_step(det1):
    img = np.zeros((48, 64))
    img[20:] = 255
    assert_segments(det1(img), [[62.5, 19.5, 0.5, 19.5, 1.0, 0.125, nfa_exact(63, LOG_NT_64x48)]])


def test_filled_rectangle_and_its_rotation(det1):
    log_nt = 10.799117652638085  # 100 x 80
    short, long_ = nfa_exact(39, log_nt), nfa_exact(59, log_nt)
    expected = [[19.5, 20.5, 19.5, 58.5, 1, 0.125, short], [78.5, 19.5, 20.5, 19.5, 1, 0.125, long_],
                [20.5, 59.5, 78.5, 59.5, 1, 0.125, long_], [79.5, 58.5, 79.5, 20.5, 1, 0.125, short]]
    assert_segments(det1(filled_rectangle()), expected)
    # Rotating the picture by 90 degrees maps (x, y) to (79 - y, x) without swapping the end points.
    rotated = np.rot90(filled_rectangle()).copy()
    mapped = [[79 - r[1], r[0], 79 - r[3], r[2]] + r[4:] for r in expected]
    assert_segments(det1(rotated), mapped)


def test_filled_rectangle_at_default_scale():
    found = LineSegmentDetector()(filled_rectangle())
    assert found.shape == (4, 7)
    near_scale_one = [[19.5, 20.5, 19.5, 58.5], [78.5, 19.5, 20.5, 19.5], [20.5, 59.5, 78.5, 59.5],
                      [79.5, 58.5, 79.5, 20.5]]
    assert_segments(found, near_scale_one, atol=0.5)
    assert np.allclose(found[:, 4], 2.5, atol=0.05)
    assert sorted(found[:, 6]) == pytest.approx([42.1, 45.7, 70.9, 74.6], abs=1)


@pytest.mark.parametrize(
    "side, count, p, nfa",
    [(10, 0, None, None), (11, 4, 0.125 / 32, 10 * math.log10(256) - LOG_NT_64x48),
     (12, 4, 0.125, 11 * math.log10(8) - LOG_NT_64x48)])
def test_short_edges_of_a_square(det1, side, count, p, nfa):
    """Regions below the minimal size are skipped; 11-pixel edges need the finer precision."""
    img = np.zeros((48, 64))
    img[10:10 + side, 10:10 + side] = 255
    found = det1(img)
    assert found.shape == (count, 7)
    if count:
        assert np.allclose(found[:, 5], p) and np.allclose(found[:, 6], nfa, atol=1e-9)


def test_thin_line_gives_two_opposite_edges(det1):
    img = np.zeros((64, 64))
    img[:, 30] = 255
    assert_segments(det1(img), [[29.5, 0.5, 29.5, 62.5], [30.5, 62.5, 30.5, 0.5]])


def test_four_quadrants_give_four_half_edges(det1):
    y, x = np.mgrid[:64, :64]
    img = np.where((x < 32) != (y < 32), 255.0, 0.0)
    nfa = 17.923497
    expected = [[30.5, 31.5, 0.5, 31.5], [32.5, 31.5, 62.5, 31.5], [31.5, 0.5, 31.5, 30.5],
                [31.5, 62.5, 31.5, 32.5]]
    found = det1(img)
    assert_segments(found, expected)
    assert np.allclose(found[:, 6], nfa, atol=1e-6)


@pytest.mark.parametrize("shape", [(64, 64), (1, 1), (2, 2), (3, 3), (1, 50), (50, 1)])
@pytest.mark.parametrize("value", [0, 128])
@pytest.mark.parametrize("scale", [1.0, 0.8])
def test_constant_image_has_no_segment(shape, value, scale):
    found = LineSegmentDetector(scale=scale)(np.full(shape, value, np.uint8))
    assert found.shape == (0, 7)


@pytest.mark.parametrize("scale", [1.0, 0.8])
def test_noise_gives_almost_nothing(scale):
    rng = np.random.default_rng(1)
    det = LineSegmentDetector(scale=scale)
    total = sum(det(rng.normal(128, 30, (256, 256))).shape[0] for _ in range(10))
    assert total <= 2


@pytest.mark.parametrize("contrast, quant, count", [(5, 2.0, 0), (6, 2.0, 1), (4, 1.0, 1)])
def test_gradient_threshold(contrast, quant, count):
    """A step of height c has gradient norm c at scale 1; it counts only above quant / sin(ang_th)."""
    found = LineSegmentDetector(scale=1.0, quant=quant)(vertical_step(low=100, high=100 + contrast))
    assert found.shape[0] == count


def test_bins_and_max_grad_change_only_the_seed_order(det1):
    reference = det1(filled_rectangle())
    for n_bins in (1, 16, 1024):
        for max_grad in (1.0, 255.0):
            found = LineSegmentDetector(scale=1.0, n_bins=n_bins, max_grad=max_grad)(filled_rectangle())
            assert_segments(found, reference, atol=1e-9)


def test_larger_eps_keeps_a_subset():
    img = filled_rectangle()
    loose = LineSegmentDetector(eps=0.0)(img)
    strict = LineSegmentDetector(eps=50.0)(img)
    assert strict.shape[0] == 4 and (strict[:, 6] > 50).all()
    assert sorted(strict[:, 5]) == pytest.approx([0.125 / 32, 0.125 / 32, 0.125, 0.125])
    assert_segments(strict[:, :4], loose[:, :4], atol=1e-9)
