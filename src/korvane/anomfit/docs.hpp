// Docstrings of korvane.anomfit, one per public name, in the module's order. Each callable's text
// begins with its text signature, "name(params)\n--\n\n", which the interpreter turns into
// __text_signature__ (so inspect.signature works) and strips from __doc__. Class texts have none:
// a class reports its constructor's signature.
#pragma once

namespace korvane::anomfit {

// Plain text without a signature line, since a module is not callable.
constexpr const char *kModuleDoc =
    "PaDiM anomaly-model training: EfficientNet features, embeddings and Gaussian statistics.";

// The raw string's leading newline and indentation are part of __doc__; inspect.getdoc strips them
// for display.
constexpr const char *kEfficientNetModifiedDoc = R"doc(
    The EfficientNet of efficientnet_pytorch only extracts the feature of the last layer.
    This class extracts the features that are wanted: the outputs of chosen blocks
    (extract_features) or of every stage of the network (extract_entire_features).

    Reference: https://github.com/lukemelas/EfficientNet-PyTorch/blob/master/efficientnet_pytorch/model.py
    )doc";

// Both methods carry this fixed text (leading and trailing space included) as their __doc__.
constexpr const char *kExtractFeaturesDoc =
    "extract_features(self, inputs, block_num=None)\n--\n\n"
    " Returns list of the feature at each level of the EfficientNet ";

// The list runs from the stem output through each block to the head output, so a network of 16
// blocks yields 18 maps.
constexpr const char *kExtractEntireFeaturesDoc =
    "extract_entire_features(self, inputs)\n--\n\n"
    " Returns list of the feature at each level of the EfficientNet ";

// For example, test/crack/000.png gets label 1 and the mask ground_truth/crack/000_mask.png. With
// resize 256 the image is 3 x 256 x 256 whatever cropsize says.
constexpr const char *kMVTecDatasetDoc = R"doc(MVTec-AD style dataset of one object class.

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

// The defaults are written out a second time here; the ones that take effect are the py::arg
// values in anomfit_module.cpp, so change both together.
constexpr const char *kMVTecDatasetInitDoc =
    "__init__(self, dataset_path='./mvtec_anomaly_detection', class_name='hazelnut', is_train=True, "
    "resize=256, cropsize=224)\n--\n\n"
    "List the phase folder and build the image and mask transforms; see the class docstring.";

// The three lists have equal length, with None in the mask list for each "good" image. A call
// lists the disk again and leaves the x, y and mask stored on the object as they were.
constexpr const char *kLoadDatasetFolderDoc =
    "load_dataset_folder(self)\n--\n\n"
    "List the phase folder: (image paths, labels, mask paths or None), in sorted order.";

// Indexing goes through Python lists, so -1 is the last sample and an index past the end raises
// IndexError, which also ends a plain for loop over the dataset.
constexpr const char *kGetItemDoc =
    "__getitem__(self, idx)\n--\n\n"
    "The sample (image tensor, label, mask tensor) at idx.";

// Counts the stored image paths, good and defective together, without reading the disk again.
constexpr const char *kLenDoc =
    "__len__(self)\n--\n\n"
    "Number of images.";

// The "--" line and the blank line after it are part of the format: without them the interpreter
// finds no signature and leaves the first line in __doc__. filters has no default in the binding,
// so callers must pass something for it.
constexpr const char *kCreateSeedDoc = R"doc(create_seed(filters, seed=0, use_cuda=True)
--

Seed Python's and torch's random generators (and every GPU's when use_cuda).

Parameters
----------
filters : object
    Not read.
seed : int, default 0
use_cuda : bool, default True
)doc";

// The feature list is not handed back: the bound function returns void, so Python gets None.
constexpr const char *kShowFeatListDoc = R"doc(show_feat_list(model, size=(1, 3, 224, 224))
--

Dry run of a model: extract_entire_features on a zero float32 tensor of shape size.

Parameters
----------
model : EfficientNetModified
size : tuple of int, default (1, 3, 224, 224)
)doc";

// The inverse of the dataset's Normalize step: a red value of 1.0 becomes 1.0 * 0.229 + 0.485 =
// 0.714. Dataset images are channel-first, so they need permuting to H x W x 3 before this call,
// and cloning if the normalised values are still wanted.
constexpr const char *kDenormalizeDoc = R"doc(denormalize(img)
--

Undo the ImageNet normalisation of a channel-last image, in place.

Parameters
----------
img : torch.Tensor
    Floating-point H x W x 3 tensor; multiplied by std and shifted by mean per channel.

Returns
-------
torch.Tensor
    img itself.
)doc";

// One factor s serves both axes. With x at 56 x 56 and y at 28 x 28, s is 2 and output position
// (5, 7) takes y's channels from (2, 3).
constexpr const char *kEmbeddingConcatDoc = R"doc(embedding_concat(x, y)
--

Join a fine feature map and a coarser one at the fine resolution.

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

// calc_covinv is a Python function (a generator): its __doc__ is set to the text after the
// signature line, and its signature comes from its code.
constexpr const char *kCalcCovinvDoc = R"doc(calc_covinv(embedding_vectors, H, W, C)
--

Generator of the inverse of (covariance + 0.01 I) at each position.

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

constexpr const char *kTrainDoc = R"doc(train(data_path, save_path, batch_size=128, resize=128, arch='b4')
--

Train a PaDiM model on the "rfid" images and write its statistics file.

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

// P is H * W, so an 8 x 8 map gives 64 positions. The leading underscore keeps the name out of
// "import *" unless __all__ lists it.
constexpr const char *kGaussianStatsDoc = R"doc(_gaussian_stats(embedding, batch_size=None, hold_limit=None)
--

Statistics stage of train on given embeddings (private).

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

}  // namespace korvane::anomfit
