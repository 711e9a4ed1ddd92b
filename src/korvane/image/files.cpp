// Image files, windows and layout.
#include "common/errors.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "image/api.hpp"
#include "image/imports.hpp"
#include "image/widen.hpp"

namespace korvane::image {

using namespace pybind11::literals;

py::object load_image(const py::object &path, const py::object &mode) {
  auto &cv = cv2();
  if (pyop::equals(mode, py::str("BGR"))) return cv.attr("imread")(path);
  if (pyop::equals(mode, py::str("grey"))) return cv.attr("imread")(path, 0);
  raise_error(PyExc_NotImplementedError);
}

void save_image(const py::object &path, const py::object &image) {
  check_assert([&] { return PyUnicode_Check(path.ptr()) != 0; });
  py::object written = cv2().attr("imwrite")(path, image);
  // imwrite reports an unwritable target (missing folder, no permission, full disk) only by its
  // flag; returning as if the file existed would lose the image silently.
  if (!truthy(written)) {
    py::object text = py::str("cannot write image file {!r}").format(path);
    PyErr_SetObject(PyExc_OSError, text.ptr());
    throw py::error_already_set();
  }
}

void show_image(const py::object &image, const py::object &title) {
  matplotlib().attr("use")("TkAgg");
  // pyplot is imported only now, after the backend is chosen.
  py::module_ &plt = pyplot();
  if (py::isinstance<py::list>(image) || py::len(image.attr("shape")) == 4) {
    py::object made = plt.attr("subplots")(1, py::len(image));
    py::object axes = pyop::getitem(made, 1);
    // subplots(1, 1) gives the Axes itself rather than an array of one.
    if (!py::isinstance<py::array>(axes)) axes = py::make_tuple(axes);
    py::ssize_t i = 0;
    for (py::handle item : image) {
      py::object ax = pyop::getitem(axes, i++);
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

py::object concatenate_two_image(py::object img0, py::object img1, const py::object &axis) {
  const auto dims0 = py::len(img0.attr("shape")), dims1 = py::len(img1.attr("shape"));
  if (dims0 != dims1) {
    if (dims0 != 3)
      img0 = widen_object(img0);
    else
      img1 = widen_object(img1);
  }
  py::list both;
  both.append(img0);
  both.append(img1);
  return np().attr("concatenate")(both, "axis"_a = axis);
}

// image[row_id:row_id + int(height), column_id:column_id + int(width)], a view of `image`.
py::object crop_image(const py::object &image, const py::object &row_id, const py::object &column_id,
                      const py::object &height, const py::object &width) {
  py::object rows_end = pyop::add(row_id, pyop::to_int(height));
  py::object cols_end = pyop::add(column_id, pyop::to_int(width));
  py::object rows = steal_or_throw(PySlice_New(row_id.ptr(), rows_end.ptr(), nullptr));
  py::object cols = steal_or_throw(PySlice_New(column_id.ptr(), cols_end.ptr(), nullptr));
  return pyop::getitem(image, py::make_tuple(rows, cols));
}

}  // namespace korvane::image
