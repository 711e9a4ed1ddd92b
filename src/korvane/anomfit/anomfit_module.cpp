// korvane.anomfit: PaDiM training on an EfficientNet backbone. Every public name is bound here, in
// the module's order; api.hpp names the file that implements each one, docs.hpp holds the texts.
#include "anomfit/api.hpp"
#include "anomfit/docs.hpp"
#include "anomfit/imports.hpp"
#include "common/module.hpp"
#include "common/pyclass.hpp"

namespace {

namespace py = pybind11;
using namespace korvane::anomfit;

// Runs at module load and fills the module in order. Both base classes are fetched here as
// arguments, so efficientnet_pytorch and torch.utils.data must already be importable when
// korvane.anomfit is imported, not only when a class is first used.
void init_anomfit(py::module_ &m) {
  m.doc() = kModuleDoc;

  korvane::PlainClass net(m, "EfficientNetModified", kEfficientNetModifiedDoc, efficientnet_base());
  // block_num has to stay optional: the base class calls this method with inputs alone, and None
  // routes that call back to the base implementation.
  net.def("extract_features", &extract_features, py::arg("inputs"), py::arg("block_num") = py::none(),
          kExtractFeaturesDoc)
      .def("extract_entire_features", &extract_entire_features, py::arg("inputs"), kExtractEntireFeaturesDoc);
  BackboneClass::set(net.object());

  korvane::PlainClass dataset(m, "MVTecDataset", kMVTecDatasetDoc, dataset_base());
  // def_init is given names for all six parameters, self included, whereas the methods bound with
  // def name only what follows self.
  dataset
      .def_init(&dataset_init, kMVTecDatasetInitDoc, py::arg("self"),
                py::arg("dataset_path") = "./mvtec_anomaly_detection", py::arg("class_name") = "hazelnut",
                py::arg("is_train") = true, py::arg("resize") = 256, py::arg("cropsize") = 224)
      .def("load_dataset_folder", &load_dataset_folder, kLoadDatasetFolderDoc)
      .def("__getitem__", &dataset_getitem, py::arg("idx"), kGetItemDoc)
      .def("__len__", &dataset_len, kLenDoc);
  DatasetClass::set(dataset.object());

  m.def("create_seed", &create_seed, py::arg("filters"), py::arg("seed") = 0, py::arg("use_cuda") = true,
        kCreateSeedDoc);
  // The default size is built once, at binding time, and shared by later calls; being a tuple, it
  // cannot be altered between them.
  m.def("show_feat_list", &show_feat_list, py::arg("model"), py::arg("size") = py::make_tuple(1, 3, 224, 224),
        kShowFeatListDoc);
  m.def("denormalize", &denormalize, py::arg("img"), kDenormalizeDoc);
  m.def("embedding_concat", &embedding_concat, py::arg("x"), py::arg("y"), kEmbeddingConcatDoc);
  // Set as an attribute rather than through def, because make_calc_covinv returns a finished
  // Python generator function, not a C++ function to wrap.
  m.attr("calc_covinv") = make_calc_covinv(m, kCalcCovinvDoc);
  m.def("train", &train, py::arg("data_path"), py::arg("save_path"), py::arg("batch_size") = 128,
        py::arg("resize") = 128, py::arg("arch") = "b4", kTrainDoc);
  m.def("_gaussian_stats", &gaussian_stats, py::arg("embedding"), py::arg("batch_size") = py::none(),
        py::arg("hold_limit") = py::none(), kGaussianStatsDoc);
}

}  // namespace

KORVANE_MODULE(anomfit, init_anomfit)
