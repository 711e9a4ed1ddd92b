"""LineSegmentDetector: construction, the call's conversions, the result file and its failures."""

import ctypes
import re
import threading

import numpy as np
import pytest

from korvane.image import LineSegmentDetector
from reference.lsd import filled_rectangle, result_files, shapes_image

PARAMETERS = ["scale", "sigma_scale", "ang_th", "quant", "eps", "density_th", "n_bins", "max_grad"]
DEFAULTS = [0.8, 0.6, 22.5, 2.0, 0.0, 0.7, 1024, 255.0]


class FakeLibrary:
    """Stands in for the loaded library: lsdGet records its arguments and writes a given text."""

    def __init__(self, text, status=0):
        self.text, self.status, self.calls = text, status, []

    def lsdGet(self, *args):  # noqa: N802 - the library's name
        self.calls.append(args)
        if self.text is not None:
            with open(args[3], "w") as f:
                f.write(self.text)
        return self.status


def test_defaults_and_parameters_are_stored_unchanged():
    det = LineSegmentDetector()
    assert [getattr(det, name) for name in PARAMETERS] == DEFAULTS
    assert isinstance(det.lsdlib, ctypes.CDLL)
    values = [1, "0.6", None, [2], object(), 0.5, 512.0, -3]
    det = LineSegmentDetector(*values)  # nothing is converted or checked here
    assert [getattr(det, name) for name in PARAMETERS] == values
    det = LineSegmentDetector(max_grad=100.0, scale=1)
    assert (det.scale, det.max_grad, det.n_bins) == (1, 100.0, 1024)
    with pytest.raises(TypeError):
        LineSegmentDetector(0.8, scale=0.8)
    with pytest.raises(TypeError):
        LineSegmentDetector(*DEFAULTS, 1)


def test_help_texts():
    init_doc = LineSegmentDetector.__init__.__doc__
    for text in ["Scale the image by Gaussian filter to 'scale'.",
                 "Sigma for Gaussian filter is computed as sigma = sigma_scale/scale.",
                 "Gradient angle tolerance in degrees.", "Bound to the quantization error on the gradient norm.",
                 "Detection threshold, -log10(NFA).", "Minimal density of region points in rectangle.",
                 "Number of bins in pseudo-ordering of gradient modulus.",
                 "Gradient modulus in the highest bin. The default value corresponds to\n"]:
        assert text in init_doc
    assert "\n        the highest gradient modulus on images with gray levels in [0,255]." in init_doc
    call_doc = LineSegmentDetector.__call__.__doc__
    assert call_doc.startswith("Detects line segments in the provided image.")
    assert "Grayscale image." in call_doc
    assert "[[point1.x, point1.y, point2.x, point2.y, width]]" in call_doc


def test_call_returns_segment_rows_and_leaves_no_file(result_dir):
    found = LineSegmentDetector()(filled_rectangle())
    assert found.dtype == np.float64 and found.shape == (4, 7)
    assert result_files(result_dir) == []


def test_attributes_are_read_at_each_call(result_dir):
    det = LineSegmentDetector()
    img = shapes_image()
    first = det(img)
    det.eps = 1e9
    assert det(img).shape == (0, 7)
    det.eps = 0  # an int converts to a C double as well
    np.testing.assert_array_equal(det(img), first)


def test_fractional_n_bins_fails_at_call_time_and_leaves_no_file(result_dir):
    det = LineSegmentDetector(n_bins=512.0)
    with pytest.raises(TypeError):
        det(filled_rectangle())
    assert result_files(result_dir) == []


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint16, np.int64, np.float32, np.float16, bool])
def test_samples_reach_the_library_as_their_values(dtype):
    """Every dtype is handed over as the doubles of its values, not rescaled."""
    base = (filled_rectangle() > 100).astype(np.float64) * (1 if dtype is bool else 200)
    det = LineSegmentDetector(max_grad=255.0, quant=0.1 if dtype is bool else 2.0)
    expected = det(base)
    assert expected.shape[0] >= 4
    np.testing.assert_array_equal(det(base.astype(dtype)), expected)


def test_layouts_give_the_same_result():
    img = shapes_image()
    det = LineSegmentDetector()
    expected = det(img)
    np.testing.assert_array_equal(det(np.asfortranarray(img)), expected)
    wide = np.zeros((img.shape[0], img.shape[1] * 2), np.uint8)
    wide[:, ::2] = img
    np.testing.assert_array_equal(det(wide[:, ::2]), expected)  # strided view


def test_a_float_image_is_passed_unchanged():
    img = filled_rectangle().astype(np.float64) / 255.0  # levels 0.2 and 0.8: gradient 0.6 < rho
    assert LineSegmentDetector()(img).shape == (0, 7)
    assert LineSegmentDetector(quant=2.0 / 255, max_grad=1.0)(img).shape == (4, 7)


@pytest.mark.parametrize("img", [[[1, 2], [3, 4]], np.zeros((4, 4, 3), np.uint8), np.zeros((2, 2, 1))])
def test_not_an_array_or_three_dimensions_is_an_assertion(img, result_dir):
    with pytest.raises(AssertionError) as info:
        LineSegmentDetector()(img)
    assert str(info.value) == ""
    assert result_files(result_dir) == []


@pytest.mark.parametrize("img, message", [(np.zeros(5), "not enough values to unpack (expected 2, got 1)"),
                                          (np.array(3.0), "not enough values to unpack (expected 2, got 0)")])
