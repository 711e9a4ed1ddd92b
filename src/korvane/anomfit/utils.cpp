// Seeding and small tensor helpers.
#include "anomfit/api.hpp"
#include "anomfit/imports.hpp"

namespace korvane::anomfit {

using namespace pybind11::literals;

void create_seed(const py::object &, const py::object &seed, const py::object &use_cuda) {
  random().attr("seed")(seed);
  auto &t = torch();
  t.attr("manual_seed")(seed);
  // use_cuda counts by its Python truth value, so None or 0 skips this step.
  if (py::bool_(use_cuda)) t.attr("cuda").attr("manual_seed_all")(seed);
}

// Undoes (x - mean) / std in place: the caller's tensor itself changes and is returned. The
// constants broadcast along the last axis, which must hold the three channels; 1.0 in the first
// becomes 0.229 + 0.485 = 0.714.
py::object denormalize(const py::object &img) {
  auto &t = torch();
  py::object f32 = t.attr("float32");
  py::object mean = t.attr("tensor")(py::make_tuple(0.485, 0.456, 0.406), "dtype"_a = f32);
  py::object std = t.attr("tensor")(py::make_tuple(0.229, 0.224, 0.225), "dtype"_a = f32);
  img.attr("mul_")(std);
  img.attr("add_")(mean);
  return img;
}

void show_feat_list(const py::object &model, const py::object &size) {
  py::object probe = torch().attr("zeros")(size, "dtype"_a = torch().attr("float32"));
  model.attr("extract_entire_features")(probe);
}

}  // namespace korvane::anomfit
