"""visualize_line_segment and overlay_heatmap_on_image against their NumPy / OpenCV formulation."""

import cv2
import numpy as np
import pytest

from korvane.image import LineSegmentDetector, overlay_heatmap_on_image
from reference.drawing import line_mask as mask_reference
from reference.drawing import overlay_heatmap_on_image as overlay_reference
from reference.lsd import shapes_image


@pytest.fixture(scope="module")
def det():
    return LineSegmentDetector()


def rng_image(shape, dtype, seed=0, high=255):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return (rng.random(shape) * high).astype(dtype)
    return rng.integers(0, high + 1, shape).astype(dtype)


@pytest.mark.parametrize("image_dtype, heat_dtype, high", [
    (np.uint8, np.float64, 255), (np.uint8, np.uint8, 1), (np.float32, np.float32, 1), (np.float64, np.int32, 7),
    (np.uint16, np.float16, 3000), (np.int64, bool, 1)])
@pytest.mark.parametrize("grey", [False, True])
def test_overlay_matches_the_numpy_formulation(image_dtype, heat_dtype, high, grey):
    shape = (90, 120) if grey else (90, 120, 3)
    image = rng_image(shape, image_dtype, high=high)
    heat = rng_image((90, 120), heat_dtype, seed=1, high=high)
    out = overlay_heatmap_on_image(image, heatmap=heat)
    assert out.dtype == np.uint8 and out.shape == (90, 120, 3)
    np.testing.assert_array_equal(out, overlay_reference(image, heat))


def test_overlay_edge_rules():
    img = np.full((40, 50, 3), 255, np.uint8)
    img[0, 0] = 1
    zero = np.zeros((40, 50))
    # Every sample v > 0 enters as v - 1 and 1 enters as 0; an all-zero heat map is the JET colour of 255.
    out = overlay_heatmap_on_image(img, zero)
    jet_255 = cv2.applyColorMap(np.full((1, 1), 255, np.uint8), cv2.COLORMAP_JET)[0, 0]
    np.testing.assert_array_equal(out[5, 5], cv2.addWeighted(jet_255[None, None], 0.5,
                                                             np.full((1, 1, 3), 254, np.uint8), 0.5, 0)[0, 0])
    # 0/1 and 0/255 heat maps rescale alike.
    ones = (np.arange(2000).reshape(40, 50) % 7 == 0).astype(np.uint8)
    np.testing.assert_array_equal(overlay_heatmap_on_image(img, ones), overlay_heatmap_on_image(img, ones * 255))
    # Negative samples leave the documented range; NumPy's own conversion decides then.
    neg = np.linspace(-3, 5, 2000).reshape(40, 50)
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(overlay_heatmap_on_image(neg, ones), overlay_reference(neg, ones))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("special", ["minus_zero", "subnormal", "largest", "inf", "nan"])
def test_overlay_float_ranges_at_the_edges(dtype, special):
    # The float range is taken from bit patterns; samples at the edges of that reading must give
    # NumPy's result (the maximum placed last, past any vector-width block).
    heat = rng_image((33, 41), dtype, seed=2)
    info = np.finfo(dtype)
    value = {"minus_zero": -0.0, "subnormal": info.smallest_subnormal, "largest": info.max,
             "inf": np.inf, "nan": np.nan}[special]
    heat[3, 4] = value
    heat[-1, -1] = 300
    image = rng_image((33, 41), dtype, seed=3)
    image[-1, -1] = value
    with np.errstate(invalid="ignore", over="ignore"):
        np.testing.assert_array_equal(overlay_heatmap_on_image(image, heat), overlay_reference(image, heat))


def test_overlay_inputs_are_not_changed_and_errors_pass_through():
    img = rng_image((30, 40, 3), np.uint8)
    heat = rng_image((30, 40), np.float64)
    before = img.copy(), heat.copy()
    overlay_heatmap_on_image(img, heat)
    np.testing.assert_array_equal(img, before[0])
    np.testing.assert_array_equal(heat, before[1])
    with pytest.raises(cv2.error):
        overlay_heatmap_on_image(img, heat[:, :20])
    with pytest.raises(cv2.error):
        overlay_heatmap_on_image(rng_image((30, 40, 4), np.uint8), heat)


def test_heatmap_mode_draws_truncated_points_and_quarter_widths(det):
    image = np.zeros((60, 80, 3), np.uint8)
    lines = np.array([[10.7, 5.2, 40.9, 5.9, 5.0, 0.1, 9.0], [-0.5, 30, 90, 30, 4.0, 0, 0],
                      [20, 50, 20, 70, 9.0, 0, 0]])
    mask = det.visualize_line_segment(image, lines, mode="heatmap")
    assert mask.dtype == np.float64 and mask.shape == (60, 80)
    np.testing.assert_array_equal(mask, mask_reference(image.shape, lines))
    assert (mask[5, 10:41] == 0).all() and (mask[6, 10:41] == 0).all() and mask[7, 20] == 255  # 2 pixels thick


def test_empty_lines_and_overlay_mode(det):
    img = shapes_image()
    empty = det.visualize_line_segment(img, np.zeros((0, 5)), "heatmap")
    assert (empty == 255.0).all()
    lines = det(img)
    out = det.visualize_line_segment(img, lines)
    np.testing.assert_array_equal(out, overlay_reference(img, mask_reference(img.shape, lines)))
    # Lists and integer arrays are indexed the way NumPy indexes them.
    as_list = det.visualize_line_segment(img, lines.astype(np.float32), mode="heatmap")
    np.testing.assert_array_equal(as_list, mask_reference(img.shape, lines.astype(np.float32)))


@pytest.mark.parametrize("lines, error", [(np.array([[1.0, 2, 3, 4]]), IndexError),
                                          (np.array([[1.0, 2, 3, 4, 0.0]]), cv2.error),
                                          (np.array([[np.nan, 2, 3, 4, 1.0]]), ValueError)])
def test_drawing_errors(det, lines, error):
    with pytest.raises(error):
        det.visualize_line_segment(np.zeros((10, 10)), lines, "heatmap")


def test_unknown_mode_is_not_implemented_after_drawing(det):
    with pytest.raises(NotImplementedError) as info:
        det.visualize_line_segment(np.zeros((10, 10)), np.array([[1.0, 1, 5, 5, 1]]), mode="lines")
    assert info.value.args == ()  # as `raise NotImplementedError` gives it
    with pytest.raises(IndexError):  # drawing comes first, so a bad row fails before the mode
        det.visualize_line_segment(np.zeros((10, 10)), np.array([[1.0, 1, 5, 5]]), mode="lines")
