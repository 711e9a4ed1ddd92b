// PointScan.load_obj_det_result: the detector's call under no_grad, and its records read into crop
// boxes and keypoint entries.
#include "common/errors.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "pointscan/api.hpp"
#include "pointscan/values.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvane::pointscan {

using namespace pybind11::literals;

namespace {

// Keys and method names read for every detection record, made once.
struct RecordNames {
  py::str label{"label"}, cls{"cls"}, box{"box"}, item{"item"};
};

const RecordNames &record_names() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<RecordNames> slot;
  return slot.call_once_and_store_result([] { return RecordNames{}; }).get_stored();
}

// The class name of a label: the text before its first space.
bool class_name_is(const py::handle &label, std::string_view want) {
  if (PyUnicode_CheckExact(label.ptr())) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(label.ptr(), &size);
    if (text != nullptr) {
      std::string_view s(text, static_cast<std::size_t>(size));
      return s.substr(0, s.find(' ')) == want;
    }
    PyErr_Clear();  // a lone surrogate has no UTF-8 form; str.split still works on it
  }
  py::object name = pyop::getitem(label.attr("split")(" "), 0);
  return name.equal(py::str(want.data(), want.size()));
}

// (a + b) / 2 of two truncated box edges, as the interpreter's true division gives it.
py::object centre_of(const py::object &a, const py::object &b) {
  PlainNumber na, nb;
  if (plain_number(a.ptr(), na) && plain_number(b.ptr(), nb) && na.is_int && nb.is_int)
    return py::float_(static_cast<double>(na.i + nb.i) / 2);  // the sum is exact in a double
  return pyop::truediv(pyop::add(a, b), py::int_(2));
}

}  // namespace

void load_obj_det_result(const py::object &self, const py::object &img) {
  py::object detections;
  py::object model = self.attr("model");
  auto run = [&] {
    py::object results = model(img);
    detections = results.attr("crop")("save"_a = false);
  };
  // Gradient tracking is off for the detector and back on when it returns or raises. The ONNX
  // detector runs without torch: it gets the block only when torch is loaded already.
  py::object loaded = sys().attr("modules").attr("get")("torch");
  if (loaded.is_none() && is_onnx_detector(model)) {
    run();
  } else {
    pyop::with(torch().attr("no_grad")(), run);
  }
  const RecordNames &names = record_names();
  py::list crops, keypoints;
  self.attr("crop_xy_list") = crops;
  self.attr("keypoint_list") = keypoints;
  // A manager whose __exit__ swallowed the detector's error leaves nothing to read, as in Python.
  if (!detections)
    raise_error(PyExc_UnboundLocalError,
                "cannot access local variable 'detections' where it is not associated with a value");
  std::vector<py::object> edges;
  for (auto det : detections) {
    py::object label = pyop::getitem(det, names.label);
    const bool is_kp = class_name_is(label, "KP");
    py::object cls = pyop::call_method(pyop::getitem(det, names.cls), names.item);
    // [int(v.item()) for v in box], then unpacked into four edges
    edges.clear();
    for (auto v : pyop::getitem(det, names.box))
      edges.push_back(pyop::to_int(pyop::call_method(v, names.item)));
    if (edges.size() > 4) throw py::value_error("too many values to unpack (expected 4)");
    if (edges.size() < 4)
      throw py::value_error("not enough values to unpack (expected 4, got " + std::to_string(edges.size()) + ")");
    // edges: xmin, ymin, xmax, ymax
    if (is_kp) {
      py::list entry(3);
      entry[0] = cls;
      entry[1] = centre_of(edges[0], edges[2]);
      entry[2] = centre_of(edges[1], edges[3]);
      keypoints.append(entry);
    } else if (class_name_is(label, "RFID")) {
      py::list box(4);
      box[0] = edges[0];
      box[1] = edges[2];
      box[2] = edges[1];
      box[3] = edges[3];
      crops.append(box);
    }
  }
}

}  // namespace korvane::pointscan
