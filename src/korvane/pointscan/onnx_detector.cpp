// The detector that PointScan loads from an ONNX file, for boards without torch: OpenCV's DNN module
// runs the network, and the YOLOv5 inference wrapper's pre- and post-processing is reproduced here
// (kernels/yolo.hpp), so that its records match those of the model hub's wrapper on the same
// weights. Class names and stride come from the file's metadata (kernels/onnx_info.hpp), which
// OpenCV's reader does not expose. Nothing here imports torch.
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "pointscan/api.hpp"
#include "pointscan/imports.hpp"
#include "pointscan/kernels/onnx_info.hpp"
#include "pointscan/kernels/yolo.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::pointscan {

using namespace pybind11::literals;

namespace {

// The wrapper's inference size (AutoShape.forward's size=640).
constexpr long kInferenceSize = 640;
// The wrapper's letterbox fill.
constexpr int kPadValue = 114;

// The two Python classes that the C++ side needs by identity: detector is called with a path to
// build a detector and serves as the isinstance test, and detections is called with (images,
// predictions, names, shape) to wrap the result of one detector call.
struct OnnxClasses {
  py::object detector, detections;
};
// A gil_safe_call_once_and_store is never destroyed, so the references it holds are not dropped
// after the interpreter has shut down.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<OnnxClasses> classes_slot;

// get_stored does not create the value, so set_onnx_classes must have run before anything here
// asks for the classes.
const OnnxClasses &onnx_classes() { return classes_slot.get_stored(); }

std::string repr_text(const py::handle &obj) { return py::repr(obj).cast<std::string>(); }

// os.fsdecode(os.fspath(path)): a path as text.
py::str path_text(const py::handle &path) { return os().attr("fsdecode")(os().attr("fspath")(path)); }

// The class names of the metadata: a dict {0: name, ...} (or a list of names), every name a str.
py::dict parse_names(const std::string &path, const std::string &text) {
  py::object value;
  try {
    // literal_eval accepts literals only, so text from the file is parsed but not run as code.
    // Whatever Python error it raises becomes one ValueError that names the file.
    value = ast_module().attr("literal_eval")(py::str(text));
  } catch (py::error_already_set &e) {
    throw py::value_error(path + ": the class names in the ONNX file's metadata are not a Python literal (" +
                          std::string(e.what()) + ")");
  }
  py::dict names;
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    py::ssize_t i = 0;
    // A list is numbered by position: ["OK", "KT"] becomes {0: "OK", 1: "KT"}.
    for (auto name : value) names[py::int_(i++)] = name;
  } else if (py::isinstance<py::dict>(value)) {
    names = py::reinterpret_borrow<py::dict>(value);
  } else {
    throw py::value_error(path + ": the class names in the ONNX file's metadata are a " +
                          py::type::handle_of(value).attr("__name__").cast<std::string>() +
                          ", not a dict or a list");
  }
  // An empty table would pass the loop below untouched and leave a detector whose rows hold no
  // class score.
  if (names.size() == 0) throw py::value_error(path + ": the ONNX file's metadata lists no class names");
  // The records look names up by class index, so the keys must be exactly 0 .. n - 1.
  py::dict out;  // in index order, with plain int keys
  // With n entries, finding each of 0 to n - 1 proves that there is no other key: {0: "a", 2: "b"}
  // has two entries, key 1 is missing, and the table is refused.
  for (std::size_t i = 0; i < names.size(); ++i) {
    py::int_ key(i);
    // The lookup uses Python equality, so a key such as 1.0 also answers to 1; building a new dict
    // replaces it with the plain int.
    if (!names.contains(key))
      throw py::value_error(path + ": the class names in the ONNX file's metadata are not numbered 0 to " +
                            std::to_string(names.size() - 1));
    if (!py::isinstance<py::str>(names[key]))
      throw py::value_error(path + ": class name " + std::to_string(i) + " in the ONNX file's metadata is not a str");
    out[key] = names[key];
  }
  return out;
}

long parse_stride(const std::string &path, const std::string &text) {
  // Zero marks a failed conversion, so the single range check below covers text that is no
  // integer, a value beyond a long and a value out of range. " 32 " gives 32, while "32.0" is
  // refused because int() does not take it.
  long stride = 0;
  try {
    stride = builtins().attr("int")(py::str(text)).cast<long>();
  } catch (py::error_already_set &) {  // not an integer literal
  } catch (py::cast_error &) {         // beyond a long
  }
  // inference_shape divides by the stride and rounds up to a multiple of it, so it must be at
  // least 1.
  if (stride < 1 || stride > 4096)
    throw py::value_error(path + ": the stride in the ONNX file's metadata is not a positive integer up to 4096: " +
                          repr_text(py::str(text)));
  return stride;
}

