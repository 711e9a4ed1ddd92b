// korvane.image: the shared image toolbox.
#include "common/module.hpp"
#include "image/bindings.hpp"
#include "image/imports.hpp"

namespace {

void init_image(pybind11::module_ &m) {
  using namespace korvane::image;
  m.doc() = "Image operations shared by korvane: alignment, thresholds and masks, files and windows, "
            "heat-map overlays, blob and line segment detection.";
  // The background remover is a top-level module found beside this file.
  korvane::append_to_sys_path(korvane::shared_object_dir(reinterpret_cast<const void *>(&init_image)));
  import_dependencies();
  bind_line_segment_detector(m);
  bind_blob_detector(m);
  bind_alignment(m);
  bind_threshold(m);
  bind_files(m);
  bind_heatmap(m);
}

}  // namespace

KORVANE_MODULE(image, init_image)
