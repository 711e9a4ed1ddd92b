// korvane.anomfit: PaDiM training on an EfficientNet backbone.
#include "anomfit/classes.hpp"
#include "anomfit/glue.hpp"
#include "anomfit/imports.hpp"
#include "common/module.hpp"

namespace {

namespace py = pybind11;
using namespace korvane::anomfit;

constexpr const char *kFeaturesDoc = " Returns list of the feature at each level of the EfficientNet ";

constexpr const char *kEfficientNetDoc = R"doc(
    The EfficientNet of efficientnet_pytorch only extracts the feature of the last layer.
    This class extracts the features that are wanted: the outputs of chosen blocks
    (extract_features) or of every stage of the network (extract_entire_features).

    Reference: https://github.com/lukemelas/EfficientNet-PyTorch/blob/master/efficientnet_pytorch/model.py
    )doc";

constexpr const char *kDatasetDoc = R"doc(MVTec-AD style dataset of one object class.

Parameters
----------
dataset_path : str, default "./mvtec_anomaly_detection"
    Root of the tree: dataset_path/class_name/{train,test}/TYPE/*.png, masks under
    dataset_path/class_name/ground_truth/TYPE/STEM_mask.png.
class_name : str, default "hazelnut"
is_train : bool, default True
    Read the "train" phase, else "test".
resize : int, default 256
    Images and masks are resized to resize x resize.
cropsize : int, default 224
    Stored only.

Items are (image, label, mask): a normalised 3 x resize x resize float tensor, 0 for "good" and 1
for any defect type, and a 1 x resize x resize mask (all zero for good samples).
)doc";

constexpr const char *kLoadDoc = R"doc(List the phase folder: (image paths, labels, mask paths or None), in sorted order.)doc";
constexpr const char *kGetItemDoc = R"doc(The sample (image tensor, label, mask tensor) at idx.)doc";
constexpr const char *kLenDoc = R"doc(Number of images.)doc";

constexpr const char *kCreateSeedDoc = R"doc(Seed Python's and torch's random generators (and every GPU's when use_cuda).

Parameters
----------
filters : object
    Not read.
seed : int, default 0
use_cuda : bool, default True
)doc";

constexpr const char *kDenormalizeDoc = R"doc(Undo the ImageNet normalisation of a channel-last image, in place.

Parameters
----------
img : torch.Tensor
    Floating-point H x W x 3 tensor; multiplied by std and shifted by mean per channel.

Returns
-------
torch.Tensor
    img itself.
)doc";

constexpr const char *kShowFeatListDoc = R"doc(Dry run of a model: extract_entire_features on a zero float32 tensor of shape size.

Parameters
----------
model : EfficientNetModified
size : tuple of int, default (1, 3, 224, 224)
)doc";

constexpr const char *kEmbeddingConcatDoc = R"doc(Join a fine feature map and a coarser one at the fine resolution.

Parameters
----------
x : torch.Tensor
    B x C1 x H1 x W1 float32.
y : torch.Tensor
    B x C2 x H2 x W2 float32, with H1 = s * H2 and W1 = s * W2.

Returns
-------
torch.Tensor
    New host B x (C1 + C2) x H1 x W1 float32 tensor: x's channels at (h, w), then y's channels at
    (h // s, w // s). Computed natively for host float32 tensors; otherwise with torch's unfold and
    fold, with the same result.
)doc";

constexpr const char *kCalcCovinvDoc = R"doc(Generator of the inverse of (covariance + 0.01 I) at each position.

Parameters
----------
embedding_vectors : torch.Tensor
    Host N x C x P tensor.
H, W : int
    H * W positions are visited, in order.
C : int
    Vector length.

Yields
------
numpy.ndarray
    C x C float64 matrix of position p, as np.linalg.inv(np.cov(v[:, :, p], rowvar=False) + 0.01 I).
)doc";

constexpr const char *kTrainDoc = R"doc(Train a PaDiM model on the "rfid" images and write its statistics file.

The host's command line (sys.argv[1:]) is parsed with these arguments as defaults; see
--help. The file SAVE_PATH/model_pkl_efficientnet-ARCH/train_rfid.pkl holds a pickled list of two
float32 arrays: means P x C and inverse covariances P x C x C.

Parameters
----------
data_path : str
    MVTec-AD style root holding rfid/train/good/*.png.
save_path : str
    Output root.
batch_size : int, default 128
resize : int, default 128
arch : str, default "b4"
    One of "b0", "b1", "b4", "b7".

Raises
------
ValueError
    Fewer than 2 training images (before any old statistics file is touched).
SystemExit
    From the command-line parser (help: status 0; bad options: status 2).
)doc";

constexpr const char *kGaussianStatsDoc = R"doc(Statistics stage of train on given embeddings (private).

Parameters
----------
embedding : torch.Tensor
    N x C x H x W host float32, N >= 2.
batch_size : int, optional
    Fed in batches of this many images, as train feeds its batches (default: one batch).
hold_limit : int, optional
    Bytes of batches held before they are folded into running accumulators (default: the
    accumulators' size).

Returns
-------
list
    [mean P x C, cov_inv P x C x C], float32, as train writes them.
)doc";

void init_anomfit(py::module_ &m) {
  m.doc() = "PaDiM anomaly-model training: EfficientNet features, embeddings and Gaussian statistics.";
  // The methods below carry fixed docstrings, without generated signatures in front.
  py::options options;
  options.disable_function_signatures();

  py::object net = new_subclass(m, "EfficientNetModified", efficientnet_base(), kEfficientNetDoc);
  def_method(net, "extract_features", &extract_features, py::arg("inputs"), py::arg("block_num") = py::none(),
             kFeaturesDoc);
  def_method(net, "extract_entire_features", &extract_entire_features, py::arg("inputs"), kFeaturesDoc);
  set_backbone_class(net);

  py::object dataset = new_subclass(m, "MVTecDataset", dataset_base(), kDatasetDoc);
  def_init(dataset, &dataset_init, py::arg("self"), py::arg("dataset_path") = "./mvtec_anomaly_detection",
           py::arg("class_name") = "hazelnut", py::arg("is_train") = true, py::arg("resize") = 256,
           py::arg("cropsize") = 224, kDatasetDoc);
  def_method(dataset, "load_dataset_folder", &load_dataset_folder, kLoadDoc);
  def_method(dataset, "__getitem__", &dataset_getitem, py::arg("idx"), kGetItemDoc);
  def_method(dataset, "__len__", &dataset_len, kLenDoc);
  set_dataset_class(dataset);

  options.enable_function_signatures();
  m.def("create_seed", &create_seed, py::arg("filters"), py::arg("seed") = 0, py::arg("use_cuda") = true,
        kCreateSeedDoc);
  m.def("show_feat_list", &show_feat_list, py::arg("model"), py::arg("size") = py::make_tuple(1, 3, 224, 224),
        kShowFeatListDoc);
  m.def("denormalize", &denormalize, py::arg("img"), kDenormalizeDoc);
  m.def("embedding_concat", &embedding_concat, py::arg("x"), py::arg("y"), kEmbeddingConcatDoc);
  m.attr("calc_covinv") = make_calc_covinv(m, kCalcCovinvDoc);
  m.def("train", &train, py::arg("data_path"), py::arg("save_path"), py::arg("batch_size") = 128,
        py::arg("resize") = 128, py::arg("arch") = "b4", kTrainDoc);
  m.def("_gaussian_stats", &gaussian_stats, py::arg("embedding"), py::arg("batch_size") = py::none(),
        py::arg("hold_limit") = py::none(), kGaussianStatsDoc);
}

}  // namespace

KORVANE_MODULE(anomfit, init_anomfit)