def test_wrong_rank_fails_at_unpacking(img, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        LineSegmentDetector()(img)


@pytest.mark.parametrize(
    "change, img, words",
    [({"scale": 0.0}, None, "scale"), ({"scale": -1}, None, "scale"), ({"scale": float("nan")}, None, "scale"),
     ({"sigma_scale": 0.0}, None, "sigma_scale"), ({"ang_th": 0.0}, None, "ang_th"),
     ({"ang_th": 180.0}, None, "ang_th"), ({"quant": -0.1}, None, "quant"),
     ({"density_th": -0.01}, None, "density_th"), ({"density_th": 1.5}, None, "density_th"),
     ({"n_bins": 0}, None, "n_bins"), ({"max_grad": 0.0}, None, "max_grad"),
     ({}, np.zeros((0, 5)), "rows"), ({}, np.zeros((5, 0)), "cols"),
     ({}, np.array([[0.0, np.nan], [1, 2]]), "NaN"), ({}, np.array([[np.inf, 0.0]]), "infinite")])
def test_rejected_input_raises_value_error_and_removes_the_file(change, img, words, result_dir):
    det = LineSegmentDetector(**change)
    with pytest.raises(ValueError, match="lsdGet rejected the input") as info:
        det(filled_rectangle() if img is None else img)
    assert words in str(info.value)
    assert result_files(result_dir) == []


def test_stand_in_library_gets_the_c_values(result_dir):
    fake = FakeLibrary("1 5 1.5 2.5 3.5 4.5 5.0")
    det = LineSegmentDetector(n_bins=7, max_grad=3)
    det.lsdlib = fake
    img = np.array([[1, 2, 3], [4, 5, 6]], np.uint8)
    np.testing.assert_array_equal(det(img), [[1.5, 2.5, 3.5, 4.5, 5.0]])
    (args,) = fake.calls
    buffer, rows, cols, path = args[:4]
    assert list(buffer) == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert (type(rows), rows.value, cols.value) == (ctypes.c_int, 2, 3)
    assert isinstance(path, bytes) and path.startswith(str(result_dir).encode() + b"/pylsd-")
    assert path.endswith(b".ntl.txt")
    assert [type(a) for a in args[4:]] == [ctypes.c_double] * 6 + [ctypes.c_int, ctypes.c_double]
    assert [a.value for a in args[4:]] == [0.8, 0.6, 22.5, 2.0, 0.0, 0.7, 7, 3.0]
    assert result_files(result_dir) == []


@pytest.mark.parametrize("text, expected", [
    ("0 7", np.zeros((0, 7))), ("  0 5\n", np.zeros((0, 5))),
    ("2 2 1 2 3 4", [[1, 2], [3, 4]]),
    ("1 3 -1.5e2 0.25 7", [[-150.0, 0.25, 7.0]]),
    # Tokens the interpreter's int() and float() accept beyond the library's own output.
    ("+1 2 +1_0 inf", [[10.0, np.inf]]), ("1 2 1.0\n 2.0", [[1.0, 2.0]]),
])
def test_result_file_parsing(text, expected, result_dir):
    det = LineSegmentDetector()
    det.lsdlib = FakeLibrary(text)
    found = det(np.zeros((2, 2)))
    assert found.dtype == np.float64
    np.testing.assert_array_equal(found, np.asarray(expected, float))
    assert result_files(result_dir) == []


@pytest.mark.parametrize("text", ["", "1 2\n3 4", "1  2 3 4", "1 2 3 x", "1.0 2 3 4", "1 2 3\n4", "7"])
def test_result_file_in_wrong_format_raises_and_is_kept(text, result_dir):
    det = LineSegmentDetector()
    det.lsdlib = FakeLibrary(text)
    with pytest.raises(ValueError):
        det(np.zeros((2, 2)))
    assert len(result_files(result_dir)) == 1


def test_empty_result_file_raises_and_is_kept(result_dir):
    det = LineSegmentDetector()
    det.lsdlib = FakeLibrary(None)  # writes nothing, reports success
    with pytest.raises(ValueError):
        det(np.zeros((2, 2)))
    assert len(result_files(result_dir)) == 1


@pytest.mark.parametrize("text", ["2 7 1 2 3", "99999999999999 2 1 2 3"])
def test_wrong_value_count_fails_in_reshape_and_keeps_the_file(text, result_dir):
    det = LineSegmentDetector()
    det.lsdlib = FakeLibrary(text)
    count, dim, *values = text.split()
    with pytest.raises(ValueError) as numpy_error:  # NumPy's own words (on 32 bits a huge count has others)
        np.array(values, float).reshape(int(count), int(dim))
    with pytest.raises(ValueError, match=re.escape(str(numpy_error.value))):
        det(np.zeros((2, 2)))
    assert len(result_files(result_dir)) == 1


def test_two_threads_detect_at_once(result_dir):
    det = LineSegmentDetector()
    images = [shapes_image(seed=s) for s in range(2)] + [filled_rectangle(), np.rot90(shapes_image()).copy()]
    expected = [det(img) for img in images]
    results = {}
    barrier = threading.Barrier(2)

    def work(k):
        barrier.wait()
        for _ in range(5):
            for i in range(k, len(images), 2):
                results.setdefault(i, []).append(det(images[i]))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, runs in results.items():
        assert len(runs) == 5
        for found in runs:
            np.testing.assert_array_equal(found, expected[i])
    assert result_files(result_dir) == []


def test_without_assertions_a_colour_image_fails_at_unpacking():
    import subprocess
    import sys

    code = ("import numpy as np\nfrom korvane.image import LineSegmentDetector\n"
            "try:\n    LineSegmentDetector()(np.zeros((4, 4, 3)))\n"
            "except ValueError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "too many values to unpack (expected 2)"