// The network's fixed input rows and columns, or (0, 0) when they are not fixed.
yolo::Shape fixed_input(const std::string &path, const onnx::Info &info) {
  if (!info.input_shape_known) return {0, 0};
  // A dimension of 0 or less counts as open and passes the checks: -1 x 3 x -1 x -1 is accepted
  // and yields (0, 0).
  const auto &d = info.input_dims;
  if (d.size() != 4)
    throw py::value_error(path + ": the network's input has " + std::to_string(d.size()) +
                          " dimensions; a detector takes batch x 3 x rows x columns");
  if (d[1] > 0 && d[1] != 3)
    throw py::value_error(path + ": the network takes " + std::to_string(d[1]) + " channels; a detector takes 3");
  // onnx_detector_call feeds the images one by one in a blob whose first extent is 1.
  if (d[0] > 1)
    throw py::value_error(path + ": the network takes batches of " + std::to_string(d[0]) +
                          "; this loader runs one image at a time");
  if (d[2] > 0 && d[3] > 0) {
    // Beyond the wrapper's largest box the file is not a detector's, and its input would not fit
    // in memory.
    if (d[2] > static_cast<std::int64_t>(yolo::kMaxWh) || d[3] > static_cast<std::int64_t>(yolo::kMaxWh))
      throw py::value_error(path + ": the network's input of " + std::to_string(d[2]) + " x " + std::to_string(d[3]) +
                            " is larger than 7680 x 7680");
    return {static_cast<long>(d[2]), static_cast<long>(d[3])};
  }
  // One fixed side is not enough: if either rows or columns is open, the size is worked out anew
  // for each call.
  return {0, 0};
}

// A photograph as the wrapper takes it: HWC with 3 channels, contiguous (grey becomes three equal
// channels, a fourth channel is dropped, and a first extent under 5 is read as channels first).
py::array three_channel(const py::handle &im) {
  if (!py::isinstance<py::array>(im))
    throw py::type_error("image: expected a numpy array, got " +
                         py::type::handle_of(im).attr("__name__").cast<std::string>());
  auto a = py::reinterpret_borrow<py::array>(im);
  if (!py::isinstance<py::array_t<std::uint8_t>>(a) || a.dtype().kind() != 'u')
    throw py::type_error("image: expected a uint8 array, got " + py::str(a.dtype()).cast<std::string>());
  py::object out = a;
  if (a.ndim() == 3) {
    // A 3 x 480 x 640 array becomes 480 x 640 x 3. Channels are counted only after this step,
    // because until then the last axis may be the columns.
    if (a.shape(0) < 5) out = a.attr("transpose")(py::make_tuple(1, 2, 0));
    const auto channels = pyop::getitem(out.attr("shape"), 2).cast<py::ssize_t>();
    if (channels == 1) {
      // Dropping the last axis leaves a 2-D image, which then takes the same grey conversion as an
      // array that came in with two dimensions.
      out = pyop::getitem(out, py::make_tuple(py::ellipsis(), 0));
    } else if (channels >= 3) {
      out = pyop::getitem(out, py::make_tuple(py::ellipsis(), py::slice(py::none(), py::int_(3), py::none())));
    } else {
      throw py::value_error("image: expected 1, 3 or 4 channels, got " + std::to_string(channels));
    }
  } else if (a.ndim() != 2) {
    throw py::value_error("image: expected 2 or 3 dimensions, got " + std::to_string(a.ndim()));
  }
  // Transposing and slicing give views with gaps or reordered strides, which are copied here. An
  // array that is already contiguous is not copied, so the result can share memory with the
  // caller's image.
  out = np().attr("ascontiguousarray")(out);
  auto b = py::reinterpret_borrow<py::array>(out);
  // letterbox divides by both sides, so an empty image has to stop here.
  if (b.shape(0) < 1 || b.shape(1) < 1)
    throw py::value_error("image: expected at least one row and one column, got shape " + repr_text(b.attr("shape")));
  if (b.ndim() == 2)
    out = np().attr("ascontiguousarray")(cv2().attr("cvtColor")(b, cv2().attr("COLOR_GRAY2BGR")));
  return py::reinterpret_borrow<py::array>(out);
}

