// EfficientNetModified: the backbone's own layers run in order, handing back intermediate maps.
#include "anomfit/api.hpp"
#include "anomfit/imports.hpp"
#include "common/pyops.hpp"

namespace korvane::anomfit {

using namespace pybind11::literals;

namespace {

py::object stem(const py::object &self, const py::object &inputs) {
  return self.attr("_swish")(self.attr("_bn0")(self.attr("_conv_stem")(inputs)));
}

// Runs every block of the network on x, as the base class does, calling on_block(position, x)
// with the 1-based position after each. Returns the last block's output.
template <typename OnBlock>
py::object run_blocks(const py::object &self, py::object x, OnBlock &&on_block) {
  py::object blocks = self.attr("_blocks");
  py::object base_rate = self.attr("_global_params").attr("drop_connect_rate");
  const bool scaled = truthy(base_rate);  // None and 0 are passed on unchanged
  const auto n = static_cast<double>(py::len(blocks));
  std::size_t idx = 0;
  for (auto block : blocks) {
    py::object rate = base_rate;
    if (scaled) rate = base_rate * py::float_(static_cast<double>(idx) / n);
    x = block(x, "drop_connect_rate"_a = rate);
    ++idx;
    on_block(idx, x);
  }
  return x;
}

}  // namespace

py::object extract_features(const py::object &self, const py::object &inputs, const py::object &block_num) {
  // The base class's forward calls extract_features(inputs): give it the base's own result.
  if (block_num.is_none()) return efficientnet_base().attr("extract_features")(self, inputs);
  py::list features;
  run_blocks(self, stem(self, inputs), [&](std::size_t position, const py::object &x) {
    if (pyop::contains(block_num, py::int_(position))) features.append(x);
  });
  return features;
}

py::list extract_entire_features(const py::object &self, const py::object &inputs) {
  py::list features;
  py::object x = stem(self, inputs);
  features.append(x);
  x = run_blocks(self, x, [&](std::size_t, const py::object &out) { features.append(out); });
  features.append(self.attr("_swish")(self.attr("_bn1")(self.attr("_conv_head")(x))));
  return features;
}

}  // namespace korvane::anomfit
