// The functions that pointscan_module.cpp binds, one group per file that implements them. Methods
// take the instance as their first argument, `self`.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane::pointscan {

namespace py = pybind11;

// pipeline.cpp: PointScan.__init__, preprocess_image_for_det, align_crop and __call__.
void pointscan_init(const py::object &self, const py::object &model_path, const py::object &anomaly_classes,
                    const py::object &device, const py::object &img_size);
py::object preprocess_image_for_det(const py::object &self, const py::object &image);
py::object align_crop(const py::object &self, const py::object &img, const py::object &crop_kps, const py::object &kps);
py::tuple pointscan_call(const py::object &self, const py::object &img, const py::object &label);

// load_obj_det_result.cpp: PointScan.load_obj_det_result.
void load_obj_det_result(const py::object &self, const py::object &img);

// gen_crop_kp_dict.cpp: PointScan.gen_crop_kp_dict.
void gen_crop_kp_dict(const py::object &self);

// rotate_kps.cpp: rotate_kps, which gen_crop_kp_dict also calls to order each crop's corners.
py::object rotate_kps(const py::object &kp1);

// marking.cpp: check_bbox_overlapping and draw_bbox, and the marking step of __call__ (not bound
// on its own): reads `label` and the shape of `img`, writes the records' "is_anomaly".
py::object check_bbox_overlapping(const py::object &box1, const py::object &box2);
void draw_bbox(const py::object &img, const py::object &bbox);
void mark_anomalies(const py::object &self, const py::object &img, const py::object &label);

// onnx_detector.cpp: the detector PointScan loads from an ONNX file (private classes
// _OnnxDetector and _OnnxDetections, kept by set_onnx_classes at module load), and what the
// constructor and load_obj_det_result ask of it.
void set_onnx_classes(const py::object &detector, const py::object &detections);
bool is_onnx_model_path(const py::handle &model_path);
py::object load_onnx_detector(const py::object &model_path);
bool is_onnx_detector(const py::handle &model);
void onnx_detector_init(const py::object &self, const py::object &path);
py::object onnx_detector_to(const py::object &self, const py::object &device);
py::object onnx_detector_call(const py::object &self, const py::object &ims);
void onnx_detections_init(const py::object &self, const py::object &ims, const py::object &pred,
                          const py::object &names, const py::object &shape);
py::list onnx_detections_crop(const py::object &self, const py::object &save);

}  // namespace korvane::pointscan
