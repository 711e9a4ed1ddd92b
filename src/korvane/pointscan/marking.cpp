// Annotation boxes and anomaly marking: the marking step of the call, the overlap test and the
// annotation drawing.
#include "common/errors.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "pointscan/api.hpp"
#include "pointscan/imports.hpp"
#include "pointscan/kernels/geometry.hpp"

#include <array>
#include <string>
#include <vector>

namespace korvane::pointscan {

using namespace pybind11::literals;

namespace {

// `*obj` among a call's arguments: appends the items of any iterable, with the interpreter's message
// otherwise.
void append_star(std::vector<py::object> &args, const py::handle &obj) {
  auto items = py::reinterpret_steal<py::list>(PySequence_List(obj.ptr()));
  if (!items) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
        !PySequence_Check(obj.ptr())) {
      PyErr_Clear();
      throw py::type_error(std::string("Value after * must be an iterable, not ") + Py_TYPE(obj.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  for (auto item : items) args.push_back(py::reinterpret_borrow<py::object>(item));
}

// The argument check of the one-axis test isOverlapping1D(min1, max1, min2, max2), which is local
// to check_bbox_overlapping and reports itself by that qualified name.
void check_one_axis_arguments(std::size_t given) {
  const std::string fn = "check_bbox_overlapping.<locals>.isOverlapping1D()";
  if (given > 4)
    throw py::type_error(fn + " takes 4 positional arguments but " + std::to_string(given) + " were given");
  if (given == 4) return;
  static const std::array<const char *, 4> names{"'min1'", "'max1'", "'min2'", "'max2'"};
  const std::size_t missing = 4 - given;
  std::string list;
  for (std::size_t i = given; i < 4; ++i) {
    if (i > given) list += missing == 2 ? " and " : (i == 3 ? ", and " : ", ");
    list += names[i];
  }
  throw py::type_error(fn + " missing " + std::to_string(missing) + " required positional argument" +
                       (missing == 1 ? "" : "s") + ": " + list);
}

// isOverlapping1D(*a): max1 - min2 > 0 and max2 - min1 > 0 with the objects' own arithmetic; the
// result is what the `and` expression yields.
py::object overlap_1d(const std::vector<py::object> &a) {
  check_one_axis_arguments(a.size());
  py::int_ zero(0);
  py::object first = pyop::compare(pyop::sub(a[1], a[2]), zero, Py_GT);
  if (!truthy(first)) return first;
  return pyop::compare(pyop::sub(a[3], a[0]), zero, Py_GT);
}

// isOverlapping1D(*box1[axis], *box2[axis])
py::object axis_test(const py::object &box1, const py::object &box2, const char *axis) {
  std::vector<py::object> args;
  append_star(args, box1[axis]);
  append_star(args, box2[axis]);
  return overlap_1d(args);
}

const py::tuple &non_defect_classes() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::tuple> slot;
  return slot.call_once_and_store_result([] { return py::make_tuple("OK", "KT", "KTMD"); }).get_stored();
}

// The crop's corner box through NumPy's min and max, shrunk by the margin with the objects' own
// arithmetic, tested against the annotation box.
bool crop_overlaps(const py::object &kps_orig, const geometry::OverlapBox &annotation) {
  auto &numpy = np();
  py::slice all{py::none(), py::none(), py::none()};
  py::object col_x = pyop::getitem(kps_orig, py::make_tuple(all, 0));
  py::object xmin = numpy.attr("min")(col_x), xmax = numpy.attr("max")(col_x);
  py::object col_y = pyop::getitem(kps_orig, py::make_tuple(all, 1));
  py::object ymin = numpy.attr("min")(col_y), ymax = numpy.attr("max")(col_y);
  py::int_ margin(geometry::kMarkMargin);
  std::vector<py::object> x{py::float_(annotation.x.lo), py::float_(annotation.x.hi), pyop::add(xmin, margin),
                            pyop::sub(xmax, margin)};
  if (!truthy(overlap_1d(x))) return false;
  std::vector<py::object> y{py::float_(annotation.y.lo), py::float_(annotation.y.hi), pyop::add(ymin, margin),
                            pyop::sub(ymax, margin)};
  return truthy(overlap_1d(y));
}

// a / 2, as the interpreter computes it.
py::object half(const py::handle &a) { return pyop::truediv(a, py::int_(2)); }

}  // namespace

void mark_anomalies(const py::object &self, const py::object &img, const py::object &label) {
  for (auto line : label) {
    py::object parts = line.attr("split")(" ");
    py::object table = self.attr("anomaly_classes");
    if (table.is_none())
      throw py::type_error("annotation lines need anomaly_classes: label was given, but this PointScan was made "
                           "with anomaly_classes=None (pass a table whose \"names\" gives each class id's name)");
    py::object class_id = pyop::to_int(pyop::getitem(parts, 0));
    py::object name = table["names"][class_id];
    std::vector<double> values;
    const auto n_parts = py::len(parts);
    for (std::size_t i = 1; i < n_parts; ++i) {
      py::object v = pyop::to_float(pyop::getitem(parts, static_cast<py::ssize_t>(i)));
      values.push_back(PyFloat_AsDouble(v.ptr()));
    }
    if (pyop::contains(non_defect_classes(), name)) continue;
    py::object shape = img.attr("shape");
    const double height = py::cast<double>(pyop::getitem(shape, 0));
    const double width = py::cast<double>(pyop::getitem(shape, 1));
    if (values.size() < 4) throw py::index_error("list index out of range");
    const auto annotation = geometry::annotation_box(values[0], values[1], values[2], values[3], width, height);
    py::object mapping = self.attr("crop_kp_dict");
    for (auto cid : mapping) {
      py::object rec = mapping[cid];
      py::object kps_orig = rec["kps_orig"];
      if (kps_orig.is_none()) continue;  // corners that could not be ordered give no crop
      if (crop_overlaps(kps_orig, annotation)) rec["is_anomaly"] = 1;
    }
  }
}

py::object check_bbox_overlapping(const py::object &box1, const py::object &box2) {
  py::object x = axis_test(box1, box2, "x");
  if (!truthy(x)) return x;
  return axis_test(box1, box2, "y");
}

void draw_bbox(const py::object &img, const py::object &bbox) {
  py::object shape = img.attr("shape");
  py::object height = pyop::getitem(shape, 0), width = pyop::getitem(shape, 1);
  py::object cx = pyop::mul(pyop::getitem(bbox, 0), width), cy = pyop::mul(pyop::getitem(bbox, 1), height);
  py::object hw = half(pyop::mul(pyop::getitem(bbox, 2), width)), hh = half(pyop::mul(pyop::getitem(bbox, 3), height));
  py::object x1 = pyop::sub(cx, hw), x2 = pyop::add(cx, hw);
  py::object y1 = pyop::sub(cy, hh), y2 = pyop::add(cy, hh);
  auto &cv = cv2();
  cv.attr("rectangle")(img, py::make_tuple(pyop::to_int(x1), pyop::to_int(y1)), py::make_tuple(pyop::to_int(x2), pyop::to_int(y2)),
                       py::make_tuple(255, 0, 0), "thickness"_a = 2);
  // Named by the clock in the shortest form that reads back to the same double.
  py::object now = time_module().attr("time")();
  std::string name = std::string(py::str(py::repr(now))) + ".png";
  // imwrite reports some failures (no such folder, an encoder that refuses) only by its result.
  if (!truthy(cv.attr("imwrite")(name, img)))
    raise_error(PyExc_OSError, "cv2.imwrite could not write the image file '" + name +
                                   "' in the current working directory");
}

}  // namespace korvane::pointscan
