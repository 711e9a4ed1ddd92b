// Docstrings of korvane.pointscan, one per public name, in the module's definition order. Each
// function's and method's text begins with its text signature, "name(params)\n--\n\n", which the
// interpreter strips from __doc__ and inspect.signature() reads; the class's own text has none,
// since a class reports the signature of its __init__.
#pragma once

namespace korvane::pointscan {

// A constexpr pointer at namespace scope has internal linkage, so several source files can include
// this header without duplicate definitions.
constexpr const char *kModuleDoc =
    "Detect tags and their corner keypoints in grey photographs and return rectified crops.";

// The raw literal lets the text hold quotes and line breaks unescaped, and it ends only at the
// closing parenthesis followed by doc and a quote, a sequence the text itself must not contain.
// The summary starts right after the opening parenthesis so that it is the first line of __doc__.
constexpr const char *kPointScanDoc = R"doc(Tag detector: YOLOv5 detections of a grey photograph turned into rectified crops.

Parameters
----------
model_path : str or path
    Trained detector weight file, loaded through the model hub from the YOLOv5 source tree in the
    folder "yolov5" under the current working directory. A file named ``*.onnx`` (YOLOv5's ONNX
    export, as scripts/export_board.py writes it) is run by OpenCV's DNN module instead, without
    torch, with the same records as the hub's wrapper gives for the weights it came from.
anomaly_classes : mapping, optional
    Class-name table for annotation lines: its "names" maps a class id to a class name, by position
    or by key. Needed only when a call is given annotation lines.
device : str, default "cuda:0"
    PyTorch device the detector runs on. An ONNX detector runs only on "cpu" (or a CPU
    ``torch.device``); any other device is a ValueError.
img_size : int, default 640
    Stored as ``img_size``; the detection size is fixed at 640 x 640.

Attributes
----------
anomaly_classes, model, clahe, img_size
    Set by the constructor; all public and assignable. ``clahe`` is read at every call.
crop_xy_list, keypoint_list, crop_kp_dict
    The last call's crop boxes [xmin, xmax, ymin, ymax], keypoint entries [cls, cx, cy] and crop
    records (a ``collections.defaultdict(dict)`` in insertion order). They do not exist before the
    first call.

Example
-------
>>> scan = PointScan("weights.pt", device="cpu")
>>> crops, corners, marks = scan(photo)
)doc";

// The signature sits in an ordinary literal because its \n must become real line breaks; inside
// the raw part they would stay a backslash and an n, and the interpreter would not find the end of
// the signature. The two adjacent literals are joined at compile time, so no comma may come
// between them. The compiler does not compare this text with the declared parameters, so a changed
// name or default must be edited here as well.
constexpr const char *kPointScanInitDoc =
    "__init__(self, model_path, anomaly_classes=None, device='cuda:0', img_size=640)\n--\n\n"
    R"doc(Load the detector, move it to ``device`` and create the CLAHE operator.

The parameters are those of the class.

Raises
------
Exception
    The model hub's error for a missing "yolov5" folder or weight file; PyTorch's error for a device
    that is not available.
FileNotFoundError, ValueError
    For an ONNX file: a missing file; one that is not an ONNX model or whose metadata lacks the class
    names or stride; a device other than the CPU.
)doc";

// The box order differs from the detector's own x1, y1, x2, y2: a detection from (100, 50) to
// (200, 150) is kept as [100, 200, 50, 150]. Both lists must be set before gen_crop_kp_dict runs,
// since it works from them.
constexpr const char *kLoadObjDetResultDoc =
    "load_obj_det_result(self, img)\n--\n\n"
    R"doc(Run the detector on the equalised photograph and sort its detections.

Parameters
----------
img : ndarray
    640 x 640 uint8 grey photograph, as ``preprocess_image_for_det`` returns it.

Returns
-------
None
    Sets ``crop_xy_list`` (boxes [xmin, xmax, ymin, ymax] of "RFID" detections, truncated to ints)
    and ``keypoint_list`` ([cls, cx, cy] of "KP" detections), both in the detector's order.
)doc";

// Keys can have gaps and need not ascend: if crop 2 owns the first keypoint, crop 0 a later one
// and crop 1 has only three, the keys run 2, 0. With overlapping boxes one keypoint can count for
// several crops. For a box [100, 200, 50, 150], the photograph point (120, 60) is (20, 10) in
// "kps".
constexpr const char *kGenCropKpDictDoc =
    "gen_crop_kp_dict(self)\n--\n\n"
    R"doc(Give every crop box its keypoints and reduce them to four ordered corners.

