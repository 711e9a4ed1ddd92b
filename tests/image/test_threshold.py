"""binarize_image, find_contours, mask_from_contours and get_foreground_mask."""

import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from korvane import image as kimg
from reference.binarize import binarize_image as numpy_binarize


def run_both(make, upper_limit):
    """Runs binarize_image and the NumPy formulation on equal copies; returns both outcomes."""
    mine, ref = make(), make()
    outcomes = []
    for arr, fn in ((mine, kimg.binarize_image), (ref, numpy_binarize)):
        try:
            outcomes.append((fn(arr, upper_limit), None))
        except Exception as e:  # noqa: BLE001 - compared below, type and text
            outcomes.append((None, e))
    return mine, ref, outcomes


def assert_same(make, upper_limit):
    mine, ref, ((got, got_err), (want, want_err)) = run_both(make, upper_limit)
    if want_err is not None:
        assert type(got_err) is type(want_err)
        # pytest rewrites the reference's assert with a message; ours has none.
        assert got_err.args == () if isinstance(want_err, AssertionError) else str(got_err) == str(want_err)
    else:
        assert got_err is None, got_err
        assert got.dtype == want.dtype and got.shape == want.shape
        # Same memory order as NumPy's result; a stride along an axis of length 1 means nothing.
        assert [s for s, n in zip(got.strides, got.shape) if n > 1] == \
            [s for s, n in zip(want.strides, want.shape) if n > 1]
        np.testing.assert_array_equal(got, want)
        assert type(got) is type(want)
    # The caller's array ends up the same either way.
    if isinstance(mine, np.ndarray):
        np.testing.assert_array_equal(mine, ref)
    else:
        assert mine == ref


class Marked(np.ndarray):
    """A subclass, whose arithmetic NumPy keeps in the subclass."""


DTYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32, np.int64,
          np.float32, np.float64, np.float16, np.complex64, np.bool_]


def sample_image(dtype, shape=(37, 53), seed=0):
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return rng.integers(0, 2, shape).astype(dt)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        return rng.integers(info.min, info.max, shape, dtype=dt, endpoint=True)
    vals = rng.uniform(-300, 600, shape)
    return (vals + 1j * vals).astype(dt) if dt.kind == "c" else vals.astype(dt)


