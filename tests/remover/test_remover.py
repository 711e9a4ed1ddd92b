"""The background remover that foreground masks are built from."""

import cv2
import numpy as np
import pytest

from korvane.get_foreground_mask import remove


def scene(background, part_colours, size=(160, 200), seed=0):
    """A part (a textured polygon with a hole-free body) on a plain, slightly noisy background."""
    rng = np.random.default_rng(seed)
    img = np.empty(size + (3,), np.uint8)
    img[:] = background
    noise = rng.integers(-4, 5, img.shape)
    img = np.clip(img.astype(int) + noise, 0, 255).astype(np.uint8)
    truth = np.zeros(size, np.uint8)
    body = np.array([[50, 40], [150, 30], [170, 120], [60, 130]], np.int32)
    cv2.fillConvexPoly(truth, body, 1)
    img[truth > 0] = part_colours[0]
    for i, colour in enumerate(part_colours[1:]):
        cv2.rectangle(img, (70 + 25 * i, 60), (85 + 25 * i, 100), colour, -1)
    return img, truth.astype(bool)


@pytest.mark.parametrize("background, colours", [
    ((235, 235, 235), [(40, 60, 200), (0, 0, 0), (10, 200, 30)]),   # dark print on a light part
    ((20, 20, 20), [(180, 170, 160), (200, 90, 60)]),                 # light part on black
    ((60, 160, 60), [(200, 60, 200), (255, 255, 255)]),               # green screen
])
def test_separates_a_part_from_a_plain_background(background, colours):
    img, truth = scene(background, colours)
    out = remove(img)
    assert out.shape == img.shape and out.dtype == np.uint8
    fg = out.any(axis=2)
    iou = (fg & truth).sum() / (fg | truth).sum()
    assert iou > 0.95
    # Background is 0 in every channel; foreground has a grey value above 0, even where it is black.
    assert (out[~fg] == 0).all()
    assert (cv2.cvtColor(out, cv2.COLOR_BGR2GRAY)[fg] > 0).all()
    np.testing.assert_array_equal(out[fg], np.maximum(img[fg], 1))


def test_is_deterministic_and_leaves_its_argument():
    img, _ = scene((230, 230, 230), [(30, 30, 160)])
    before = img.copy()
    np.testing.assert_array_equal(remove(img), remove(img))
    np.testing.assert_array_equal(img, before)


def test_plain_image_has_no_foreground():
    assert not remove(np.full((50, 60, 3), 128, np.uint8)).any()


def test_grey_and_four_channel_inputs():
    img, truth = scene((240, 240, 240), [(40, 40, 40)])
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    assert remove(grey).shape == img.shape
    bgra = cv2.cvtColor(img, cv2.COLOR_BGR2BGRA)
    np.testing.assert_array_equal(remove(bgra), remove(img))


@pytest.mark.parametrize("bad, error", [
    ([[1, 2, 3]], TypeError),
    (np.zeros((10, 10, 3), np.float32), ValueError),
    (np.zeros((10, 10, 2), np.uint8), ValueError),
    (np.zeros((2, 10, 3), np.uint8), ValueError),
])
def test_rejects_what_it_cannot_segment(bad, error):
    with pytest.raises(error):
        remove(bad)