// Reads one threshold attribute as a double. The condition is written as a negated range so that
// NaN, which fails every comparison, is refused too.
double unit_number(const py::object &self, const char *name) {
  const double v = pyop::to_float(self.attr(name)).cast<double>();
  if (!(v >= 0 && v <= 1))
    throw py::value_error(std::string(name) + " must be between 0 and 1, got " + std::to_string(v));
  return v;
}

// Turns the Python settings into plain C++ values, so that the suppression can run later without
// touching a Python object.
yolo::NmsOptions nms_options(const py::object &self) {
  yolo::NmsOptions o;
  o.conf_thres = unit_number(self, "conf");
  o.iou_thres = unit_number(self, "iou");
  o.agnostic = truthy(self.attr("agnostic"));
  o.multi_label = truthy(self.attr("multi_label"));
  // PyNumber_Index takes an int or an object with __index__ and raises for a float such as 10.0
  // instead of truncating it.
  const py::object max_det = py::reinterpret_steal<py::object>(PyNumber_Index(py::object(self.attr("max_det")).ptr()));
  if (!max_det) throw py::error_already_set();
  const long long m = max_det.cast<long long>();
  // The sign must be tested before the cast: -1 would turn into a huge size_t and lift the limit.
  // Zero is allowed and keeps no detection.
  if (m < 0) throw py::value_error("max_det must not be negative, got " + std::to_string(m));
  o.max_det = static_cast<std::size_t>(m);
  py::object classes = self.attr("classes");
  // None means no filter, whereas an empty list turns the filter on with nothing to match, so
  // every candidate is dropped. Values are compared as floats, so 2.5 matches no class.
  if (!classes.is_none()) {
    o.filter_classes = true;
    for (auto c : classes) o.classes.push_back(pyop::to_float(c).cast<double>());
  }
  return o;
}

// The network's output for one image, checked: float32, 1 x candidates x (5 + classes), contiguous.
py::array_t<float> checked_output(const py::object &out, std::size_t n_classes) {
  const std::string want = "1 x candidates x " + std::to_string(5 + n_classes);
  if (!py::isinstance<py::array>(out))
    throw py::value_error("the network returned a " + py::type::handle_of(out).attr("__name__").cast<std::string>() +
                          ", not an array of " + want + " float32 values");
  auto a = py::reinterpret_borrow<py::array>(out);
  if (!py::isinstance<py::array_t<float>>(a) || a.dtype().kind() != 'f')
    throw py::value_error("the network returned " + py::str(a.dtype()).cast<std::string>() + " values, not float32");
  // non_max_suppression derives the class count from the row width, so the width has to agree with
  // the names: 3 names need rows of 8 floats. This also keeps each class index it returns within
  // the names.
  if (a.ndim() != 3 || a.shape(0) != 1 || a.shape(2) != static_cast<py::ssize_t>(5 + n_classes))
    throw py::value_error("the network returned an array of shape " + repr_text(a.attr("shape")) +
                          "; a detector with " + std::to_string(n_classes) + " class names gives " + want);
  // Rows are read in place; any other layout is copied once.
  return py::reinterpret_borrow<py::array_t<float>>(np().attr("ascontiguousarray")(a));
}

}  // namespace

// The first call decides: once a pair is stored, a later call changes nothing.
void set_onnx_classes(const py::object &detector, const py::object &detections) {
  classes_slot.call_once_and_store_result([&] { return OnnxClasses{detector, detections}; });
}

// Judges by the lower-cased name alone, so "Model.ONNX" counts, and does not open the file. Errors
// other than TypeError are passed on.
bool is_onnx_model_path(const py::handle &model_path) {
  try {
    return truthy(path_text(model_path).attr("lower")().attr("endswith")(".onnx"));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return false;  // not a path: the model hub reports what it makes of it
  }
}

py::object load_onnx_detector(const py::object &model_path) { return onnx_classes().detector(model_path); }

// Instances of subclasses count as well. load_obj_det_result relies on this answer to run the
// detector without torch's no_grad block.
bool is_onnx_detector(const py::handle &model) {
  return py::isinstance(model, onnx_classes().detector);
}

