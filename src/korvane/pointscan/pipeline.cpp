// Bindings of the pointscan module: the detector object and its module functions.
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/pyimports.hpp"
#include "pointscan/bindings.hpp"
#include "pointscan/glue.hpp"
#include "pointscan/imports.hpp"

namespace korvane::pointscan {

using namespace pybind11::literals;

namespace {

void init(const py::object &self, const py::object &model_path, const py::object &anomaly_classes,
          const py::object &device, const py::object &img_size) {
  self.attr("anomaly_classes") = anomaly_classes;
  py::object model = torch().attr("hub").attr("load")("yolov5", "custom", "path"_a = model_path,
                                                      "force_reload"_a = true, "source"_a = "local");
  self.attr("model") = model.attr("to")(device);
  self.attr("clahe") = cv2().attr("createCLAHE")("clipLimit"_a = 2.0, "tileGridSize"_a = py::make_tuple(8, 8));
  self.attr("img_size") = img_size;
}

py::object preprocess_image_for_det(const py::object &self, const py::object &image) {
  // The detection size is fixed, whatever img_size says.
  if (assertions_enabled()) {
    py::object head = image.attr("shape")[py::slice(py::none(), py::int_(2), py::none())];
    check_assert([&] { return head.equal(py::make_tuple(640, 640)); });
  }
  return self.attr("clahe").attr("apply")(image);
}

py::object align_crop(const py::object &, const py::object &img, const py::object &crop_kps, const py::object &kps) {
  // Corners that could not be ordered give no crop; the call leaves such a record out.
  if (kps.is_none()) return py::none();
  py::slice rows(crop_kps[py::int_(2)], crop_kps[py::int_(3)], py::none());
  py::slice cols(crop_kps[py::int_(0)], crop_kps[py::int_(1)], py::none());
  py::object sub = img[py::make_tuple(rows, cols)];
  py::object points;
  if (py::isinstance<py::array>(kps) && py::reinterpret_borrow<py::array>(kps).ndim() > 0) {
    points = kps;  // align_img converts its points itself and leaves them unchanged
  } else {
    py::list items;
    for (auto kp : kps) items.append(kp);
    points = np().attr("asarray")(items);
  }
  return align_img_fn()(sub, points);
}

py::tuple call(const py::object &self, const py::object &img, const py::object &label) {
  py::object img_for_det = self.attr("preprocess_image_for_det")(img.attr("copy")());
  self.attr("load_obj_det_result")(img_for_det);
  self.attr("gen_crop_kp_dict")();
  if (!label.is_none()) mark_anomalies(self, img, label);
  py::list crops, crop_orig_xy, crop_is_anomaly;
  py::object mapping = self.attr("crop_kp_dict");
  py::object align = self.attr("align_crop");
  for (auto cid : mapping) {
    py::object rec = mapping[cid];
    py::object crop = align(img, rec["crop"], rec["kps"]);
    if (crop.is_none()) continue;
    crops.append(crop);
    crop_orig_xy.append(rec["kps_orig"]);
    crop_is_anomaly.append(rec["is_anomaly"]);
  }
  return py::make_tuple(crops, crop_orig_xy, crop_is_anomaly);
}

constexpr const char *kClassDoc = R"doc(Tag detector: YOLOv5 detections of a grey photograph turned into rectified crops.

Parameters
----------
model_path : str or path
    Trained detector weight file, loaded through the model hub from the YOLOv5 source tree in the
    folder "yolov5" under the current working directory.
anomaly_classes : mapping, optional
    Class-name table for annotation lines: its "names" maps a class id to a class name, by position
    or by key. Needed only when a call is given annotation lines.
device : str, default "cuda:0"
    PyTorch device the detector runs on.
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

constexpr const char *kInitDoc = R"doc(Load the detector, move it to ``device`` and create the CLAHE operator.

Raises
------
Exception
    The model hub's error for a missing "yolov5" folder or weight file; PyTorch's error for a device
    that is not available.
)doc";

constexpr const char *kLoadDoc = R"doc(Run the detector on the equalised photograph and sort its detections.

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

constexpr const char *kGenDoc = R"doc(Give every crop box its keypoints and reduce them to four ordered corners.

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

constexpr const char *kAlignDoc = R"doc(Cut a crop from the photograph and warp its corners onto the 128 x 128 square.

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

constexpr const char *kPreprocessDoc = R"doc(Equalise a 640 x 640 grey photograph with ``clahe``.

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

constexpr const char *kCallDoc = R"doc(Detect, order, mark and warp the tags of one photograph.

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

constexpr const char *kRotateDoc = R"doc(Order four corner points: top-left, top-right, bottom-right, bottom-left.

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

constexpr const char *kOverlapDoc = R"doc(True when two boxes overlap in x and in y.

Parameters
----------
box1, box2 : mapping
    Boxes {"x": (min, max), "y": (min, max)}. Ranges that only touch do not overlap; an inverted
    range is used as it is. The y ranges are tested only when the x ranges overlap.

Returns
-------
bool
)doc";

