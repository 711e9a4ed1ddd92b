// Reading host float32 tensors natively: which tensors qualify, and their sizes, strides and data.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane::anomfit {

namespace py = pybind11;

struct HostTensor {
  py::object tensor;  // keeps the memory alive while `data` is used
  const float *data = nullptr;
  std::vector<std::int64_t> sizes, strides;  // strides in elements
};

// The tensor's view when it is a plain torch.Tensor of `dims` dimensions, float32, strided, on the
// host and not tracking gradients; nothing otherwise (callers then take torch's own route).
std::optional<HostTensor> host_f32(const py::handle &obj, std::size_t dims);

// Samples of the tensor (the product of its sizes), checked against size_t; std::length_error
// naming `what` when it does not fit.
std::size_t samples_of(const HostTensor &t, const char *what);

// The largest element offset in the tensor's view, the sum of (size - 1) * stride: every offset a
// kernel forms in the view is at most this. std::length_error when it does not fit std::ptrdiff_t.
std::ptrdiff_t max_offset(const HostTensor &t, const char *what);

// Bytes that contiguous() would copy: 0 when the tensor is contiguous already.
std::size_t copy_bytes(const HostTensor &t, const char *what);

// The same tensor made contiguous (a copy only when it is not already; refused with OutOfMemory,
// native/memory.hpp, when the copy cannot fit this machine's memory).
HostTensor contiguous(const HostTensor &t, const char *what);

}  // namespace korvane::anomfit
