// LineSegmentDetector.visualize_line_segment: segments drawn as dark strokes on a white mask.
#include "common/errors.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "image/api.hpp"
#include "image/imports.hpp"

#include <pybind11/numpy.h>

#include <cmath>

namespace korvane::image {

namespace {

// One stroke of cv2.line: its end points and thickness.
struct Stroke {
  py::object pt1, pt2, thickness;
};

// int(v) and math.ceil(v) of the interpreter: native where the result is exact, the interpreter's
// own for huge values, NaN and infinities (its big ints, its errors).
bool exact_int(double v) { return std::isfinite(v) && std::fabs(v) < 9.0e15; }
py::object py_int(double v) {
  return exact_int(v) ? py::int_(static_cast<long long>(v)) : builtin_int()(py::float_(v));
}
py::object py_ceil(double v) {
  return exact_int(v) ? py::int_(static_cast<long long>(std::ceil(v))) : math_ceil()(py::float_(v));
}

// The stroke of row i of a float64 array with at least five columns, read natively.
Stroke stroke_native(const py::array_t<double> &lines, py::ssize_t i) {
  auto at = [&](py::ssize_t k) { return *lines.data(i, k); };
  // The interpreter's width / 4 is this same IEEE division.
  return {py::make_tuple(py_int(at(0)), py_int(at(1))), py::make_tuple(py_int(at(2)), py_int(at(3))),
          py_ceil(at(4) / 4.0)};
}

// (int(lines[i, 0]), int(lines[i, 1])), (int(lines[i, 2]), int(lines[i, 3])) and
// math.ceil(lines[i, 4] / 4), element by element as NumPy indexes any other array.
Stroke stroke_interpreted(const py::object &lines, py::ssize_t i) {
  auto at = [&](int k) { return pyop::getitem(lines, py::make_tuple(i, k)); };
  py::object &int_ = builtin_int();
  return {py::make_tuple(int_(at(0)), int_(at(1))), py::make_tuple(int_(at(2)), int_(at(3))),
          math_ceil()(pyop::truediv(at(4), py::int_(4)))};
}

}  // namespace

py::object visualize_line_segment(const py::object & /*self: unused*/, const py::object &image,
                                  const py::object &lines, const py::object &mode) {
  auto &numpy = np();
  py::tuple size = pyop::getitem(image.attr("shape"), py::slice(0, 2, 1));
  py::object mask = pyop::mul(py::int_(255), numpy.attr("ones")(size));
  py::object line = cv2().attr("line");
  const auto count = pyop::getitem(lines.attr("shape"), 0).cast<py::ssize_t>();
  const bool native = py::isinstance<py::array_t<double>>(lines) &&
                      py::reinterpret_borrow<py::array>(lines).ndim() == 2 &&
                      py::reinterpret_borrow<py::array>(lines).shape(1) >= 5;
  auto arr = native ? py::reinterpret_borrow<py::array_t<double>>(lines) : py::array_t<double>();
  for (py::ssize_t i = 0; i < count; ++i) {
    const Stroke s = native ? stroke_native(arr, i) : stroke_interpreted(lines, i);
    line(mask, s.pt1, s.pt2, 0, s.thickness);
  }
  if (pyop::equals(mode, py::str("overlay"))) return overlay_heatmap_on_image(image, mask);
  if (pyop::equals(mode, py::str("heatmap"))) return mask;
  raise_error(PyExc_NotImplementedError);
}

}  // namespace korvane::image
