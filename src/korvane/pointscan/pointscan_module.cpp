// korvane.pointscan: tag detection, corner ordering, anomaly marking and rectified crops. Every
// public name is bound here, in the module's definition order; api.hpp names the file of each
// implementing function, docs.hpp holds the docstrings.
#include "common/module.hpp"
#include "common/pyclass.hpp"
#include "pointscan/api.hpp"
#include "pointscan/docs.hpp"
#include "pointscan/imports.hpp"

namespace {

namespace py = pybind11;
using namespace korvane::pointscan;

void init_pointscan(py::module_ &m) {
  m.doc() = kModuleDoc;
  // Loading appends this module's folder to the search path, then loads the image module beside it.
  const std::string own_dir = korvane::shared_object_dir(reinterpret_cast<const void *>(&init_pointscan));
  korvane::append_to_sys_path(own_dir);
  import_image_module(m, own_dir);

  korvane::PlainClass(m, "PointScan", kPointScanDoc)
      // The body keeps the name pybind11's argument errors report, as the method's own.
      .def_init(&pointscan_init, kPointScanInitDoc, py::arg("self"),
                py::arg("model_path"), py::arg("anomaly_classes") = py::none(), py::arg("device") = "cuda:0",
                py::arg("img_size") = 640)
      .def("load_obj_det_result", &load_obj_det_result, py::arg("img"), kLoadObjDetResultDoc)
      .def("gen_crop_kp_dict", &gen_crop_kp_dict, kGenCropKpDictDoc)
      .def("align_crop", &align_crop, py::arg("img"), py::arg("crop_kps"), py::arg("kps"), kAlignCropDoc)
      .def("preprocess_image_for_det", &preprocess_image_for_det, py::arg("image"), kPreprocessImageForDetDoc)
      .def("__call__", &pointscan_call, py::arg("img"), py::arg("label") = py::none(), kPointScanCallDoc);
  m.def("rotate_kps", &rotate_kps, py::arg("kp1"), kRotateKpsDoc);
  m.def("check_bbox_overlapping", &check_bbox_overlapping, py::arg("box1"), py::arg("box2"), kCheckBboxOverlappingDoc);
  m.def("draw_bbox", &draw_bbox, py::arg("img"), py::arg("bbox"), kDrawBboxDoc);

  // Private: the detector PointScan makes for an ONNX file, and its results.
  korvane::PlainClass detector(m, "_OnnxDetector", kOnnxDetectorDoc);
  detector.def_init(&onnx_detector_init, kOnnxDetectorInitDoc, py::arg("self"), py::arg("path"))
      .def("to", &onnx_detector_to, py::arg("device"), kOnnxDetectorToDoc)
      .def("__call__", &onnx_detector_call, py::arg("ims"), kOnnxDetectorCallDoc);
  korvane::PlainClass detections(m, "_OnnxDetections", kOnnxDetectionsDoc);
  detections
      .def_init(&onnx_detections_init, kOnnxDetectionsInitDoc, py::arg("self"), py::arg("ims"), py::arg("pred"),
                py::arg("names"), py::arg("shape"))
      .def("crop", &onnx_detections_crop, py::arg("save") = true, kOnnxDetectionsCropDoc);
  set_onnx_classes(detector.object(), detections.object());
}

}  // namespace

KORVANE_MODULE(pointscan, init_pointscan)
