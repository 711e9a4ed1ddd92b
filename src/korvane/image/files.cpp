// Bindings of the image module: image files, windows and layout.
#include "common/pyops.hpp"
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/pyimports.hpp"
#include "image/bindings.hpp"
#include "image/imports.hpp"
#include "image/widen.hpp"

namespace korvane::image {

using namespace pybind11::literals;

namespace {

bool equals(const py::handle &a, const char *text) {
  const int eq = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq != 0;
}

py::object load_image(const py::object &path, const py::object &mode) {
  auto &cv = cv2();
  if (equals(mode, "BGR")) return cv.attr("imread")(path);
  if (equals(mode, "grey")) return cv.attr("imread")(path, 0);
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

void save_image(const py::object &path, const py::object &image) {
  check_assert([&] { return PyUnicode_Check(path.ptr()) != 0; });
  py::object written = cv2().attr("imwrite")(path, image);
  // imwrite reports an unwritable target (missing folder, no permission, full disk) only by its
  // flag; returning as if the file existed would lose the image silently.
  const int ok = PyObject_IsTrue(written.ptr());
  if (ok < 0) throw py::error_already_set();
  if (ok == 0) {
    py::object text = py::str("cannot write image file {!r}").format(path);
    PyErr_SetObject(PyExc_OSError, text.ptr());
    throw py::error_already_set();
  }
}

void show_image(const py::object &image, const py::object &title) {
  matplotlib().attr("use")("TkAgg");
  // pyplot is imported only now, after the backend is chosen.
  py::module_ plt = py::module_::import("matplotlib.pyplot");
  if (py::isinstance<py::list>(image) || py::len(image.attr("shape")) == 4) {
    py::object made = plt.attr("subplots")(1, py::len(image));
    py::object axes = made[py::int_(1)];
    // subplots(1, 1) gives the Axes itself rather than an array of one.
    if (!py::isinstance<py::array>(axes)) axes = py::make_tuple(axes);
    py::ssize_t i = 0;
    for (py::handle item : image) {
      py::object ax = axes[py::int_(i++)];
      ax.attr("imshow")(item);
      ax.attr("axis")("off");
    }
  } else {
    plt.attr("imshow")(image);
    plt.attr("axis")("off");
  }
  if (!title.is_none()) plt.attr("title")(title);
  plt.attr("show")();
  plt.attr("close")();
}

// np.repeat(img[..., None], 3, axis=-1); native for a plain 2-D array.
py::object widen(const py::object &img) {
  if (py::type::handle_of(img).is(np().attr("ndarray"))) return widen_object(img);
  py::object expanded = img[py::make_tuple(py::ellipsis(), py::none())];
  return np().attr("repeat")(expanded, 3, "axis"_a = -1);
}

py::object concatenate_two_image(py::object img0, py::object img1, const py::object &axis) {
  const auto dims0 = py::len(img0.attr("shape")), dims1 = py::len(img1.attr("shape"));
  if (dims0 != dims1) {
    if (dims0 != 3)
      img0 = widen(img0);
    else
      img1 = widen(img1);
  }
  py::list both;
  both.append(img0);
  both.append(img1);
  return np().attr("concatenate")(both, "axis"_a = axis);
}

// image[row_id:row_id + int(height), column_id:column_id + int(width)], a view of `image`.
py::object crop_image(const py::object &image, const py::object &row_id, const py::object &column_id,
                      const py::object &height, const py::object &width) {
  py::object rows_end = steal_or_throw(PyNumber_Add(row_id.ptr(), steal_or_throw(PyNumber_Long(height.ptr())).ptr()));
  py::object cols_end =
      steal_or_throw(PyNumber_Add(column_id.ptr(), steal_or_throw(PyNumber_Long(width.ptr())).ptr()));
  py::object rows = steal_or_throw(PySlice_New(row_id.ptr(), rows_end.ptr(), nullptr));
  py::object cols = steal_or_throw(PySlice_New(column_id.ptr(), cols_end.ptr(), nullptr));
  return image[py::make_tuple(rows, cols)];
}

}  // namespace

void bind_files(py::module_ &m) {
  m.def("load_image", &load_image, py::arg("path"), py::arg("mode") = "BGR",
        R"doc(Read an image file with OpenCV.

Parameters
----------
path : str
    File path, passed to OpenCV ``imread`` unchanged.
mode : {"BGR", "grey"}, default "BGR"
    "BGR" reads colour (H x W x 3, channels B, G, R); "grey" reads one plane (H x W). Case-sensitive.

Returns
-------
ndarray or None
    The 8-bit image, or ``None`` when the file is missing or cannot be decoded.

Raises
------
NotImplementedError
    Any other mode (also "gray").
)doc");

  m.def("save_image", &save_image, py::arg("path"), py::arg("image"),
        R"doc(Write an image file with OpenCV ``imwrite``; the extension selects the format.

Parameters
----------
path : str
    Target path; must be a ``str`` (bytes and path objects are refused).
image : ndarray
    Image to write.

Raises
------
AssertionError
    ``path`` is not a ``str``; nothing is written. Skipped under ``python -O``.
OSError
    ``imwrite`` reported that it could not write the file; the message names the path.
)doc");

  m.def("show_image", &show_image, py::arg("image"), py::arg("title") = py::none(),
        R"doc(Show one image, or a row of images, in a Matplotlib window (TkAgg backend).

The backend is set to TkAgg on every call. Images are drawn as they are: no channel reordering, so
B, G, R arrays appear with red and blue exchanged; grey ones get Matplotlib's default colour map.
Returns after the window has been closed.

Parameters
----------
image : ndarray or list of ndarray
    One image; or a list, or an N x H x W (x C) array, drawn as one row of N panels without axes.
title : str, optional
    Title over the single image, or over the last (rightmost) panel.
)doc");

  m.def("concatenate_two_image", &concatenate_two_image, py::arg("img0"), py::arg("img1"), py::arg("axis"),
        R"doc(Join two images along an axis, widening a grey one to three channels first.

When the two differ in their number of dimensions, ``img0`` is widened unless it has three, else
``img1`` is; widening repeats the samples along a new last axis three times.

Parameters
----------
img0, img1 : ndarray
    The images, ``img0`` first.
axis : int
    As in NumPy ``concatenate``: 0 stacks ``img1`` below, 1 places it to the right.

Returns
-------
ndarray
    New joined array (NumPy's errors when the other extents differ).

Example
-------
>>> concatenate_two_image(np.zeros((100, 200), np.uint8), np.zeros((100, 150, 3), np.uint8), 1).shape
(100, 350, 3)
)doc");

  m.def("crop_image", &crop_image, py::arg("image"), py::arg("row_id"), py::arg("column_id"), py::arg("height"),
        py::arg("width"),
        R"doc(A window of an image, as a view that shares its samples.

Parameters
----------
image : ndarray
    The image.
row_id, column_id : int
    Top row and left column; negative values count from the end, as in slicing.
height, width : int or float
    Window size, converted with ``int()`` (a fraction is truncated toward zero).

Returns
-------
ndarray
    ``image[row_id:row_id + int(height), column_id:column_id + int(width)]``; cut at the edges, and
    writing into it changes ``image``.
)doc");
}

}  // namespace korvane::image