// The file's names, stride and input size are all checked before the first attribute is set, and
// OpenCV loads the network last, so a file with unusable metadata is refused before that load.
void onnx_detector_init(const py::object &self, const py::object &path) {
  const std::string p = path_text(path);
  if (!truthy(os().attr("path").attr("isfile")(py::str(p))))
    raise_error(PyExc_FileNotFoundError, "no such ONNX file: " + repr_text(py::str(p)));
  onnx::Info info;
  try {
    // Only C++ objects are used while the GIL is released. The end of the block takes it back,
    // also when read_info throws.
    py::gil_scoped_release nogil;  // reads the file
    info = onnx::read_info(p);
  } catch (std::invalid_argument &e) {
    throw py::value_error(p + ": " + e.what());
  }
  const std::string hint = "; YOLOv5's ONNX export writes it (scripts/export_board.py)";
  const std::string *names = onnx::metadata_value(info, "names");
  if (names == nullptr)
    throw py::value_error(p + ": the ONNX file carries no class names ('names') in its metadata" + hint);
  const std::string *stride = onnx::metadata_value(info, "stride");
  if (stride == nullptr)
    throw py::value_error(p + ": the ONNX file carries no stride ('stride') in its metadata" + hint);
  py::dict class_names = parse_names(p, *names);
  const long s = parse_stride(p, *stride);
  const yolo::Shape input = fixed_input(p, info);

  self.attr("path") = py::str(p);
  // The number of entries is read again at each call and sets the row width that checked_output
  // demands, so adding or removing a name makes calls fail.
  self.attr("names") = class_names;
  self.attr("stride") = py::int_(s);
  // None tells onnx_detector_call to compute the size from the images of each call.
  self.attr("input_shape") = input.rows > 0 ? py::object(py::make_tuple(input.rows, input.cols)) : py::none();
  // The wrapper's settings, read at every call.
  self.attr("conf") = 0.25;
  self.attr("iou") = 0.45;
  self.attr("agnostic") = false;
  self.attr("multi_label") = false;
  self.attr("classes") = py::none();
  self.attr("max_det") = 1000;
  self.attr("net") = cv2().attr("dnn").attr("readNetFromONNX")(py::str(p));
}

// Moves nothing: it checks that the device is the CPU and returns the detector itself, so that
// calls can be chained. A plain integer device is refused like any other non-CPU value.
py::object onnx_detector_to(const py::object &self, const py::object &device) {
  bool cpu = false;
  if (py::isinstance<py::str>(device)) {
    const std::string d = device.cast<std::string>();
    cpu = d == "cpu" || d == "cpu:0";
  } else {
    // A torch.device, if torch is loaded at all; this never loads it.
    py::object torch_module = sys().attr("modules").attr("get")("torch");
    if (!torch_module.is_none() && py::hasattr(torch_module, "device") &&
        py::isinstance(device, torch_module.attr("device")))
      cpu = device.attr("type").cast<std::string>() == "cpu";
  }
  if (!cpu)
    throw py::value_error("device " + repr_text(device) +
                          ": the ONNX detector runs on the CPU through OpenCV's DNN module; pass device=\"cpu\"");
  return self;
}

