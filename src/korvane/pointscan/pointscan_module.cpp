// korvane.pointscan: tag detection, corner ordering, anomaly marking and rectified crops.
#include "common/module.hpp"
#include "pointscan/bindings.hpp"
#include "pointscan/imports.hpp"

namespace {

void init_pointscan(pybind11::module_ &m) {
  m.doc() = "Detect tags and their corner keypoints in grey photographs and return rectified crops.";
  const std::string own_dir = korvane::shared_object_dir(reinterpret_cast<const void *>(&init_pointscan));
  korvane::append_to_sys_path(own_dir);
  korvane::pointscan::import_image_module(m, own_dir);
  korvane::pointscan::bind_pointscan(m);
}

}  // namespace

KORVANE_MODULE(pointscan, init_pointscan)