A keypoint belongs to each box that strictly holds it. Crops with fewer than four keypoints are
dropped, crops with more are reduced to four k-means centres, and the corners are ordered by
``rotate_kps``. Records are keyed by the crop's index in ``crop_xy_list`` and ordered by each crop's
first keypoint.

Returns
-------
None
    Sets ``crop_kp_dict``: records {"crop", "kps" (relative to the box's top-left), "kps_orig"
    (photograph coordinates), "is_anomaly": 0}. "kps" and "kps_orig" are None when a corner slot
    stayed empty.
)doc";

// The box lists x before y while the array is indexed by row first, so [100, 200, 50, 150] selects
// img[50:150, 100:200]. The corners must be the relative "kps" of a record, not "kps_orig",
// because they are applied to the cut crop.
constexpr const char *kAlignCropDoc =
    "align_crop(self, img, crop_kps, kps)\n--\n\n"
    R"doc(Cut a crop from the photograph and warp its corners onto the 128 x 128 square.

Parameters
----------
img : ndarray
    The photograph; the crop is a view of rows ymin:ymax and columns xmin:xmax.
crop_kps : sequence
    The crop box [xmin, xmax, ymin, ymax].
kps : (4, 2) array_like or None
    Ordered corners relative to the box's top-left corner.

Returns
-------
ndarray or None
    128 x 128 x 3 image from ``align_img``; None when ``kps`` is None (corners that could not be
    ordered).
)doc";

// Under python -O the size is no longer tested, so there it becomes the caller's duty.
constexpr const char *kPreprocessImageForDetDoc =
    "preprocess_image_for_det(self, image)\n--\n\n"
    R"doc(Equalise a 640 x 640 grey photograph with ``clahe``.

Parameters
----------
image : ndarray
    640 x 640 uint8 grey image; it is not changed.

Returns
-------
ndarray
    New equalised image.

Raises
------
AssertionError
    Without a message, for any other size (skipped under ``python -O``).
)doc";

// The three lists stay aligned with each other but not with crop_kp_dict: a record whose "kps" is
// None remains there and adds nothing to the lists. Position k in a list is therefore not a crop
// index.
constexpr const char *kPointScanCallDoc =
    "__call__(self, img, label=None)\n--\n\n"
    R"doc(Detect, order, mark and warp the tags of one photograph.

Parameters
----------
img : ndarray
    640 x 640 uint8 grey photograph; it is not changed, and crops are cut from it as given.
label : iterable of str, optional
    Annotation lines "class cx cy w h" (normalised YOLO layout). A crop whose corner box, shrunk by
    10 pixels, overlaps a defect annotation is marked; classes "OK", "KT" and "KTMD" mark nothing.

Returns
-------
tuple of three lists
    ``(crops, crop_orig_xy, crop_is_anomaly)``, index-aligned: 128 x 128 x 3 uint8 crops, their
    (4, 2) corner points in photograph coordinates (top-left, top-right, bottom-right, bottom-left),
    and marks 0 or 1. A crop whose corners could not be ordered is left out.

Raises
------
TypeError
    When ``label`` holds lines but ``anomaly_classes`` is None.
)doc";

// Why the turned square fails: (1, 0), (2, 1), (1, 2) and (0, 1) have the mean (1, 1). The first
// goes top-right, the second and third both bottom-right, the last bottom-left, and top-left stays
// empty. The strict comparisons send a point lying on the mean to the right or to the bottom.
constexpr const char *kRotateKpsDoc =
    "rotate_kps(kp1)\n--\n\n"
    R"doc(Order four corner points: top-left, top-right, bottom-right, bottom-left.

Each point goes to a slot by its side of the points' mean: above (y < mean y) or not, left
(x < mean x) or not. A later point in a slot replaces an earlier one.

Parameters
----------
kp1 : (N, 2) array_like
    Points (x, y).

Returns
-------
ndarray or None
    ``numpy.asarray`` of the four slot points, values unchanged; None when a slot stays empty (for
    instance a square turned by 45 degrees, or fewer than four points).
)doc";

