// Three-channel widening, shared by alignment, thresholds, files and the heat-map overlay (the grey
// test itself, a public function, is declared in api.hpp).
#pragma once

#include <pybind11/numpy.h>

namespace korvane::image {

namespace py = pybind11;

// H x W -> new contiguous H x W x 3 array of the same dtype, each channel equal to the input.
// Native for every dtype without Python objects; NumPy's repeat otherwise.
py::array widen_to_three(const py::array &plane);

// widen_to_three for an object that is exactly a numpy.ndarray of two dimensions; anything else goes
// to NumPy as np.repeat(obj[..., None], 3, axis=-1) would take it.
py::object widen_object(const py::object &obj);

}  // namespace korvane::image
