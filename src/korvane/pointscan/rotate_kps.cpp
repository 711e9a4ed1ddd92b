// rotate_kps: the corner order of a point set, natively for point arrays and lists of plain
// numbers, the interpreter's way for everything else.
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "pointscan/api.hpp"
#include "pointscan/kernels/geometry.hpp"
#include "pointscan/values.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <optional>

namespace korvane::pointscan {

using namespace pybind11::literals;

namespace {

// NumPy's mean, then the slot tests with the objects' own comparisons: for any kind of point set.
py::object rotate_kps_interpreted(const py::object &kp1) {
  py::object mean = np().attr("mean")(kp1, "axis"_a = 0);
  auto c = unpack_exact(mean, 2);
  std::array<py::object, 4> slots;
  for (auto point : kp1) {
    auto xy = unpack_exact(point, 2);
    const bool top = pyop::less(xy[1], c[1]);
    const bool left = pyop::less(xy[0], c[0]);
    const int s = top ? (left ? 0 : 1) : (left ? 3 : 2);
    slots[static_cast<std::size_t>(s)] = py::reinterpret_borrow<py::object>(point);
  }
  py::list rows;
  for (auto &s : slots) {
    if (!s) return py::none();
    rows.append(s);
  }
  return np().attr("asarray")(rows);
}

template <typename T>
std::optional<std::array<std::size_t, 4>> order_array(const py::array &a) {
  auto c = py::reinterpret_steal<py::array>(np().attr("ascontiguousarray")(a, "dtype"_a = py::dtype::of<T>()).release());
  return geometry::order_corners(static_cast<const T *>(c.data()), static_cast<std::size_t>(c.shape(0)), 2);
}

}  // namespace

py::object rotate_kps(const py::object &kp1) {
  const bool is_array = py::isinstance<py::array>(kp1);
  if (!is_array && !PyList_Check(kp1.ptr()) && !PyTuple_Check(kp1.ptr())) return rotate_kps_interpreted(kp1);
  py::array a;
  if (is_array) {
    a = py::reinterpret_borrow<py::array>(kp1);
  } else {
    try {
      a = py::reinterpret_steal<py::array>(np().attr("asarray")(kp1).release());
    } catch (py::error_already_set &) {
      return rotate_kps_interpreted(kp1);  // ragged and the like: NumPy's mean raises as it should
    }
  }
  if (a.ndim() != 2 || a.shape(1) != 2 || a.shape(0) == 0) return rotate_kps_interpreted(kp1);
  const py::dtype dt = a.dtype();
  std::optional<std::array<std::size_t, 4>> order;
  if (dt.kind() == 'f' && dt.itemsize() == 4)
    order = order_array<float>(a);  // NumPy keeps float32 for the mean and its comparisons
  else if ((dt.kind() == 'f' && dt.itemsize() == 8) || dt.kind() == 'i' || dt.kind() == 'u')
    order = order_array<double>(a);
  else
    return rotate_kps_interpreted(kp1);
  if (!order) return py::none();
  py::list rows;
  if (is_array) {
    for (auto i : *order) rows.append(py::int_(i));
    return pyop::getitem(kp1, rows);  // fancy indexing keeps the array's type and values
  }
  for (auto i : *order) rows.append(pyop::getitem(kp1, static_cast<py::ssize_t>(i)));
  return np().attr("asarray")(rows);
}

}  // namespace korvane::pointscan
