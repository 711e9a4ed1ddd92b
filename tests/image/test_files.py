"""load_image, save_image, concatenate_two_image and crop_image."""

import os
import pathlib
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest

from korvane import image as kimg


@pytest.fixture
def colour():
    rng = np.random.default_rng(3)
    return rng.integers(0, 256, (24, 32, 3), dtype=np.uint8)


@pytest.fixture
def png(tmp_path, colour):
    path = tmp_path / "colour.png"
    assert cv2.imwrite(str(path), colour)
    return str(path)


class TestLoad:
    def test_default_mode_reads_bgr(self, png, colour):
        img = kimg.load_image(png)
        assert img.dtype == np.uint8 and img.shape == (24, 32, 3)
        np.testing.assert_array_equal(img, colour)
        np.testing.assert_array_equal(kimg.load_image(path=png, mode="BGR"), colour)

    def test_grey_mode_reads_one_plane(self, png, colour):
        img = kimg.load_image(png, "grey")
        assert img.shape == (24, 32)
        np.testing.assert_array_equal(img, cv2.imread(png, cv2.IMREAD_GRAYSCALE))

    @pytest.mark.parametrize("mode", ["gray", "bgr", "Grey", "RGB", "", None, 0])
    def test_other_modes_raise_not_implemented_without_message(self, png, mode):
        with pytest.raises(NotImplementedError) as info:
            kimg.load_image(png, mode)
        assert info.value.args == ()

    def test_missing_or_undecodable_file_gives_none(self, tmp_path):
        assert kimg.load_image(str(tmp_path / "missing.png")) is None
        junk = tmp_path / "junk.png"
        junk.write_bytes(b"not an image")
        assert kimg.load_image(str(junk), "grey") is None


class TestSave:
    @pytest.mark.parametrize("name", ["out.png", "out.bmp", "out.tiff"])
    def test_round_trip(self, tmp_path, colour, name):
        path = str(tmp_path / name)
        assert kimg.save_image(path, colour) is None
        np.testing.assert_array_equal(cv2.imread(path), colour)

    def test_str_subclass_is_accepted(self, tmp_path, colour):
        class Name(str):
            pass

        path = Name(tmp_path / "sub.png")
        kimg.save_image(path, colour)
        assert os.path.exists(path)

    @pytest.mark.parametrize("kind", [pathlib.Path, lambda p: os.fsencode(p)], ids=["path", "bytes"])
    def test_non_str_path_asserts_and_writes_nothing(self, tmp_path, colour, kind):
        target = tmp_path / "never.png"
        with pytest.raises(AssertionError) as info:
            kimg.save_image(kind(target), colour)
        assert info.value.args == ()
        assert not target.exists()

    def test_failed_write_raises_os_error_naming_the_path(self, tmp_path, colour):
        path = str(tmp_path / "no" / "such" / "folder" / "out.png")
        with pytest.raises(OSError, match="no/such/folder/out.png"):
            kimg.save_image(path, colour)
        assert not os.path.exists(path)

    def test_opencv_errors_pass_through(self, tmp_path, colour):
        with pytest.raises(cv2.error):
            kimg.save_image(str(tmp_path / "out.unknownext"), colour)

    def test_path_check_skipped_under_optimize(self, tmp_path, colour):
        np.save(tmp_path / "img.npy", colour)
        code = textwrap.dedent(f"""
            import pathlib, numpy as np
            from korvane import image
            folder = pathlib.Path({str(tmp_path)!r})
            image.save_image(folder / "opt.png", np.load(folder / "img.npy"))
            print("ok")
        """)
        done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60)
        # With the check skipped the path object reaches OpenCV, which takes path objects.
        assert done.returncode == 0, done.stderr
        np.testing.assert_array_equal(cv2.imread(str(tmp_path / "opt.png")), colour)