// Normalises the images, reads the settings once so that the whole batch shares them, and picks
// one network size for all. Each image then goes alone through letterbox, network, suppression and
// scaling back, and the results are gathered in input order.
py::object onnx_detector_call(const py::object &self, const py::object &ims) {
  std::vector<py::array> images;
  if (py::isinstance<py::list>(ims) || py::isinstance<py::tuple>(ims)) {
    for (auto im : ims) images.push_back(three_channel(im));
    if (images.empty()) throw py::value_error("ims: expected at least one image");
  } else {
    images.push_back(three_channel(ims));
  }
  const yolo::NmsOptions options = nms_options(self);
  py::dict names = self.attr("names");
  const std::size_t n_classes = names.size();
  const long stride = self.attr("stride").cast<long>();
  std::vector<yolo::Shape> shapes;
  for (const auto &im : images) shapes.push_back({static_cast<long>(im.shape(0)), static_cast<long>(im.shape(1))});
  // A network exported for one size takes only that size; the wrapper's own size otherwise.
  py::object fixed = self.attr("input_shape");
  // With stride 32, a single 1080 x 1920 image is scaled by 640/1920 to 360 x 640, and rounding up
  // to multiples of 32 gives a network input of 384 x 640.
  const yolo::Shape input = fixed.is_none() ? yolo::inference_shape(shapes, kInferenceSize, stride)
                                            : yolo::Shape{pyop::getitem(fixed, 0).cast<long>(),
                                                          pyop::getitem(fixed, 1).cast<long>()};
  py::object net = self.attr("net");
  py::object resize = cv2().attr("resize"), border = cv2().attr("copyMakeBorder");
  py::list preds;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // For that image the scale is the smaller of 384/1080 and 640/1920, so it is resized to 360 x
    // 640 and gets 12 rows of padding above and below.
    const yolo::Letterbox lb = yolo::letterbox(shapes[i], input);
    // A very thin image can round away: 1 x 2000 on a fixed 640 x 640 network is scaled by 0.32,
    // and its single row rounds to 0.
    if (lb.resized_rows < 1 || lb.resized_cols < 1)
      throw py::value_error("image: shape " + repr_text(images[i].attr("shape")) +
                            " leaves nothing at the network's size");
    // Only x is rebound by the steps below; images[i] keeps its original size, which the crops
    // need later.
    py::object x = images[i];
    if (lb.resize)
      x = resize(x, py::make_tuple(lb.resized_cols, lb.resized_rows), "interpolation"_a = cv2().attr("INTER_LINEAR"));
    // The two borders of an axis can differ by one: 25 spare rows give 12 above and 13 below.
    if (lb.top || lb.bottom || lb.left || lb.right)
      x = border(x, lb.top, lb.bottom, lb.left, lb.right, cv2().attr("BORDER_CONSTANT"),
                 "value"_a = py::make_tuple(kPadValue, kPadValue, kPadValue));
    auto boxed = py::reinterpret_borrow<py::array>(np().attr("ascontiguousarray")(x));
    // to_planar_unit reads rows x cols x 3 bytes through a raw pointer without a bounds check, so
    // the shape must match exactly before the pointer is taken.
    if (boxed.ndim() != 3 || boxed.shape(0) != input.rows || boxed.shape(1) != input.cols || boxed.shape(2) != 3)
      throw std::logic_error("letterbox gave shape " + repr_text(boxed.attr("shape")));
    py::array_t<float> blob({py::ssize_t{1}, py::ssize_t{3}, static_cast<py::ssize_t>(input.rows),
                             static_cast<py::ssize_t>(input.cols)});
    {
      // The pointers and the stride are fetched while the GIL is held; the conversion itself then
      // works on raw memory only, which boxed and blob keep alive.
      const auto *src = static_cast<const std::uint8_t *>(boxed.data());
      const std::ptrdiff_t row_stride = boxed.strides(0);
      float *dst = blob.mutable_data();
      ReleaseGilFor nogil(static_cast<std::size_t>(input.rows) * static_cast<std::size_t>(input.cols) * 3);
      yolo::to_planar_unit(src, input.rows, input.cols, row_stride, dst);
    }
    net.attr("setInput")(blob);
    py::array_t<float> out = checked_output(net.attr("forward")(), n_classes);
    const auto rows = static_cast<std::size_t>(out.shape(1)), cols = static_cast<std::size_t>(out.shape(2));
    std::vector<yolo::Detection> dets;
    {
      // The detections are copied out of the network's output, so its buffer is not needed after
      // this block.
      const float *data = out.data();
      ReleaseGilFor nogil(rows * cols);
      dets = yolo::non_max_suppression(data, rows, cols, options);
      // This comes after suppression, which therefore compares unclipped boxes in network pixels.
      // In the 1080 x 1920 example, y = 112 loses the 12 rows of padding and is divided by 1/3,
      // giving about 300 in the photograph.
      yolo::scale_boxes(dets, input, shapes[i]);
    }
    // Without detections this is a 0 x 6 array, which still passes the shape check in
    // onnx_detections_crop and yields no records.
    py::array_t<float> pred({static_cast<py::ssize_t>(dets.size()), py::ssize_t{6}});
    float *p = pred.mutable_data();
    // Rows keep the order of non_max_suppression, highest score first; onnx_detections_crop
    // depends on that when it walks them backwards.
    for (const auto &d : dets) {
      *p++ = d.x1, *p++ = d.y1, *p++ = d.x2, *p++ = d.y2, *p++ = d.conf, *p++ = d.cls;
    }
    preds.append(pred);
  }
  // The images handed on are the three-channel ones before letterboxing, because the scaled boxes
  // are in their pixels.
  py::list ims_out;
  for (const auto &im : images) ims_out.append(im);
  py::tuple shape = py::make_tuple(images.size(), 3, input.rows, input.cols);
  return onnx_classes().detections(ims_out, preds, names, shape);
}

