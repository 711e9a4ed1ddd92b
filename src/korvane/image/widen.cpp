/*
 * Turns a two-dimensional plane into three equal channels, with a native path and a NumPy
 * fallback. Objects enter through widen_object, which sends exact arrays to widen_to_three and the
 * rest to NumPy. That function makes a second choice by dimensions and dtype, so an exact array
 * can still end up in the fallback.
 */
#include "image/widen.hpp"

#include "common/arrays.hpp"
#include "common/gil.hpp"
#include "common/pyimports.hpp"
#include "image/api.hpp"
#include "image/kernels/widen.hpp"
#include "native/sizes.hpp"

namespace korvane::image {

// Only the number of axes counts, so an H x W x 1 image is not grey here.
bool check_is_gray(const py::handle &image) { return py::len(image.attr("shape")) == 2; }

namespace {

// np.repeat(obj[..., None], 3, axis=-1), evaluated by NumPy.
py::object widen_interpreted(const py::object &obj) {
  // The new last axis is what gets repeated: (2, 5) becomes (2, 5, 1), then (2, 5, 3).
  py::object expanded = obj[py::make_tuple(py::ellipsis(), py::none())];
  return np().attr("repeat")(expanded, 3, py::arg("axis") = -1);
}

}  // namespace

py::array widen_to_three(const py::array &plane) {
  if (plane.ndim() != 2 || !is_pod_dtype(plane.dtype()))
    return py::reinterpret_steal<py::array>(widen_interpreted(plane).release());
  const auto rows = plane.shape(0), cols = plane.shape(1);
  // NumPy refuses an output whose size overflows, with its own error.
  py::array out(plane.dtype(), std::vector<py::ssize_t>{rows, cols, 3});
  // Both strides go along, so transposed or stepped planes need no copy first.
  PlaneView view{static_cast<const std::byte *>(plane.data()), rows, cols, plane.strides(0),
                 plane.strides(1), static_cast<std::size_t>(plane.itemsize())};
  auto *dst = static_cast<std::byte *>(out.mutable_data());
  {
    ReleaseGilFor nogil(element_count({rows, cols}));
    korvane::image::widen_to_three(view, dst);
  }
  return out;
}

py::object widen_object(const py::object &obj) {
  // NumPy's repeat keeps a subclass's type.
  if (is_exact_ndarray(obj)) return widen_to_three(py::reinterpret_borrow<py::array>(obj));
  return widen_interpreted(obj);
}

}  // namespace korvane::image
