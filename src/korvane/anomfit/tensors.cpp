/*
 * Decides which torch tensors native code may read directly, and exposes their sizes, strides and
 * address. host_f32() is the gate: the other functions take the HostTensor it yields and rely on
 * its sizes being positive and its strides not negative. Sizes and offsets are computed with
 * overflow checks, and contiguous() checks memory before it copies.
 */
#include "anomfit/tensors.hpp"

#include "native/memory.hpp"
#include "native/sizes.hpp"
#include "common/pyimports.hpp"

#include <stdexcept>
#include <string>

namespace korvane::anomfit {

namespace {

HostTensor view_of(py::object tensor) {
  HostTensor t;
  for (auto e : py::tuple(tensor.attr("size")())) t.sizes.push_back(e.cast<std::int64_t>());
  for (auto e : py::tuple(tensor.attr("stride")())) t.strides.push_back(e.cast<std::int64_t>());
  const auto address = tensor.attr("data_ptr")().cast<std::uintptr_t>();
  t.data = reinterpret_cast<const float *>(address);
  // Moved last, since the calls above still need the tensor.
  t.tensor = std::move(tensor);
  return t;
}

}  // namespace

std::optional<HostTensor> host_f32(const py::handle &obj, std::size_t dims) {
  auto &t = torch();
  // Exactly torch.Tensor: subclasses may redefine what their operations mean.
  if (!py::type::handle_of(obj).is(t.attr("Tensor"))) return std::nullopt;
  if (obj.attr("dim")().cast<std::size_t>() != dims) return std::nullopt;
  if (!obj.attr("dtype").is(t.attr("float32"))) return std::nullopt;
  if (!obj.attr("layout").is(t.attr("strided"))) return std::nullopt;
  if (!py::str(obj.attr("device").attr("type")).equal(py::str("cpu"))) return std::nullopt;
  if (py::bool_(obj.attr("requires_grad"))) return std::nullopt;
  // These flags mark a conjugation or negation torch has not yet applied, so the raw memory would
  // hold different values.
  if (py::bool_(obj.attr("is_conj")()) || py::bool_(obj.attr("is_neg")())) return std::nullopt;
  HostTensor view = view_of(py::reinterpret_borrow<py::object>(obj));
  for (auto s : view.strides)
    if (s < 0) return std::nullopt;
  for (auto s : view.sizes)
    if (s == 0) return std::nullopt;  // empty tensors may carry no storage to read
  if (view.data == nullptr) return std::nullopt;
  return view;
}

std::size_t samples_of(const HostTensor &t, const char *what) {
  std::size_t n = 1;
  // Checked at each factor: sizes 2, 3, 4 go through 2, 6 and 24.
  for (auto e : t.sizes) n = checked_product({n, to_size(e, what)}, what);
  return n;
}

std::ptrdiff_t max_offset(const HostTensor &t, const char *what) {
  std::int64_t last = 0;  // sizes are positive and strides not negative (host_f32)
  for (std::size_t i = 0; i < t.sizes.size(); ++i) {
    std::int64_t step = 0;
    // Sizes 2 x 3 with strides 4 and 1 reach offset 1 * 4 + 2 * 1 = 6.
    if (__builtin_mul_overflow(t.sizes[i] - 1, t.strides[i], &step) || __builtin_add_overflow(last, step, &last))
      throw std::length_error(std::string(what) + ": the view's offsets overflow 64 bits");
  }
  return to_offset(last, what);
}

std::size_t copy_bytes(const HostTensor &t, const char *what) {
  if (py::bool_(t.tensor.attr("is_contiguous")())) return 0;
  return buffer_bytes({samples_of(t, what)}, sizeof(float), what);
}

HostTensor contiguous(const HostTensor &t, const char *what) {
  const std::size_t bytes = copy_bytes(t, what);
  // Zero can only mean already contiguous, as no size is zero. The returned copy then shares the
  // same tensor and data.
  if (bytes == 0) return t;
  require_memory(bytes, what);
  // The view is rebuilt from the new tensor, so its address and strides match the copy and its
  // reference keeps that memory alive.
  return view_of(t.tensor.attr("contiguous")());
}

}  // namespace korvane::anomfit
