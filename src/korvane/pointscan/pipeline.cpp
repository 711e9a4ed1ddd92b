// PointScan's constructor and the steps of its call that are not told elsewhere: the equalisation
// for the detector, the warp of one crop, and the call that runs them all in order.
#include "common/errors.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "pointscan/api.hpp"
#include "pointscan/imports.hpp"

namespace korvane::pointscan {

using namespace pybind11::literals;

void pointscan_init(const py::object &self, const py::object &model_path, const py::object &anomaly_classes,
                    const py::object &device, const py::object &img_size) {
  self.attr("anomaly_classes") = anomaly_classes;
  // An ONNX file runs through OpenCV's DNN module, without torch; other weights through the hub.
  py::object model = is_onnx_model_path(model_path)
                         ? load_onnx_detector(model_path)
                         : torch().attr("hub").attr("load")("yolov5", "custom", "path"_a = model_path,
                                                            "force_reload"_a = true, "source"_a = "local");
  self.attr("model") = model.attr("to")(device);
  self.attr("clahe") = cv2().attr("createCLAHE")("clipLimit"_a = 2.0, "tileGridSize"_a = py::make_tuple(8, 8));
  self.attr("img_size") = img_size;
}

py::object preprocess_image_for_det(const py::object &self, const py::object &image) {
  // The detection size is fixed, whatever img_size says.
  check_assert([&] {
    py::object head = pyop::getitem(image.attr("shape"), py::slice(py::none(), py::int_(2), py::none()));
    return head.equal(py::make_tuple(640, 640));
  });
  return self.attr("clahe").attr("apply")(image);
}

py::object align_crop(const py::object &, const py::object &img, const py::object &crop_kps, const py::object &kps) {
  // Corners that could not be ordered give no crop; the call leaves such a record out.
  if (kps.is_none()) return py::none();
  py::slice rows(pyop::getitem(crop_kps, 2), pyop::getitem(crop_kps, 3), py::none());
  py::slice cols(pyop::getitem(crop_kps, 0), pyop::getitem(crop_kps, 1), py::none());
  py::object sub = pyop::getitem(img, py::make_tuple(rows, cols));
  py::list items;
  for (auto kp : kps) items.append(kp);
  return align_img_fn()(sub, np().attr("asarray")(items));
}

py::tuple pointscan_call(const py::object &self, const py::object &img, const py::object &label) {
  py::object img_for_det = self.attr("preprocess_image_for_det")(img.attr("copy")());
  self.attr("load_obj_det_result")(img_for_det);
  self.attr("gen_crop_kp_dict")();
  if (!label.is_none()) mark_anomalies(self, img, label);
  py::list crops, crop_orig_xy, crop_is_anomaly;
  py::object mapping = self.attr("crop_kp_dict");
  py::object align = self.attr("align_crop");
  for (auto cid : mapping) {
    py::object rec = pyop::getitem(mapping, cid);
    py::object crop = align(img, rec["crop"], rec["kps"]);
    if (crop.is_none()) continue;
    crops.append(crop);
    crop_orig_xy.append(rec["kps_orig"]);
    crop_is_anomaly.append(rec["is_anomaly"]);
  }
  return py::make_tuple(crops, crop_orig_xy, crop_is_anomaly);
}

}  // namespace korvane::pointscan
