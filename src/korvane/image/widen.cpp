#include "image/widen.hpp"

#include "common/arrays.hpp"
#include "common/pyimports.hpp"
#include "image/kernels/widen.hpp"

namespace korvane::image {

bool check_is_gray(const py::handle &obj) { return py::len(obj.attr("shape")) == 2; }

namespace {

// Below this many samples the copy is too short to be worth dropping the GIL.
constexpr std::size_t kNoGilSamples = 1 << 16;

py::object numpy_widen(const py::object &obj) {
  py::object expanded = obj[py::make_tuple(py::ellipsis(), py::none())];
  return np().attr("repeat")(expanded, 3, py::arg("axis") = -1);
}

}  // namespace

py::array widen_to_three(const py::array &plane) {
  if (plane.ndim() != 2 || !is_pod_dtype(plane.dtype()))
    return py::reinterpret_steal<py::array>(numpy_widen(plane).release());
  const auto rows = plane.shape(0), cols = plane.shape(1);
  py::array out(plane.dtype(), std::vector<py::ssize_t>{rows, cols, 3});
  PlaneView view{static_cast<const std::byte *>(plane.data()), rows, cols, plane.strides(0),
                 plane.strides(1), static_cast<std::size_t>(plane.itemsize())};
  auto *dst = static_cast<std::byte *>(out.mutable_data());
  if (static_cast<std::size_t>(rows * cols) >= kNoGilSamples) {
    py::gil_scoped_release nogil;
    korvane::image::widen_to_three(view, dst);
  } else {
    korvane::image::widen_to_three(view, dst);
  }
  return out;
}

py::object widen_object(const py::object &obj) {
  if (py::isinstance<py::array>(obj)) return widen_to_three(py::reinterpret_borrow<py::array>(obj));
  return numpy_widen(obj);
}

}  // namespace korvane::image
