// korvane.image: the shared image toolbox. Every public name is bound here, in the module's
// definition order; api.hpp names the file that implements each one, docs.hpp holds the texts.
#include "common/module.hpp"
#include "common/pyclass.hpp"
#include "image/api.hpp"
#include "image/docs.hpp"
#include "image/imports.hpp"

namespace {

namespace py = pybind11;

// Fills the Python module when it is imported: help text and import path first, then the
// libraries, then two classes and the free functions. The order of the first steps matters,
// because the background remover can be found only once this file's directory is on sys.path. The
// bindings only connect names, defaults and texts from docs.hpp to functions declared in api.hpp.
void init_image(py::module_ &m) {
  using namespace korvane::image;
  m.doc() = kModuleDoc;
  // The background remover is a top-level module found beside this file.
  korvane::append_to_sys_path(korvane::shared_object_dir(reinterpret_cast<const void *>(&init_image)));
  // Loading here makes a missing library show at import rather than at the first call. pyplot is
  // left out on purpose: show_image must choose the backend before it is loaded.
  import_dependencies();
  // The library search starts from this module's __file__.
  LsdModule::set(m);

  // These defaults are the ones a call really uses; kLsdInitDoc only repeats them.
  korvane::PlainClass(m, "LineSegmentDetector", kLineSegmentDetectorDoc)
      .def_init(&line_segment_detector_init, kLsdInitDoc, py::arg("self"), py::arg("scale") = 0.8,
                py::arg("sigma_scale") = 0.6, py::arg("ang_th") = 22.5, py::arg("quant") = 2.0, py::arg("eps") = 0.0,
                py::arg("density_th") = 0.7, py::arg("n_bins") = 1024, py::arg("max_grad") = 255.0)
      .def("load_lsd_library", &load_lsd_library, kLoadLsdLibraryDoc)
      .def("__call__", &detect_line_segments, py::arg("img"), kLsdCallDoc)
      .def("visualize_line_segment", &visualize_line_segment, py::arg("image"), py::arg("lines"),
           py::arg("mode") = "overlay", kVisualizeLineSegmentDoc);

  korvane::PlainClass(m, "BlobDetector", kBlobDetectorDoc)
      .def_init(&blob_detector_init, kBlobInitDoc, py::arg("self"), py::arg("min_circle_area"),
                py::arg("max_circle_area"))
      .def("__call__", &blob_detector_call, py::arg("image"), kBlobCallDoc);

  m.def("check_is_gray", &check_is_gray, py::arg("image"), kCheckIsGrayDoc);
  // None for im2 and kp2 stands for the zero canvas and the square's corners, both sized by im2_w.
  m.def("align_img", &align_img, py::arg("im1"), py::arg("kp1"), py::arg("im2_w") = 128,
        py::arg("im2") = py::none(), py::arg("kp2") = py::none(), kAlignImgDoc);
  m.def("rotate_image_around_center_with_theta", &rotate_image_around_center_with_theta, py::arg("image"),
        py::arg("center"), py::arg("theta"), kRotateImageDoc);

  m.def("binarize_image", &binarize_image, py::arg("image"), py::arg("upper_limit"), kBinarizeImageDoc);
  m.def("find_contours", &find_contours, py::arg("img"), kFindContoursDoc);
  m.def("mask_from_contours", &mask_from_contours, py::arg("ref_img"), py::arg("contours"), kMaskFromContoursDoc);
  // This function shares its name with the top-level module that supplies remove; the two are
  // separate objects.
  m.def("get_foreground_mask", &get_foreground_mask, py::arg("img"), py::arg("margin") = 0,
        py::arg("convex") = false, kGetForegroundMaskDoc);

  m.def("load_image", &load_image, py::arg("path"), py::arg("mode") = "BGR", kLoadImageDoc);
  m.def("save_image", &save_image, py::arg("path"), py::arg("image"), kSaveImageDoc);
  // show_image tests for None, so an empty title is still passed to pyplot.
  m.def("show_image", &show_image, py::arg("image"), py::arg("title") = py::none(), kShowImageDoc);
  m.def("concatenate_two_image", &concatenate_two_image, py::arg("img0"), py::arg("img1"), py::arg("axis"),
        kConcatenateTwoImageDoc);
  m.def("crop_image", &crop_image, py::arg("image"), py::arg("row_id"), py::arg("column_id"), py::arg("height"),
        py::arg("width"), kCropImageDoc);

  m.def("overlay_heatmap_on_image", &overlay_heatmap_on_image, py::arg("image"), py::arg("heatmap"),
        kOverlayHeatmapDoc);

  // Arrays of another sample type are refused, not converted, so callers convert to float32 first.
  m.def("mahalanobis_distances", &mahalanobis_distances, py::arg("emb"), py::arg("mean"), py::arg("cov_inv"),
        kMahalanobisDistancesDoc);
}

}  // namespace

KORVANE_MODULE(image, init_image)