void onnx_detections_init(const py::object &self, const py::object &ims, const py::object &pred,
                          const py::object &names, const py::object &shape) {
  self.attr("ims") = ims;
  self.attr("pred") = pred;
  // Both attributes refer to the same list, so a change made through one shows in the other.
  self.attr("xyxy") = pred;
  self.attr("names") = names;
  // This counts images, not detections, since pred holds one array per image.
  self.attr("n") = py::len(pred);
  self.attr("s") = shape;
}

py::list onnx_detections_crop(const py::object &self, const py::object &save) {
  if (truthy(save))
    throw py::value_error("the ONNX detector's results write no files: call crop(save=False)");
  // One flat list covers all images in turn, and a record does not say which image it came from.
  py::list crops;
  py::object ims = self.attr("ims"), preds = self.attr("pred"), names = self.attr("names");
  const py::ssize_t n = py::len(preds);
  // These attributes can be replaced from Python after construction, so lengths, shapes and types
  // are checked again here.
  if (py::len(ims) != static_cast<std::size_t>(n)) throw py::value_error("ims and pred differ in length");
  py::str k_box("box"), k_conf("conf"), k_cls("cls"), k_label("label"), k_im("im");
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object im = pyop::getitem(ims, i);
    if (!py::isinstance<py::array>(im) || py::reinterpret_borrow<py::array>(im).ndim() != 3)
      throw py::value_error("ims: expected rows x columns x channels arrays");
    py::object pred_obj = pyop::getitem(preds, i);
    // The dimension count is tested first because asking a 1-D array for its second extent raises
    // an error of its own. The unchecked view below does no bounds checks and relies on this test.
    if (!py::isinstance<py::array_t<float>>(pred_obj) || py::reinterpret_borrow<py::array>(pred_obj).ndim() != 2 ||
        py::reinterpret_borrow<py::array>(pred_obj).shape(1) != 6)
      throw py::value_error("pred: expected n x 6 float32 arrays");
    auto pred = py::reinterpret_borrow<py::array_t<float>>(pred_obj);
    auto im_array = py::reinterpret_borrow<py::array>(im);
    const yolo::Shape shape{static_cast<long>(im_array.shape(0)), static_cast<long>(im_array.shape(1))};
    auto view = pred.unchecked<2>();
    // The wrapper lists each image's detections from the lowest score up.
    for (py::ssize_t r = pred.shape(0) - 1; r >= 0; --r) {
      py::list box;
      // Indexing with a full (row, column) pair gives NumPy scalars, not Python floats;
      // load_obj_det_result calls item() on them.
      for (py::ssize_t c = 0; c < 4; ++c) box.append(pyop::getitem(pred, py::make_tuple(r, c)));
      py::object conf = pyop::getitem(pred, py::make_tuple(r, 4));
      py::object cls = pyop::getitem(pred, py::make_tuple(r, 5));
      const float cls_value = view(r, 5);
      // The negated range also refuses NaN, and it has to precede the conversion to long below,
      // which is defined only for values that fit.
      if (!(cls_value >= 0 && cls_value < static_cast<float>(py::len(names))))
        throw py::value_error("pred: class " + std::to_string(cls_value) + " has no name");
      py::object name = pyop::getitem(names, py::int_(static_cast<long>(cls_value)));
      // f"{name} {conf:.2f}"
      py::str label = py::str("{} {:.2f}").format(name, py::float_(static_cast<double>(view(r, 4))));
      const yolo::Detection det{view(r, 0), view(r, 1), view(r, 2), view(r, 3), view(r, 4), view(r, 5)};
      // The bounds are wider than the box: x from 100 to 200 has centre 150 and width 100 * 1.02 +
      // 10 = 112, so the crop runs from 94 to 206, cut at the image's edges.
      const yolo::CropBounds b = yolo::crop_bounds(det, shape);
      // the crop, channels reversed, as a view of the image
      py::object crop = pyop::getitem(im, py::make_tuple(py::slice(py::int_(b.y1), py::int_(b.y2), py::none()),
                                                         py::slice(py::int_(b.x1), py::int_(b.x2), py::none()),
                                                         py::slice(py::none(), py::none(), py::int_(-1))));
      py::dict record;
      // The record keeps the box as detected; only the crop is widened.
      record[k_box] = box;
      record[k_conf] = conf;
      record[k_cls] = cls;
      // load_obj_det_result takes the text before the first space as the class name: "RFID 0.87"
      // is read as RFID.
      record[k_label] = label;
      // The crop shares the image's memory, so writing into it changes the image, and holding it
      // keeps the whole image alive.
      record[k_im] = crop;
      crops.append(record);
    }
  }
  return crops;
}

}  // namespace korvane::pointscan
