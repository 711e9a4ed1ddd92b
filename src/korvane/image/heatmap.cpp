// Bindings of the image module: heat-map overlay.
#include "common/arrays.hpp"
#include "common/pyimports.hpp"
#include "image/bindings.hpp"
#include "image/kernels/heatmap.hpp"
#include "image/lsd_call.hpp"
#include "image/widen.hpp"

#include <pybind11/numpy.h>

namespace korvane::image {

namespace {

// np.asarray(x / (0.001 + np.amax(x)) * 255, np.uint8), as NumPy evaluates it.
py::object numpy_rescale(const py::object &x) {
  auto &numpy = np();
  py::object denom = py::float_(0.001) + numpy.attr("amax")(x);
  return numpy.attr("asarray")(x / denom * py::int_(255), numpy.attr("uint8"));
}

// The same natively, when x is an array of a plain numeric dtype whose samples are all finite and
// non-negative (the documented input); NumPy for anything else, with its results and warnings.
py::object rescale(const py::object &x) {
  if (!py::isinstance<py::array>(x)) return numpy_rescale(x);
  auto arr = py::reinterpret_borrow<py::array>(x);
  if (arr.size() == 0 || arr.dtype().kind() == 'c') return numpy_rescale(x);
  py::object result;
  const bool done = dispatch_numeric(arr.dtype(), [&]<typename T>() {
    if constexpr (std::is_arithmetic_v<T>) {
      auto src = py::reinterpret_steal<py::array>(np().attr("ascontiguousarray")(arr).release());
      const auto *data = static_cast<const T *>(src.data());
      const auto n = static_cast<std::size_t>(src.size());
      SampleRange<T> range;
      {
        py::gil_scoped_release nogil;
        range = sample_range(data, n);
      }
      if (!range.finite || range.min < T(0)) return;
      py::array_t<std::uint8_t> out(shape_of(arr));
      auto *dst = out.mutable_data();
      {
        py::gil_scoped_release nogil;
        rescale_to_u8(data, n, range.max, dst);
      }
      result = out;
    }
  });
  if (!done || !result) return numpy_rescale(x);
  return result;
}

// OpenCV's JET table for the 256 levels (256 x 3 bytes, B, G, R), read from OpenCV itself.
py::array_t<std::uint8_t> jet_table() {
  auto &cv = cv2();
  py::array_t<std::uint8_t> levels(std::vector<py::ssize_t>{256, 1});
  for (int v = 0; v < 256; ++v) levels.mutable_data()[v] = static_cast<std::uint8_t>(v);
  return py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>(
      cv.attr("applyColorMap")(levels, cv.attr("COLORMAP_JET")));
}

// True for a contiguous uint8 array of exactly this shape.
bool is_u8_array(const py::object &obj, const std::vector<py::ssize_t> &shape) {
  if (!py::isinstance<py::array_t<std::uint8_t>>(obj)) return false;
  auto a = py::reinterpret_borrow<py::array>(obj);
  return (a.flags() & py::array::c_style) && shape_of(a) == shape;
}

// The steps after the blur: colour = applyColorMap(255 - blur, COLORMAP_JET) and
// addWeighted(colour, 0.5, image, 0.5, 0), image widened first when grey. When blur is one 8-bit
// plane and the image is 8-bit of the same height and width (grey, or three channels), the
// table lookup is exactly what applyColorMap does and the blend exactly how addWeighted rounds
// (halves to even), so both run natively in one pass without the widened copy. Anything else
// goes through OpenCV, with its results and its errors.
py::object colour_and_blend(const py::object &blur, py::object img8) {
  auto &cv = cv2();
  if (py::isinstance<py::array>(blur) && py::reinterpret_borrow<py::array>(blur).ndim() == 2) {
    const auto plane = py::reinterpret_borrow<py::array>(blur);
    const py::ssize_t h = plane.shape(0), w = plane.shape(1);
    const bool grey = is_u8_array(img8, {h, w});
    if (is_u8_array(blur, {h, w}) && (grey || is_u8_array(img8, {h, w, 3}))) {
      auto table = jet_table();
      if (table.size() == 256 * 3) {
        py::array_t<std::uint8_t> out(std::vector<py::ssize_t>{h, w, 3});
        const auto *src = static_cast<const std::uint8_t *>(plane.data());
        const auto *image = static_cast<const std::uint8_t *>(py::reinterpret_borrow<py::array>(img8).data());
        const int channels = grey ? 1 : 3;
        const auto n = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
        const auto *lut = table.data();
        auto *dst = out.mutable_data();
        py::gil_scoped_release nogil;
        korvane::image::colour_and_blend(src, n, lut, image, channels, dst);
        return out;
      }
    }
  }
  if (check_is_gray(img8)) img8 = widen_object(img8);
  py::object heat_img = cv.attr("applyColorMap")(py::int_(255) - blur, cv.attr("COLORMAP_JET"));
  return cv.attr("addWeighted")(heat_img, 0.5, img8, 0.5, 0);
}

}  // namespace

py::object overlay_heatmap_on_image(const py::object &image, const py::object &heatmap) {
  auto &cv = cv2();
  py::object img8 = rescale(image);
  py::object heat8 = rescale(heatmap);
  py::object blur = cv.attr("GaussianBlur")(heat8, py::make_tuple(13, 13), 11);
  return colour_and_blend(blur, img8);
}

void bind_heatmap(py::module_ &m) {
  m.def("overlay_heatmap_on_image", &overlay_heatmap_on_image, py::arg("image"), py::arg("heatmap"),
        R"doc(Blend a colour-coded heat map half and half into an image.

Both inputs are first stretched to 8 bits as ``uint8(x / (0.001 + max(x)) * 255)`` (truncating, so
the largest value becomes at most 254). A grey image is widened to three equal channels. The heat
map is blurred (13 x 13 Gaussian, sigma 11), inverted (255 - blur) and coloured with OpenCV's JET
map, so high scores come out blue and zero scores dark red.

Parameters
----------
image : ndarray
    H x W grey or H x W x 3 (B, G, R) image of any numeric type, samples >= 0.
heatmap : ndarray
    H x W scores of any numeric type, >= 0.

Returns
-------
ndarray
    New H x W x 3 uint8 image: ``addWeighted(colour_map, 0.5, image, 0.5, 0)``.

Raises
------
cv2.error
    From OpenCV when the sizes differ or the channels do not fit.

Example
-------
>>> out = overlay_heatmap_on_image(photo, scores)
>>> out.shape == photo.shape[:2] + (3,)
True
)doc");
}

}  // namespace korvane::image
