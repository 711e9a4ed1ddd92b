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

// The same tensor made contiguous (a copy only when it is not already).
HostTensor contiguous(const HostTensor &t);

}  // namespace korvane::anomfit