constexpr const char *kDrawDoc = R"doc(Draw one annotation box in blue into ``img`` and write the image to a PNG file.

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


// PointScan is a plain class: made by `type`, derived from object only, with an instance dictionary
// holding every attribute, so callers read, replace and add attributes, subclass it and call its
// methods as on any class of their own. Its methods are C++ functions bound as instance methods.
//
// pybind11 treats any function named __init__ as the constructor of one of its own types, so the
// constructor's body is a function named "PointScan.__init__", reached through a plain C function
// that carries the name __init__ and a text signature for inspect.
constexpr const char *kInitTextSignature =
    "__init__(self, model_path, anomaly_classes=None, device='cuda:0', img_size=640)\n--\n\n";

PyObject *forward_init(PyObject *target, PyObject *args, PyObject *kwargs) {
  PyObject *r = PyObject_Call(target, args, kwargs);
  if (r == nullptr) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

py::object make_init(const py::object &cls) {
  py::cpp_function body(&init, py::name("PointScan.__init__"), py::scope(cls), py::arg("self"), py::arg("model_path"),
                        py::arg("anomaly_classes") = py::none(), py::arg("device") = "cuda:0",
                        py::arg("img_size") = 640, kInitDoc);
  static const std::string doc = std::string(kInitTextSignature) + kInitDoc;
  static PyMethodDef def{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_init)),
                         METH_VARARGS | METH_KEYWORDS, doc.c_str()};
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, body.ptr(), nullptr));
  if (!fn) throw py::error_already_set();
  PyObject *method = PyInstanceMethod_New(fn.ptr());
  if (method == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

template <typename F, typename... Extra>
void def_method(py::object &cls, const char *name, F &&f, const Extra &...extra) {
  cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

}  // namespace

void bind_pointscan(py::module_ &m) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "PointScan";
  ns["__doc__"] = kClassDoc;
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
      "PointScan", py::make_tuple(builtins().attr("object")), ns);
  cls.attr("__init__") = make_init(cls);
  def_method(cls, "load_obj_det_result", &load_obj_det_result, py::arg("img"), kLoadDoc);
  def_method(cls, "gen_crop_kp_dict", &gen_crop_kp_dict, kGenDoc);
  def_method(cls, "align_crop", &align_crop, py::arg("img"), py::arg("crop_kps"), py::arg("kps"), kAlignDoc);
  def_method(cls, "preprocess_image_for_det", &preprocess_image_for_det, py::arg("image"), kPreprocessDoc);
  def_method(cls, "__call__", &call, py::arg("img"), py::arg("label") = py::none(), kCallDoc);
  m.attr("PointScan") = cls;
  m.def("rotate_kps", &rotate_kps, py::arg("kp1"), kRotateDoc);
  m.def("check_bbox_overlapping", &check_bbox_overlapping, py::arg("box1"), py::arg("box2"), kOverlapDoc);
  m.def("draw_bbox", &draw_bbox, py::arg("img"), py::arg("bbox"), kDrawDoc);
}

}  // namespace korvane::pointscan
