// Bindings of the image module: LineSegmentDetector.
#include "image/bindings.hpp"
#include "image/lsd_call.hpp"

namespace korvane::image {

// Registers the Python class while the module is being built. It must run once per import, because
// pybind11 refuses to register the same C++ type twice. The instance holds only settings;
// searching, detecting and drawing are free functions that the lambdas below forward to.
void bind_line_segment_detector(py::module_ &m) {
  // Only the module's pointer is stored here. load_lsd_library reads __file__ from it when a
  // search runs, so this has to happen before anything can start one.
  set_lsd_module(m);
  // The help texts are fixed, so no generated signature goes in front of them.
  py::options options;
  // The setting is scoped: it applies to the definitions made while `options` is alive and is
  // restored when this function returns. It has to come before the def calls, since pybind11
  // builds each docstring as the method is defined.
  options.disable_function_signatures();

  // dynamic_attr gives each instance a __dict__, so Python code can also assign names that are not
  // declared below. Without it such an assignment raises AttributeError.
  py::class_<LsdAttributes> cls(m, "LineSegmentDetector", py::dynamic_attr(),
                                "Line segment detector driving the native LSD library (entry point lsdGet).");
  // The defaults appear twice, in the py::arg values and in the hand-written help text, and
  // nothing checks that they agree, so change both together. With the defaults, sigma is 0.6 / 0.8
  // = 0.75.
  cls.def(py::init(&make_line_segment_detector), py::arg("scale") = 0.8, py::arg("sigma_scale") = 0.6,
          py::arg("ang_th") = 22.5, py::arg("quant") = 2.0, py::arg("eps") = 0.0, py::arg("density_th") = 0.7,
          py::arg("n_bins") = 1024, py::arg("max_grad") = 255.0,
          "__init__(self, scale=0.8, sigma_scale=0.6, ang_th=22.5, quant=2.0, eps=0.0, density_th=0.7, "
          "n_bins=1024, max_grad=255.0)\n\n"
          "Args:\n"
          "    scale: Scale the image by Gaussian filter to 'scale'.\n"
          "    sigma_scale: Sigma for Gaussian filter is computed as sigma = sigma_scale/scale.\n"
          "    ang_th: Gradient angle tolerance in degrees.\n"
          "    quant: Bound to the quantization error on the gradient norm.\n"
          "    eps: Detection threshold, -log10(NFA).\n"
          "    density_th: Minimal density of region points in rectangle.\n"
          "    n_bins: Number of bins in pseudo-ordering of gradient modulus.\n"
          "    max_grad: Gradient modulus in the highest bin. The default value corresponds to\n"
          "        the highest gradient modulus on images with gray levels in [0,255].\n");
  // Public attributes, stored unchanged and converted at each call.
  cls.def_readwrite("lsdlib", &LsdAttributes::lsdlib)
      .def_readwrite("scale", &LsdAttributes::scale)
      .def_readwrite("sigma_scale", &LsdAttributes::sigma_scale)
      .def_readwrite("ang_th", &LsdAttributes::ang_th)
      .def_readwrite("quant", &LsdAttributes::quant)
      .def_readwrite("eps", &LsdAttributes::eps)
      .def_readwrite("density_th", &LsdAttributes::density_th)
      .def_readwrite("n_bins", &LsdAttributes::n_bins)
      .def_readwrite("max_grad", &LsdAttributes::max_grad);

  // The instance is ignored, so a call returns the library without storing it in lsdlib; a caller
  // who wants it kept there has to assign it.
  cls.def("load_lsd_library", [](const py::object &) { return load_lsd_library(); },
          "load_lsd_library(self)\n\n"
          "Find and load the native LSD library.\n\n"
          "Looks for lib/<platform name> (lib/linux/liblsd.so on Linux) joined to the directory of this\n"
          "module's file, starting from that directory and going up to the file-system root, then for\n"
          "the bare platform names. Failed attempts are skipped silently.\n\n"
          "Returns:\n"
          "    The loaded ctypes library, or None when no attempt succeeded.\n");

  // The Python object itself is handed on, not an LsdAttributes reference, so lsd_detect sees the
  // attributes as Python does. A row holds 5 + 2 = 7 values, and the drawing method needs just the
  // first five.
  cls.def("__call__", [](const py::object &self, const py::object &img) { return lsd_detect(self, img); },
          py::arg("img"),
          "Detects line segments in the provided image.\n\n"
          "Args:\n"
          "    img: Grayscale image.\n\n"
          "Returns:\n"
          "    numpy.ndarray of float64, one row per segment:\n"
          "    [[point1.x, point1.y, point2.x, point2.y, width]]\n"
          "    followed by the precision p and -log10(NFA) of each segment.\n\n"
          "Raises:\n"
          "    ValueError: when the native library rejects an input (nothing is detected then).\n");

  // A segment of width 5 is drawn ceil(5 / 4) = 2 pixels thick, and an end point at 10.9 lands on
  // pixel 10. The mode is examined after the strokes are drawn, so bad `lines` raise their own
  // error before an unknown mode does.
  cls.def(
      "visualize_line_segment",
      [](const py::object &, const py::object &image, const py::object &lines, const py::object &mode) {
        // Nothing is read from the instance, so drawing works on any suitable array, even when no
        // native library could be loaded.
        return visualize_line_segment(image, lines, mode);
      },
      py::arg("image"), py::arg("lines"), py::arg("mode") = "overlay",
      "visualize_line_segment(self, image, lines, mode='overlay')\n\n"
      "Draw detected segments as dark strokes on a white mask.\n\n"
      "Args:\n"
      "    image: the picture (H x W or H x W x C); its first two dimensions size the mask.\n"
      "    lines: segment array, rows [x1, y1, x2, y2, width, ...]; each stroke is\n"
      "        ceil(width / 4) pixels thick between the truncated end points.\n"
      "    mode: 'overlay' for the picture with the mask's heat map blended over it\n"
      "        (overlay_heatmap_on_image), 'heatmap' for the mask itself (H x W float64,\n"
      "        255.0 background, 0.0 on segments).\n\n"
      "Raises:\n"
      "    NotImplementedError: for any other mode.\n");
}

}  // namespace korvane::image
