// Glue of the pointscan module: the steps of the PointScan call on Python objects, and the small
// conversions they share. The numbers themselves are worked on in geometry.hpp.
#pragma once

#include "common/pyimports.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::pointscan {

// A number as the pipeline's native path takes it: an exact float, or an exact int small enough
// that double arithmetic on it is exact, the way the interpreter computes with it. Anything else
// (numpy scalars, bools, huge ints, other objects) goes through the interpreter's own operators.
struct PlainNumber {
  double d = 0;
  std::int64_t i = 0;
  bool is_int = false;
};
bool plain_number(PyObject *obj, PlainNumber &out);

// `a, b, ... = obj` for exactly n targets, with the interpreter's messages.
std::vector<py::object> unpack_exact(const py::handle &obj, std::size_t n);

// Python truthiness of `a < b` and `a > b`.
bool py_less(const py::handle &a, const py::handle &b);

// rotate_kps(kp1): the corners ordered top-left, top-right, bottom-right, bottom-left, or None.
py::object rotate_kps(const py::object &kp1);

// PointScan.load_obj_det_result and PointScan.gen_crop_kp_dict, on the object's attributes.
void load_obj_det_result(const py::object &self, const py::object &img);
void gen_crop_kp_dict(const py::object &self);

// The anomaly marking step of the call: reads `label` and the shape of `img`, writes the records'
// "is_anomaly".
void mark_anomalies(const py::object &self, const py::object &img, const py::object &label);

py::object check_bbox_overlapping(const py::object &box1, const py::object &box2);
void draw_bbox(const py::object &img, const py::object &bbox);

}  // namespace korvane::pointscan
