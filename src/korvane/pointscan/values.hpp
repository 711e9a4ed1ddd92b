// How the glue reads the Python values of the pipeline: numbers it may compute with natively, and
// `a, b, ... = obj` with the interpreter's own errors.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::pointscan {

namespace py = pybind11;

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

}  // namespace korvane::pointscan
