// rotate_kps: the corner order of a point set, from NumPy's mean and the points' own comparisons, so
// that lists, arrays of any dtype and NumPy scalars are ordered exactly as the interpreter orders them.
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "pointscan/api.hpp"
#include "pointscan/values.hpp"

#include <array>

namespace korvane::pointscan {

using namespace pybind11::literals;

py::object rotate_kps(const py::object &kp1) {
  auto c = unpack_exact(np().attr("mean")(kp1, "axis"_a = 0), 2);
  // Slots 0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left; a later point replaces an earlier one.
  std::array<py::object, 4> slots;
  for (auto point : kp1) {
    auto xy = unpack_exact(point, 2);
    const bool top = pyop::less(xy[1], c[1]);
    const bool left = pyop::less(xy[0], c[0]);
    slots[top ? (left ? 0 : 1) : (left ? 3 : 2)] = py::reinterpret_borrow<py::object>(point);
  }
  py::list rows;
  for (auto &s : slots) {
    if (!s) return py::none();
    rows.append(s);
  }
  return np().attr("asarray")(rows);
}

}  // namespace korvane::pointscan