class TestBinarize:
    def test_documented_example(self):
        img = np.array([[0, 100], [200, 255]], np.uint8)
        out = kimg.binarize_image(img, 150)
        np.testing.assert_array_equal(out, [[255, 255], [55, 0]])
        assert out.dtype == np.uint8
        np.testing.assert_array_equal(img, [[0, 0], [200, 255]])

    @pytest.mark.parametrize("top", [1, 0, -5])
    def test_largest_sample_not_above_one_asserts_and_leaves_input(self, top):
        img = np.array([[0, top], [top, 0]], np.int16)
        with pytest.raises(AssertionError) as info:
            kimg.binarize_image(img, 150)
        assert info.value.args == ()
        np.testing.assert_array_equal(img, [[0, top], [top, 0]])

    @pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
    @pytest.mark.parametrize("upper_limit", [150, 150.5, 0, -1, 70000, 2**63, -(2**63) - 1, 2**70,
                                             float("nan"), float("inf"), -float("inf"), 1e300, True,
                                             np.uint8(100), np.float64(99.5), np.int64(-3)],
                             ids=repr)
    def test_matches_numpy_for_every_dtype_and_limit(self, dtype, upper_limit):
        # Includes NumPy's errors: 255 - int8 raises OverflowError after the write, bool gives
        # int64, a float32 image against 1e300 warns of the cast overflow (an error here).
        assert_same(lambda: sample_image(dtype), upper_limit)

    @pytest.mark.parametrize("layout", ["C", "F", "step", "reversed", "crop3", "transposed3", "single"])
    @pytest.mark.parametrize("dtype", [np.uint8, np.int32, np.float32, np.uint64])
    def test_matches_numpy_for_every_layout(self, layout, dtype):
        def make():
            base = sample_image(dtype, (40, 60, 3), seed=1)
            return {
                "C": lambda: base,
                "F": lambda: np.asfortranarray(base),
                "step": lambda: base[::3, 1::2, ::2],
                "reversed": lambda: base[::-1, :, ::-1],
                "crop3": lambda: base[5:30, 7:50],
                "transposed3": lambda: base.transpose(2, 0, 1)[:, ::-1],
                "single": lambda: base[3:4, 5:6, 1:2],
            }[layout]()

        assert_same(make, 120)

    @pytest.mark.parametrize("dtype", [np.uint8, np.float64, np.int16])
    def test_large_colour_image_split_over_threads(self, dtype):
        assert_same(lambda: sample_image(dtype, (1080, 1920, 3), seed=2)[:, ::-1], 90)

    @settings(max_examples=200, deadline=None)
    @given(
        base=hnp.arrays(
            st.sampled_from([np.uint8, np.uint16, np.int16, np.int32, np.uint64, np.int64, np.float32, np.float64]),
            hnp.array_shapes(min_dims=1, max_dims=3, max_side=7),
        ),
        limit=st.one_of(st.integers(-(2**65), 2**65), st.floats(allow_nan=True, allow_infinity=True)),
        step=st.sampled_from([1, 2, -1]),
        transpose=st.booleans(),
    )
    def test_matches_numpy_on_random_arrays_views_and_limits(self, base, limit, step, transpose):
        def make():
            arr = base.copy()
            view = arr[::step]
            return view.T if transpose else view

        assert_same(make, limit)

    def test_float32_limit_is_cast_to_float32_as_numpy_does(self):
        x = np.float32(0.1)
        limit = float(x) + 1e-12  # above x in float64, equal to it in float32
        img = np.array([x, 300], np.float32)
        out = kimg.binarize_image(img, limit)
        np.testing.assert_array_equal(img, [x, 300])  # x is not below the float32 limit
        np.testing.assert_array_equal(out, np.float32(255) - np.array([x, 300], np.float32))

    def test_int64_against_a_float_compares_in_float64(self):
        big = 2**62 + 1
        img = np.array([big, 5], np.int64)
        assert_same(lambda: img.copy(), float(2**62))  # big rounds to 2**62: not below

    def test_nan_maximum_asserts(self):
        img = np.array([np.nan, 200.0])
        with pytest.raises(AssertionError):
            kimg.binarize_image(img, 100)

    @pytest.mark.parametrize("make", [
        lambda: np.array([[0, 100], [200, 255]], dtype=">u2"),
        lambda: np.array([[0, 100], [200, 255]], dtype=object),
        lambda: np.array([[0, 100], [200, 255]], np.uint8).view(Marked),
        lambda: np.frombuffer(bytearray(9), np.uint16, 4, 1).copy(),
        lambda: np.frombuffer(bytearray(b"\x00\x05\x00\xff\x00\x10\x00\x01\x00"), np.uint16, 4, 1),
        lambda: np.zeros((0, 3), np.uint8),
        lambda: np.array(7, np.uint8),
        lambda: np.lib.stride_tricks.as_strided(np.array([3, 200, 90, 7], np.uint8), (3, 2), (1, 1)),
        lambda: np.lib.stride_tricks.as_strided(np.array([200, 90], np.int16), (4, 2), (0, 2)),
    ], ids=["big-endian", "object", "subclass", "zeros", "misaligned", "empty", "0-d", "overlapping", "repeated"])
    def test_inputs_outside_the_native_path_behave_as_numpy(self, make):
        assert_same(make, 100)

    def test_read_only_array_raises_numpy_error(self):
        img = np.array([[0, 100], [200, 255]], np.uint8)
        img.flags.writeable = False
        with pytest.raises(ValueError, match="read-only"):
            kimg.binarize_image(img, 150)

    def test_list_input_goes_to_numpy(self):
        assert_same(lambda: [[0, 100], [200, 255]], 150)

    def test_arguments_by_keyword_and_missing(self):
        img = np.array([[0, 100], [200, 255]], np.uint8)
        np.testing.assert_array_equal(kimg.binarize_image(upper_limit=150, image=img), [[255, 255], [55, 0]])
        with pytest.raises(TypeError):
            kimg.binarize_image(img)

    def test_assertion_skipped_under_optimize(self):
        code = textwrap.dedent("""
            import numpy as np
            from korvane import image
            for dtype in (np.uint8, np.float64, object):
                img = np.array([[0, 1], [1, 0]], dtype)
                out = image.binarize_image(img, 1)
                assert out.tolist() == [[255, 254], [254, 255]], out
            print("ok")
        """)
        done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "ok"


