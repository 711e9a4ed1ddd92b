// Every function that anomfit_module.cpp binds, grouped by the file that implements it.
#pragma once

#include "common/pyimports.hpp"

#include <pybind11/pybind11.h>

namespace korvane::anomfit {

namespace py = pybind11;

// backbone.cpp: methods of EfficientNetModified.
py::object extract_features(const py::object &self, const py::object &inputs, const py::object &block_num);
py::list extract_entire_features(const py::object &self, const py::object &inputs);
// The class itself, as made at module load (train loads its backbone through it).
using BackboneClass = Kept<"EfficientNetModified">;

// dataset.cpp: methods of MVTecDataset.
void dataset_init(const py::object &self, const py::object &dataset_path, const py::object &class_name,
                  const py::object &is_train, const py::object &resize, const py::object &cropsize);
py::tuple load_dataset_folder(const py::object &self);
py::tuple dataset_getitem(const py::object &self, const py::object &idx);
py::int_ dataset_len(const py::object &self);
// The class itself, as made at module load (train builds its dataset through it).
using DatasetClass = Kept<"MVTecDataset">;

// utils.cpp
void create_seed(const py::object &filters, const py::object &seed, const py::object &use_cuda);
void show_feat_list(const py::object &model, const py::object &size);
py::object denormalize(const py::object &img);

// embedding.cpp
py::object embedding_concat(const py::object &x, const py::object &y);
// calc_covinv as a Python generator function that drives the native per-position step; `doc`
// begins with its text signature, which is left off the function's __doc__.
py::object make_calc_covinv(const py::module_ &m, const char *doc);

// train.cpp
void train(const py::object &data_path, const py::object &save_path, const py::object &batch_size,
           const py::object &resize, const py::object &arch);

// stats.cpp: the statistics stage alone, for tests and benchmarks: N x C x H x W host float32
// embeddings fed in batches (None: one batch), held up to hold_limit bytes (None: the accumulators'
// size).
py::list gaussian_stats(const py::object &embedding, const py::object &batch_size, const py::object &hold_limit);

}  // namespace korvane::anomfit
