// How the glue reads the Python values of the pipeline: `a, b, ... = obj`, with the interpreter's
// own semantics and errors.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace korvane::pointscan {

namespace py = pybind11;

// `a, b, ... = obj` for exactly n targets, with the interpreter's messages.
std::vector<py::object> unpack_exact(const py::handle &obj, std::size_t n);

}  // namespace korvane::pointscan