// The comparisons are strict: x ranges (0, 10) and (10, 20) give False, (0, 10) and (9, 20) go on
// to the y test.
constexpr const char *kCheckBboxOverlappingDoc =
    "check_bbox_overlapping(box1, box2)\n--\n\n"
    R"doc(True when two boxes overlap in x and in y.

Parameters
----------
box1, box2 : mapping
    Boxes {"x": (min, max), "y": (min, max)}. Ranges that only touch do not overlap; an inverted
    range is used as it is. The y ranges are tested only when the x ranges overlap.

Returns
-------
bool
)doc";

// The numbers are fractions of the image size: in a 640-pixel-wide image, centre x 0.5 and width
// 0.25 span 240 to 400. Pass a copy if the original pixels are still needed.
constexpr const char *kDrawBboxDoc =
    "draw_bbox(img, bbox)\n--\n\n"
    R"doc(Draw one annotation box in blue into ``img`` and write the image to a PNG file.

Parameters
----------
img : ndarray
    Grey or B, G, R image; changed in place.
bbox : sequence of 4 numbers
    Normalised centre x, centre y, width, height.

Returns
-------
None
    The file is written to the current working directory, named by ``repr(time.time()) + ".png"``.

Raises
------
OSError
    Naming the file, when ``cv2.imwrite`` reports that it could not write it.
)doc";

// With agnostic False, suppression compares boxes within one class only, so a "KP" box inside an
// "RFID" box is not removed by it. Since the settings are read at every call, assigning conf or
// iou affects the next call without reloading.
constexpr const char *kOnnxDetectorDoc = R"doc(YOLOv5 detector from an ONNX file, run by OpenCV's DNN module (no torch).

Made by PointScan for a model path ending in ".onnx". It reproduces the model hub's inference
wrapper: the letterbox to the network's input (its fixed size, or the wrapper's 640 with the
file's stride), candidate filtering, class-aware suppression and scaling back to the photograph;
unlike the wrapper it has no time limit on the suppression. Class names and stride are read from
the file's metadata.

Attributes
----------
path, net, names, stride, input_shape
    The file, the cv2.dnn network, {index: name}, the metadata's stride, and the fixed (rows,
    columns) of the network's input or None.
conf, iou, agnostic, multi_label, classes, max_det
    The wrapper's settings (0.25, 0.45, False, False, None, 1000), read at every call.
)doc";

constexpr const char *kOnnxDetectorInitDoc =
    "__init__(self, path)\n--\n\n"
    "Read the class names and stride from the file's metadata and load the network.";

// Returning self lets the call be chained, as with the to() of a torch module.
constexpr const char *kOnnxDetectorToDoc =
    "to(self, device)\n--\n\n"
    R"doc(Return self for the CPU ("cpu", "cpu:0" or a CPU torch.device); ValueError otherwise.)doc";

// Both NumPy scalars and tensors offer item(), but tensor-only methods such as cpu() are not
// available on these records.
constexpr const char *kOnnxDetectorCallDoc =
    "__call__(self, ims)\n--\n\n"
    R"doc(Detect objects in one uint8 image (grey, or channels last) or a list of them.

Returns the results; their ``crop(save=False)`` gives the records {"box", "conf", "cls", "label",
"im"} of each image from the lowest score up, as the wrapper's results do, with numpy float32
scalars in place of tensors.
)doc";

constexpr const char *kOnnxDetectionsDoc = R"doc(Results of the ONNX detector for a batch of images.

Attributes
----------
ims
    The images as the network saw them before the letterbox (3 channels).
pred, xyxy
    Per image, an n x 6 float32 array (x1, y1, x2, y2, score, class), highest score first.
names, n, s
    {index: name}, the number of images and the network input's shape.
)doc";

// The shape argument is exposed as the attribute s, and n comes from the images, not from a
// parameter.
constexpr const char *kOnnxDetectionsInitDoc =
    "__init__(self, ims, pred, names, shape)\n--\n\n"
    "Keep the images, their detections, the class names and the input shape.";

// Callers must pass save=False explicitly, since the signature's default is True. A box 100 pixels
// wide grows to about 112 before clipping. As "im" is a view, writing to it changes the stored
// image.
constexpr const char *kOnnxDetectionsCropDoc =
    "crop(self, save=True)\n--\n\n"
    R"doc(The detection records, per image from the lowest score up; only ``save=False`` is supported.

"im" is the detection's box grown by 2 % and 10 pixels, clipped, as a channel-reversed view of the
image.
)doc";

}  // namespace korvane::pointscan
