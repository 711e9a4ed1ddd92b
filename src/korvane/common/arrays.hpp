// NumPy argument handling shared by the modules: type checks with messages that name the argument,
// and dispatch from a NumPy dtype to the C++ sample type a kernel is instantiated for.
#pragma once

#include "common/pyimports.hpp"
#include "native/byte_order.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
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

// Calls f.template operator()<T>() for the first of Ts whose size is `itemsize`; false when none is.
template <typename... Ts, typename F>
bool dispatch_itemsize(py::ssize_t itemsize, F &f) {
  return ((static_cast<py::ssize_t>(sizeof(Ts)) == itemsize && (f.template operator()<Ts>(), true)) || ...);
}

// Plain-old-data dtypes whose samples may be copied byte for byte (everything but object arrays).
inline bool is_pod_dtype(const py::dtype &dt) { return !dt.attr("hasobject").cast<bool>(); }

// Calls f.template operator()<T>() for the C++ type of a numeric (or bool) dtype and returns true;
// returns false for any other dtype (object, strings, structured, datetime), which callers hand to
// NumPy instead.
template <typename F>
bool dispatch_numeric(const py::dtype &dt, F &&f) {
  if (!is_pod_dtype(dt) || !native_byte_order(dt.byteorder())) return false;
  const py::ssize_t size = dt.itemsize();
  switch (dt.kind()) {
    case 'b': return dispatch_itemsize<bool>(size, f);
    case 'i': return dispatch_itemsize<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(size, f);
    case 'u': return dispatch_itemsize<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(size, f);
    case 'f': return dispatch_itemsize<float, double>(size, f);  // float16 and long double go through NumPy
    case 'c': return dispatch_itemsize<std::complex<float>, std::complex<double>>(size, f);
  }
  return false;
}

}  // namespace korvane