def disc_mask(shape, centres, radius):
    mask = np.zeros(shape, np.uint8)
    for c in centres:
        cv2.circle(mask, c, radius, 1, -1)
    return mask


# mask_from_contours on masks that OpenCV's drawContours cannot draw into safely: an error, never a
# crash. Each case runs in a child process, so that a regression fails the test, not pytest.
UNDRAWABLE_MASK = r"""
import numpy as np, cv2
from korvane.image import mask_from_contours
far = [np.array([[0, 0], [-2**31, 5], [3, -2**31], [2**31 - 1, 2**31 - 1]], np.int32)]
try:  # what this OpenCV says of such a mask (its wording differs between releases)
    cv2.cvtColor(np.zeros(SHAPE, np.uint8), cv2.COLOR_BGR2GRAY)
except cv2.error as e:
    want = str(e)
try:
    mask_from_contours(np.zeros(SHAPE, np.uint8), CONTOURS)
except cv2.error as e:
    print("cv2.error", str(e) == want)
"""


class TestContours:
    def test_two_blobs_far_apart(self):
        contours = kimg.find_contours(disc_mask((100, 200), [(40, 50), (150, 50)], 15))
        assert len(contours) == 2
        assert all(c.ndim == 3 and c.shape[1:] == (1, 2) and c.dtype == np.int32 for c in contours)

    def test_blob_with_hole_gives_one_outer_contour(self):
        mask = np.zeros((120, 120), np.uint8)
        mask[20:100, 20:100] = 1
        mask[40:80, 40:80] = 0  # too big for the closing to fill
        contours = kimg.find_contours(mask)
        assert len(contours) == 1
        x, y, w, h = cv2.boundingRect(contours[0])
        assert (x, y, w, h) == (20, 20, 80, 80)

    def test_gap_of_three_pixels_is_bridged(self):
        mask = np.zeros((60, 100), np.uint8)
        mask[20:40, 10:45] = 255
        mask[20:40, 48:90] = 255
        assert len(kimg.find_contours(mask)) == 1

    def test_simple_approximation_keeps_corners_only(self):
        mask = np.zeros((60, 60), np.uint8)
        mask[10:50, 10:50] = 1
        (contour,) = kimg.find_contours(mask)
        assert sorted(map(tuple, contour[:, 0])) == [(10, 10), (10, 49), (49, 10), (49, 49)]

    def test_empty_mask_gives_no_contours(self):
        assert len(kimg.find_contours(np.zeros((30, 30), np.uint8))) == 0

    def test_multichannel_input_raises_opencv_error(self):
        with pytest.raises(cv2.error):
            kimg.find_contours(np.zeros((30, 30, 3), np.uint8))

    def test_mask_from_contours_fills(self):
        ref = np.zeros((100, 200, 3), np.uint8)
        mask = kimg.mask_from_contours(ref, kimg.find_contours(disc_mask((100, 200), [(40, 50), (150, 50)], 15)))
        assert mask.shape == (100, 200) and mask.dtype == np.uint8
        assert set(np.unique(mask)) == {0, 1}
        want = disc_mask((100, 200), [(40, 50), (150, 50)], 15)
        assert np.count_nonzero(mask != want) < 0.05 * want.sum()

    @pytest.mark.parametrize("contours", [[], ()])
    def test_mask_from_empty_contours_is_zero(self, contours):
        mask = kimg.mask_from_contours(np.ones((48, 64, 3), np.uint8), contours)
        assert mask.shape == (48, 64) and mask.dtype == np.uint8 and not mask.any()

    def test_mask_from_contours_on_grey_reference_raises_opencv_error(self):
        with pytest.raises(cv2.error):
            kimg.mask_from_contours(np.zeros((48, 64), np.uint8), [])

    @pytest.mark.parametrize("shape, contours", [
        ((16, 2, 1, 7), "far"),          # more than three axes: drawContours wrote out of bounds
        ((2, 2, 2, 2), "far"),
        ((3, 3, 3, 3, 3), "far"),
        ((16, 2, 0), "np.array(1 + 0j)"),  # no channels: drawContours read out of bounds (seen by ASan)
        ((2, 1, 0), "far"),
    ])
    def test_masks_opencv_cannot_draw_into_fail_with_its_error(self, shape, contours):
        code = UNDRAWABLE_MASK.replace("SHAPE", repr(shape)).replace("CONTOURS", contours)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert proc.stdout.split() == ["cv2.error", "True"]


