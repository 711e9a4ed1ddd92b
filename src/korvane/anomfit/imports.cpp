/*
 * Defines the accessors through which anomfit reaches Python libraries, either a whole module or
 * one attribute of a module. Each passes its import name at run time and is told apart from the
 * others by a tag type of its own.
 */
#include "anomfit/imports.hpp"

namespace korvane::anomfit {

namespace {
// Empty types used only as template arguments. Two accessors sharing a tag would share one
// instantiation, and with it any object that instantiation holds.
struct ArgparseTag {};
struct PickleTag {};
struct RandomTag {};
struct TqdmTag {};
struct TransformsTag {};
struct FunctionalTag {};
struct PilImageTag {};
struct EfficientNetTag {};
struct DatasetTag {};
struct DataLoaderTag {};
struct ClosingTag {};
}  // namespace

py::module_ &argparse() { return cached_import<ArgparseTag>("argparse"); }
py::module_ &pickle() { return cached_import<PickleTag>("pickle"); }
py::module_ &random() { return cached_import<RandomTag>("random"); }
py::module_ &tqdm() { return cached_import<TqdmTag>("tqdm"); }
py::module_ &transforms() { return cached_import<TransformsTag>("torchvision.transforms"); }
py::module_ &functional() { return cached_import<FunctionalTag>("torch.nn.functional"); }
py::object &pil_image() { return cached_import<PilImageTag>("PIL.Image"); }
// Module first, then the attribute to take from it.
py::object &efficientnet_base() { return cached_attr<EfficientNetTag>("efficientnet_pytorch", "EfficientNet"); }
py::object &dataset_base() { return cached_attr<DatasetTag>("torch.utils.data", "Dataset"); }
py::object &data_loader() { return cached_attr<DataLoaderTag>("torch.utils.data", "DataLoader"); }
py::object &closing() { return cached_attr<ClosingTag>("contextlib", "closing"); }

}  // namespace korvane::anomfit
