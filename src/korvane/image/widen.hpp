// The grey test and three-channel widening that several image functions share.
#pragma once

#include <pybind11/numpy.h>

namespace korvane::image {

namespace py = pybind11;

// True exactly when obj.shape has two entries; reads nothing but `shape`.
bool check_is_gray(const py::handle &obj);

// H x W -> new contiguous H x W x 3 array of the same dtype, each channel equal to the input.
// Native for every dtype without Python objects; NumPy's repeat otherwise.
py::array widen_to_three(const py::array &plane);

// widen_to_three for an arbitrary object that is a 2-D array; anything else goes to NumPy as
// np.repeat(obj[..., None], 3, axis=-1) would take it.
py::object widen_object(const py::object &obj);

}  // namespace korvane::image
