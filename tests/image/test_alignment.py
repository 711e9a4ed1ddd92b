"""Perspective alignment, rotation and the grey test."""

import cv2
import numpy as np
import pytest

from korvane.image import align_img, check_is_gray, rotate_image_around_center_with_theta
from reference.alignment import align_img as reference_align


@pytest.fixture
def photo():
    rng = np.random.default_rng(7)
    img = rng.integers(0, 256, (240, 320, 3), dtype=np.uint8)
    img[100:110, 100:200] = 0  # black samples inside the region, for the zero fill
    return img


KP = [[40, 30], [280, 50], [300, 210], [20, 200]]


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16, np.float32, np.float64])
@pytest.mark.parametrize("grey", [False, True])
def test_matches_the_step_by_step_formulation(photo, dtype, grey):
    im1 = (photo[:, :, 1] if grey else photo).astype(dtype)
    got = align_img(im1, KP)
    want = reference_align(im1, KP)
    assert got.shape == (128, 128, 3) and got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    if grey:
        assert (got[..., 0] == got[..., 1]).all() and (got[..., 1] == got[..., 2]).all()


def test_corners_land_on_the_square_corners():
    img = np.full((100, 150, 3), 50, np.uint8)
    marks = [(10, 10), (140, 12), (138, 90), (12, 88)]
    colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]
    for (x, y), c in zip(marks, colours):
        cv2.circle(img, (x, y), 4, c, -1)
    out = align_img(img, marks)
    # Each marker's colour appears at the target corner it was sent to.
    for (x, y), c in zip([(1, 1), (126, 1), (126, 126), (1, 126)], colours):
        assert tuple(int(v) for v in out[y, x]) == c


def test_crop_corners_stretch_the_whole_crop():
    crop = np.zeros((40, 80, 3), np.uint8)
    crop[:, :40] = 200
    out = align_img(crop, [[0, 0], [80, 0], [80, 40], [0, 40]])
    # The last row and column blend with the zero border outside the crop.
    assert (out[:120, :60] == 200).all() and (out[:, 68:] == 0).all()


@pytest.mark.parametrize("kwargs, shape", [
    ({"im2_w": 64}, (64, 64, 3)),
    ({"kp2": [[0, 0], [300, 0], [300, 300], [0, 300]]}, (128, 128, 3)),
    ({"im2": np.full((200, 300, 3), 9, np.uint8)}, (200, 300, 3)),
    ({"im2": np.full((200, 300), 9, np.uint8), "kp2": [[10, 10], [290, 5], [280, 190], [5, 180]]},
     (200, 300, 3)),
])
def test_canvas_and_target_points(photo, kwargs, shape):
    got = align_img(photo, KP, **kwargs)
    assert got.shape == shape
    np.testing.assert_array_equal(got, reference_align(photo, KP, **kwargs))


def test_zero_fill_is_per_sample_and_reaches_inside_the_region(photo):
    canvas = np.full((128, 128, 3), 7, np.uint8)
    canvas[..., 2] = 99
    img = photo.copy()
    img[:, :, 0] = 0  # one channel black everywhere: only that channel takes the canvas
    got = align_img(img, KP, im2=canvas)
    assert (got[..., 0] == 7).all()
    assert not (got[..., 1] == 7).all()
    inside = align_img(photo, KP, im2=canvas)
    np.testing.assert_array_equal(inside, reference_align(photo, KP, im2=canvas))
    assert (inside == 99).any()  # black samples of the region itself were replaced


def test_canvas_of_another_dtype_is_cast_as_numpy_assignment_casts(photo):
    canvas = np.full((128, 128, 3), 300.7)
    got = align_img(photo, KP, im2=canvas)
    np.testing.assert_array_equal(got, reference_align(photo, KP, im2=canvas))


def test_strided_and_read_only_inputs(photo):
    grey = photo[::-1, ::2, 1]
    grey.flags.writeable = False
    kp = np.array(KP, np.float64) / [1, 1]
    kp[:, 0] /= 2
    np.testing.assert_array_equal(align_img(grey, kp), reference_align(np.ascontiguousarray(grey), kp))


