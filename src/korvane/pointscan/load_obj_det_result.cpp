// PointScan.load_obj_det_result: the detector's call under no_grad, and its records read into crop
// boxes and keypoint entries.
#include "common/errors.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "pointscan/api.hpp"
#include "pointscan/values.hpp"

namespace korvane::pointscan {

using namespace pybind11::literals;

namespace {

// Keys, method names and class names read for every detection record, made once.
struct RecordNames {
  py::str label{"label"}, cls{"cls"}, box{"box"}, item{"item"}, split{"split"}, space{" "}, kp{"KP"}, rfid{"RFID"};
};

const RecordNames &record_names() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<RecordNames> slot;
  return slot.call_once_and_store_result([] { return RecordNames{}; }).get_stored();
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
  py::int_ two(2);
  for (auto det : detections) {
    py::object label = pyop::getitem(det, names.label);
    // The class name: the text before the label's first space.
    py::object name = pyop::getitem(label.attr(names.split)(names.space), 0);
    py::object cls = pyop::call_method(pyop::getitem(det, names.cls), names.item);
    // xmin, ymin, xmax, ymax = [int(v.item()) for v in box]
    py::list values;
    for (auto v : pyop::getitem(det, names.box)) values.append(pyop::to_int(pyop::call_method(v, names.item)));
    auto edges = unpack_exact(values, 4);
    if (pyop::equals(name, names.kp)) {
      py::list entry(3);
      entry[0] = cls;
      entry[1] = pyop::truediv(pyop::add(edges[0], edges[2]), two);
      entry[2] = pyop::truediv(pyop::add(edges[1], edges[3]), two);
      keypoints.append(entry);
    } else if (pyop::equals(name, names.rfid)) {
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