class TestConcatenate:
    def test_grey_then_colour_along_columns(self):
        grey = np.arange(100 * 200, dtype=np.uint16).reshape(100, 200)
        col = np.ones((100, 150, 3), np.uint16)
        out = kimg.concatenate_two_image(grey, col, 1)
        assert out.shape == (100, 350, 3) and out.dtype == np.uint16
        np.testing.assert_array_equal(out[:, :200], np.repeat(grey[..., None], 3, axis=-1))
        np.testing.assert_array_equal(out[:, 200:], col)

    def test_colour_then_grey_widens_the_second(self):
        col = np.zeros((10, 20, 3), np.uint8)
        grey = np.full((5, 20), 7, np.uint8)
        out = kimg.concatenate_two_image(col, grey, 0)
        assert out.shape == (15, 20, 3)
        assert (out[10:] == 7).all() and not out[:10].any()

    def test_two_grey_images_stay_grey(self):
        a, b = np.zeros((4, 5), np.uint8), np.ones((4, 3), np.uint8)
        out = kimg.concatenate_two_image(a, b, axis=1)
        assert out.shape == (4, 8)
        np.testing.assert_array_equal(out, np.concatenate([a, b], axis=1))

    def test_colour_along_rows(self):
        out = kimg.concatenate_two_image(np.zeros((100, 200, 3), np.uint8), np.ones((50, 200, 3), np.uint8), 0)
        assert out.shape == (150, 200, 3)

    @pytest.mark.parametrize("view", [
        lambda g: g[::2, ::-1], lambda g: np.asfortranarray(g), lambda g: g.astype(">f8"),
        lambda g: g.astype(object),
    ], ids=["strided", "fortran", "big-endian", "object"])
    def test_widening_of_any_layout_matches_numpy(self, view):
        grey = view(np.arange(60, dtype=np.float64).reshape(6, 10))
        col = np.zeros((grey.shape[0], 2, 3), grey.dtype)
        want = np.concatenate([np.repeat(grey[..., None], 3, axis=-1), col], axis=1)
        got = kimg.concatenate_two_image(grey, col, 1)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)

    def test_one_dimensional_first_image_is_widened_as_numpy_repeats(self):
        # Not three dimensions: img0 is widened (N -> N x 3), then NumPy joins or refuses.
        with pytest.raises(ValueError):
            kimg.concatenate_two_image(np.arange(4), np.zeros((4, 3, 3)), 0)
        out = kimg.concatenate_two_image(np.arange(3), np.zeros((2, 3)), 0)
        np.testing.assert_array_equal(out, [[0, 0, 0], [1, 1, 1], [2, 2, 2], [0, 0, 0], [0, 0, 0]])

    def test_mixed_sample_types_follow_numpy(self):
        out = kimg.concatenate_two_image(np.zeros((2, 2), np.uint8), np.full((2, 2, 3), 0.5), 1)
        assert out.dtype == np.float64

    def test_mismatched_extent_raises_numpy_error(self):
        with pytest.raises(ValueError, match="dimension"):
            kimg.concatenate_two_image(np.zeros((100, 200), np.uint8), np.zeros((90, 150, 3), np.uint8), 1)


class TestCrop:
    def test_fractional_size_is_truncated(self):
        img = np.arange(100 * 100).reshape(100, 100)
        out = kimg.crop_image(img, 10, 20, 30.9, 40.2)
        assert out.shape == (30, 40)
        assert out[0, 0] == img[10, 20] and out[-1, -1] == img[39, 59]

    def test_window_past_the_edge_is_cut(self):
        img = np.zeros((50, 60, 3), np.uint8)
        assert kimg.crop_image(img, 40, 50, 30, 30).shape == (10, 10, 3)

    def test_result_is_a_view(self):
        img = np.zeros((50, 60), np.uint8)
        out = kimg.crop_image(image=img, row_id=5, column_id=6, height=3, width=4)
        out[...] = 9
        assert img[5:8, 6:10].sum() == 9 * 12 and img.sum() == 9 * 12
        assert np.shares_memory(out, img)

    def test_negative_start_counts_from_the_end(self):
        img = np.arange(100).reshape(10, 10)
        np.testing.assert_array_equal(kimg.crop_image(img, -3, -4, 2, 2), img[-3:-1, -4:-2])

    def test_size_given_as_text_is_converted_by_int(self):
        img = np.zeros((20, 20))
        assert kimg.crop_image(img, 0, 0, "5", 3).shape == (5, 3)

    @pytest.mark.parametrize("row_id, column_id", [(1.0, 0), (0, 2.5), ("1", 0)])
    def test_non_integer_start_raises_type_error(self, row_id, column_id):
        with pytest.raises(TypeError):
            kimg.crop_image(np.zeros((20, 20)), row_id, column_id, 5, 5)

    def test_unconvertible_size_raises_conversion_error(self):
        with pytest.raises(ValueError, match="invalid literal"):
            kimg.crop_image(np.zeros((20, 20)), 0, 0, "five", 5)
        with pytest.raises(TypeError):
            kimg.crop_image(np.zeros((20, 20)), 0, 0, None, 5)
