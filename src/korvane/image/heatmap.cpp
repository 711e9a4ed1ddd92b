// The heat-map overlay.
#include "common/arrays.hpp"
#include "common/gil.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "image/api.hpp"
#include "image/kernels/heatmap.hpp"
#include "image/widen.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace korvane::image {

namespace {

// np.asarray(x / (0.001 + np.amax(x)) * 255, np.uint8), as the interpreter evaluates it; with
// `widen_grey`, a 2-D result is then widened to three channels.
py::object rescale_interpreted(const py::object &x, bool widen_grey) {
  auto &numpy = np();
  py::object denom = pyop::add(py::float_(0.001), numpy.attr("amax")(x));
  py::object scaled = pyop::mul(pyop::truediv(x, denom), py::int_(255));
  py::object r = numpy.attr("asarray")(scaled, numpy.attr("uint8"));
  return widen_grey && check_is_gray(r) ? widen_object(r) : r;
}

// The same natively, when x is an array of a plain numeric dtype whose samples are all finite and
// non-negative (the documented input); the interpreter's way for anything else, with NumPy's
// results and warnings. The widening of a 2-D result happens in the same pass when native.
py::object rescale(const py::object &x, bool widen_grey = false) {
  if (!py::isinstance<py::array>(x)) return rescale_interpreted(x, widen_grey);
  auto arr = py::reinterpret_borrow<py::array>(x);
  if (arr.size() == 0 || arr.dtype().kind() == 'c') return rescale_interpreted(x, widen_grey);
  py::object result;
  const bool done = dispatch_numeric(arr.dtype(), [&]<typename T>() {
    if constexpr (std::is_arithmetic_v<T>) {
      auto src = py::reinterpret_steal<py::array>(np().attr("ascontiguousarray")(arr).release());
      const auto *data = static_cast<const T *>(src.data());
      const auto n = static_cast<std::size_t>(src.size());
      SampleRange<T> range;
      {
        ReleaseGilFor nogil(n);
        range = sample_range(data, n);
      }
      if (!range.finite || range.min < T(0)) return;
      const bool widen = widen_grey && arr.ndim() == 2;
      std::vector<py::ssize_t> shape = shape_of(arr);
      if (widen) shape.push_back(3);
      py::array_t<std::uint8_t> out(shape);
      auto *dst = out.mutable_data();
      {
        ReleaseGilFor nogil(n);
        rescale_to_u8(data, n, range.max, dst, widen);
      }
      result = out;
    }
  });
  if (!done || !result) return rescale_interpreted(x, widen_grey);
  return result;
}

// OpenCV's JET colours of the 256 levels (B, G, R each), read from OpenCV once per process:
// applyColorMap builds its map on every call, which costs ~10 ms even for 256 samples. Null when
// OpenCV's answer did not have the expected size (then nothing is kept and OpenCV does the work).
// Published atomically: the table is read with the GIL released, and two threads may build it at
// once (a losing copy is dropped).
const std::uint8_t *jet_table(const py::object &jet) {
  struct Table {
    std::uint8_t bgr[256 * 3];
  };
  static std::atomic<const Table *> kept{nullptr};
  if (const Table *t = kept.load(std::memory_order_acquire)) return t->bgr;
  py::array_t<std::uint8_t> levels(std::vector<py::ssize_t>{256, 1});
  for (int v = 0; v < 256; ++v) levels.mutable_data()[v] = static_cast<std::uint8_t>(v);
  auto table = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>(
      cv2().attr("applyColorMap")(levels, jet));
  if (table.size() != 256 * 3) return nullptr;
  auto fresh = std::make_unique<Table>();
  std::copy(table.data(), table.data() + 256 * 3, fresh->bgr);
  const Table *expected = nullptr;
  if (kept.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return fresh.release()->bgr;
  return expected->bgr;  // another thread was first; the table is the same
}

// applyColorMap(255 - blur, COLORMAP_JET). For the single 8-bit plane GaussianBlur returns, the map
// is OpenCV's own table applied natively to the inverted levels; any other input goes to OpenCV
// unchanged.
py::object colour_coded(const py::object &blur) {
  auto &cv = cv2();
  py::object jet = cv.attr("COLORMAP_JET");
  if (py::isinstance<py::array_t<std::uint8_t>>(blur)) {
    auto plane = py::reinterpret_borrow<py::array>(blur);
    if (plane.ndim() == 2 && (plane.flags() & py::array::c_style)) {
      if (const std::uint8_t *lut = jet_table(jet)) {
        py::array_t<std::uint8_t> out(std::vector<py::ssize_t>{plane.shape(0), plane.shape(1), 3});
        const auto *src = static_cast<const std::uint8_t *>(plane.data());
        const auto n = static_cast<std::size_t>(plane.size());
        auto *dst = out.mutable_data();
        {
          ReleaseGilFor nogil(n);
          colour_inverted_u8(src, n, lut, dst);
        }
        return out;
      }
    }
  }
  return cv.attr("applyColorMap")(pyop::sub(py::int_(255), blur), jet);
}

}  // namespace

py::object overlay_heatmap_on_image(const py::object &image, const py::object &heatmap) {
  auto &cv = cv2();
  py::object img8 = rescale(image, true);
  py::object heat8 = rescale(heatmap);
  py::object blur = cv.attr("GaussianBlur")(heat8, py::make_tuple(13, 13), 11);
  py::object heat_img = colour_coded(blur);
  // The blend goes into the colour-coded image, a new array of the same shape and type that nothing
  // else holds: one full-size allocation fewer (element-wise, so in place is exact).
  return cv.attr("addWeighted")(heat_img, 0.5, img8, 0.5, 0, py::arg("dst") = heat_img);
}

}  // namespace korvane::image