def part_on_background(shape, draw):
    img = np.full(shape + (3,), (205, 200, 195), np.uint8)
    draw(img)
    return img


@pytest.fixture(scope="module")
def ring_image():
    return part_on_background((120, 160), lambda im: cv2.circle(im, (80, 60), 40, (20, 40, 160), 14))


class TestForegroundMask:
    def test_default_mask_of_large_colour_image(self):
        img = part_on_background((480, 640), lambda im: cv2.rectangle(im, (200, 150), (439, 329), (30, 90, 20), -1))
        mask = kimg.get_foreground_mask(img)
        assert mask.shape == (480, 640, 3) and mask.dtype == np.uint8
        assert set(np.unique(mask)) == {0, 1}
        assert (mask == mask[..., :1]).all()
        want = np.zeros((480, 640), np.uint8)
        want[150:330, 200:440] = 1
        assert np.count_nonzero(mask[..., 0] != want) < 0.01 * want.sum()

    def test_convex_fills_a_ring(self, ring_image):
        plain = kimg.get_foreground_mask(ring_image)[..., 0]
        filled = kimg.get_foreground_mask(ring_image, convex=True)
        assert plain[60, 80] == 0 and plain[60, 40] == 1  # hole, ring
        assert filled.shape == (120, 160, 3) and set(np.unique(filled)) == {0, 1}
        disc = disc_mask((120, 160), [(80, 60)], 47)
        assert filled[60, 80, 0] == 1
        assert np.count_nonzero(filled[..., 0] != disc) < 0.05 * disc.sum()

    def test_margin_zooms_the_centre(self, ring_image):
        full = kimg.get_foreground_mask(ring_image)[..., 0]
        zoomed = kimg.get_foreground_mask(ring_image, 10)
        want = cv2.resize(full[10:-10, 10:-10], (160, 120))
        np.testing.assert_array_equal(zoomed, np.repeat(want[..., None], 3, axis=-1))
        assert set(np.unique(zoomed)) == {0, 1}

    @pytest.mark.parametrize("margin", [0, -4, 0.0])
    def test_margin_not_above_zero_changes_nothing(self, ring_image, margin):
        np.testing.assert_array_equal(kimg.get_foreground_mask(ring_image, margin=margin),
                                      kimg.get_foreground_mask(ring_image))

    def test_margin_of_half_the_image_raises_opencv_error(self, ring_image):
        with pytest.raises(cv2.error):
            kimg.get_foreground_mask(ring_image, 60)

    def test_fractional_margin_raises_type_error(self, ring_image):
        with pytest.raises(TypeError, match="slice indices"):
            kimg.get_foreground_mask(ring_image, 2.5)

    def test_remove_errors_pass_through(self):
        with pytest.raises(TypeError, match="numpy.ndarray"):
            kimg.get_foreground_mask([[1, 2], [3, 4]])
