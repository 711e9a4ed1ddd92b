// The Python libraries anomfit calls, each imported once on first use.
#pragma once

#include "common/pyimports.hpp"

namespace korvane::anomfit {

// The import name is itself the template argument, so different names give different
// instantiations without separate tag types. A new accessor needs only its literal.
inline py::module_ &argparse() { return cached_import<"argparse">(); }
inline py::module_ &pickle() { return cached_import<"pickle">(); }
inline py::module_ &random() { return cached_import<"random">(); }
inline py::module_ &tqdm() { return cached_import<"tqdm">(); }
inline py::module_ &transforms() { return cached_import<"torchvision.transforms">(); }
inline py::module_ &functional() { return cached_import<"torch.nn.functional">(); }
inline py::module_ &pil_image() { return cached_import<"PIL.Image">(); }
// These name a module and one attribute in it, and return py::object because the result is a
// class, not a module.
inline py::object &efficientnet_base() { return cached_attr<"efficientnet_pytorch", "EfficientNet">(); }
inline py::object &dataset_base() { return cached_attr<"torch.utils.data", "Dataset">(); }
inline py::object &data_loader() { return cached_attr<"torch.utils.data", "DataLoader">(); }
inline py::object &closing() { return cached_attr<"contextlib", "closing">(); }

}  // namespace korvane::anomfit