def test_arguments_are_not_changed(photo):
    kp = [list(p) for p in KP]
    canvas = np.full((128, 128), 5, np.uint8)
    before = photo.copy(), canvas.copy()
    align_img(photo, kp, im2=canvas)
    assert kp == [list(p) for p in KP]
    np.testing.assert_array_equal(photo, before[0])
    np.testing.assert_array_equal(canvas, before[1])


def test_arguments_bind_by_position_and_keyword(photo):
    a = align_img(photo, KP, 64, None, None)
    b = align_img(im1=photo, kp1=KP, im2_w=64)
    np.testing.assert_array_equal(a, b)
    with pytest.raises(TypeError):
        align_img(photo)
    with pytest.raises(TypeError):
        align_img(photo, KP, 64, None, None, None)
    with pytest.raises(TypeError):
        align_img(photo, KP, im1=photo)


@pytest.mark.parametrize("call, error", [
    (lambda p: align_img(p, KP + [[5, 5]]), cv2.error),
    (lambda p: align_img(p, [["a", 1]] * 4), ValueError),
    (lambda p: align_img(np.zeros((50, 50, 4), np.uint8), KP), IndexError),
    (lambda p: align_img(p, KP, im2=np.zeros((128, 128, 1), np.uint8)), IndexError),
    (lambda p: align_img(p, KP, im2_w=64.0), TypeError),
    (lambda p: align_img([[1, 2], [3, 4]], KP), AttributeError),
])
def test_errors_of_the_libraries_reach_the_caller(photo, call, error):
    with pytest.raises(error):
        call(photo)


def test_rotation_by_zero_is_the_identity(photo):
    h, w = photo.shape[:2]
    np.testing.assert_array_equal(rotate_image_around_center_with_theta(photo, (w / 2, h / 2), 0), photo)


def test_rotation_keeps_the_frame_and_follows_opencv(photo):
    h, w = photo.shape[:2]
    before = photo.copy()
    out = rotate_image_around_center_with_theta(photo, (w / 2, h / 2), 90)
    want = cv2.warpAffine(photo, cv2.getRotationMatrix2D((w / 2, h / 2), 90, 1), (w, h))
    assert out.shape == photo.shape
    np.testing.assert_array_equal(out, want)
    assert (out[:, :30] == 0).all()  # uncovered band of the wider-than-tall frame
    np.testing.assert_array_equal(photo, before)
    with pytest.raises((TypeError, cv2.error), match="center"):
        rotate_image_around_center_with_theta(photo, (1, 2, 3), 10)


def test_rotation_docstring():
    assert rotate_image_around_center_with_theta.__doc__ == (
        "\n    Rotates OpenCV image around center with angle theta (in deg)\n"
        "    then crops the image according to width and height.\n    ")


class Shaped:
    shape = (4, 5)


@pytest.mark.parametrize("obj, grey", [
    (np.zeros((4, 5)), True), (np.zeros((4, 5, 3)), False), (np.zeros((4, 5, 1)), False),
    (np.zeros(4), False), (Shaped(), True),
])
def test_check_is_gray(obj, grey):
    assert check_is_gray(obj) is grey


def test_check_is_gray_needs_a_shape():
    with pytest.raises(AttributeError):
        check_is_gray([[1, 2]])


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.float32, np.float64, np.uint16])
def test_grey_sources_match_over_random_warps(dtype):
    # Grey images take a faster path; it must agree with warping the widened image everywhere.
    rng = np.random.default_rng(3)
    for _ in range(20):
        h, w = rng.integers(5, 200, 2)
        grey = (rng.uniform(0, 250, (h, w))).astype(dtype)
        kp = rng.uniform(-10, [w + 10, h + 10], (4, 2))
        side = int(rng.integers(2, 160))
        np.testing.assert_array_equal(align_img(grey, kp, side), reference_align(grey, kp, side))
