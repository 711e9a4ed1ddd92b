// NumPy argument handling shared by the modules: type checks with messages that name the argument,
// and dispatch from a NumPy dtype to the C++ sample type a kernel is instantiated for.
#pragma once

#include "common/pyimports.hpp"
#include "native/byte_order.hpp"
#include "native/sizes.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {

namespace py = pybind11;

inline std::vector<py::ssize_t> shape_of(const py::array &a) {
  return {a.shape(), a.shape() + a.ndim()};
}

inline std::vector<py::ssize_t> strides_of(const py::array &a) {
  return {a.strides(), a.strides() + a.ndim()};
}

// Exactly numpy.ndarray: a subclass may change what indexing, comparison and arithmetic mean.
inline bool is_exact_ndarray(const py::handle &obj) { return py::type::handle_of(obj).is(np().attr("ndarray")); }

// Element count with overflow checked, for allocations derived from array extents.
inline std::size_t checked_count(const std::vector<py::ssize_t> &shape) { return element_count(shape); }

// Calls f.template operator()<T>() for the C++ type of a numeric (or bool) dtype and returns true;
// returns false for any other dtype (object, strings, structured, datetime), which callers hand to
// NumPy instead.
template <typename F>
bool dispatch_numeric(const py::dtype &dt, F &&f) {
  if (dt.attr("hasobject").cast<bool>() || !native_byte_order(dt.byteorder())) return false;
  switch (dt.kind()) {
    case 'b':
      f.template operator()<bool>();
      return true;
    case 'i':
      switch (dt.itemsize()) {
        case 1: f.template operator()<std::int8_t>(); return true;
        case 2: f.template operator()<std::int16_t>(); return true;
        case 4: f.template operator()<std::int32_t>(); return true;
        case 8: f.template operator()<std::int64_t>(); return true;
      }
      return false;
    case 'u':
      switch (dt.itemsize()) {
        case 1: f.template operator()<std::uint8_t>(); return true;
        case 2: f.template operator()<std::uint16_t>(); return true;
        case 4: f.template operator()<std::uint32_t>(); return true;
        case 8: f.template operator()<std::uint64_t>(); return true;
      }
      return false;
    case 'f':
      switch (dt.itemsize()) {
        case 4: f.template operator()<float>(); return true;
        case 8: f.template operator()<double>(); return true;
      }
      return false;  // float16 and long double go through NumPy
    case 'c':
      switch (dt.itemsize()) {
        case 8: f.template operator()<std::complex<float>>(); return true;
        case 16: f.template operator()<std::complex<double>>(); return true;
      }
      return false;
  }
  return false;
}

// Plain-old-data dtypes whose samples may be copied byte for byte (everything but object arrays).
inline bool is_pod_dtype(const py::dtype &dt) { return !dt.attr("hasobject").cast<bool>(); }

}  // namespace korvane
