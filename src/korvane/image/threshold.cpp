// Thresholds, contours and foreground masks.
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "image/api.hpp"
#include "image/imports.hpp"
#include "image/kernels/binarize.hpp"
#include "image/widen.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvane::image {

namespace {

// assert np.amax(image) > 1; image[image < upper_limit] = 0; return 255 - image, operator by
// operator as the interpreter runs it, so that results and errors are NumPy's own.
py::object binarize_interpreted(const py::object &image, const py::object &upper_limit) {
  check_assert([&] { return truthy(pyop::compare(np().attr("amax")(image), py::int_(1), Py_GT)); });
  pyop::setitem(image, pyop::compare(image, upper_limit, Py_LT), py::int_(0));
  return pyop::sub(py::int_(255), image);
}

// The comparison `image < upper_limit` of NumPy (NEP 50: a Python int or float adapts to the array's
// type; an integer array meets a float in float64) for the limits that need no more than that: an
// int the type holds exactly, a float that a float type holds without overflow, any float against
// integers. Anything else (an int beyond the type, which NumPy compares exactly, a float NumPy
// would warn about while casting it, other types) gives nullopt and goes to NumPy.
template <typename T>
std::optional<BelowLimit<T>> native_limit(const py::handle &limit) {
  using Lim = std::numeric_limits<T>;
  BelowLimit<T> out;
  if (PyLong_CheckExact(limit.ptr())) {
    const auto v = int64_of(limit);
    if (!v) return std::nullopt;
    bool held;
    if constexpr (std::is_integral_v<T>)
      held = std::in_range<T>(*v);
    else  // the integers exact in the float type
      held = *v >= -(1LL << Lim::digits) && *v <= (1LL << Lim::digits);
    if (!held) return std::nullopt;
    out.value = static_cast<T>(*v);
    return out;
  }
  if (!PyFloat_CheckExact(limit.ptr())) return std::nullopt;
  const double v = PyFloat_AS_DOUBLE(limit.ptr());
  if constexpr (std::is_integral_v<T>) {
    // Up to 32 bits every integer is exact in double, so double(x) < v is x < ceil(v) in the type,
    // which compares more samples at once.
    const double c = std::ceil(v);
    if (sizeof(T) <= 4 && c >= static_cast<double>(Lim::min()) && c <= static_cast<double>(Lim::max())) {
      out.value = static_cast<T>(c);
    } else {
      out.mode = BelowLimit<T>::Mode::kLessDouble;
      out.dvalue = v;
    }
  } else {
    out.value = static_cast<T>(v);
    if (std::isfinite(v) && !std::isfinite(out.value)) return std::nullopt;  // NumPy warns of the overflow
  }
  return out;
}

StridedPair pair_for(py::array &a) {
  StridedPair p;
  p.data = static_cast<std::byte *>(a.mutable_data());
  p.shape = shape_of(a);
  p.data_strides = strides_of(a);
  return p;
}

}  // namespace

py::object binarize_image(const py::object &image, const py::object &upper_limit) {
  if (!is_exact_ndarray(image)) return binarize_interpreted(image, upper_limit);
  auto a = py::reinterpret_borrow<py::array>(image);
  // A 0-d array: NumPy's subtraction gives a scalar, not an array.
  const bool aligned = py::detail::check_flags(a.ptr(), py::detail::npy_api::NPY_ARRAY_ALIGNED_);
  if (a.ndim() == 0 || a.size() == 0 || !a.writeable() || !aligned) return binarize_interpreted(image, upper_limit);
  const auto n = static_cast<std::size_t>(a.size());
  py::object result;
  dispatch_numeric(a.dtype(), [&]<typename T>() {
    if constexpr (std::is_same_v<T, bool> || !std::is_arithmetic_v<T>) {
      return;  // 255 - bool is an int64 array and complex order is NumPy's: both left to it
    } else {
      auto limit = native_limit<T>(upper_limit);
      if (!limit) return;
      StridedPair view = pair_for(a);
      // Elements that share memory make the order of reads and writes matter: NumPy's way then.
      const StridedPair samples = simplify(view);
      if (!distinct_elements(samples, sizeof(T))) return;
      check_assert([&] {
        ReleaseGilFor nogil(n);
        return max_above_one<T>(samples);
      });
      py::array out;
      if constexpr (!std::is_same_v<T, std::int8_t>) {
        // Same memory order as NumPy gives the result of `255 - image`.
        out = py::reinterpret_steal<py::array>(np().attr("empty_like")(a).release());
        view.out = static_cast<std::byte *>(out.mutable_data());
        view.out_strides = strides_of(out);
      }
      const StridedPair walk = simplify(view);
      {
        ReleaseGilFor nogil(n);
        binarize<T>(walk, *limit);
      }
      if constexpr (std::is_same_v<T, std::int8_t>) {
        // 255 does not fit int8: NumPy raises its OverflowError here, after the write above.
        result = pyop::sub(py::int_(255), image);
      } else {
        result = std::move(out);
      }
    }
  });
  if (!result) return binarize_interpreted(image, upper_limit);
  return result;
}

py::object find_contours(const py::object &img) {
  auto &cv = cv2();
  py::object kernel = cv.attr("getStructuringElement")(cv.attr("MORPH_ELLIPSE"), py::make_tuple(11, 11));
  py::object closed = cv.attr("morphologyEx")(img, cv.attr("MORPH_CLOSE"), kernel);
  py::object found = cv.attr("findContours")(closed, cv.attr("RETR_EXTERNAL"), cv.attr("CHAIN_APPROX_SIMPLE"));
  // (contours, hierarchy) or (image, contours, hierarchy), depending on the OpenCV version.
  return pyop::getitem(found, -2);
}

py::object mask_from_contours(const py::object &ref_img, const py::object &contours) {
  auto &cv = cv2();
  py::array mask = np().attr("zeros")(ref_img.attr("shape"), np().attr("uint8"));
  // OpenCV's drawContours writes out of bounds into masks of more than three axes and reads out of
  // bounds from a three-axis mask with no channels. No such mask gets through the grey conversion
  // below either, so that conversion fails first, with OpenCV's own error, on the blank mask.
  if (mask.ndim() > 3 || (mask.ndim() == 3 && mask.shape(2) == 0))
    cv.attr("cvtColor")(mask, cv.attr("COLOR_BGR2GRAY"));
  cv.attr("drawContours")(mask, contours, -1, py::make_tuple(1, 1, 1), -1);
  return cv.attr("cvtColor")(mask, cv.attr("COLOR_BGR2GRAY"));
}

namespace {

// (grey > 0).astype(np.uint8), evaluated by NumPy.
py::object foreground_mask_interpreted(const py::object &grey) {
  return pyop::compare(grey, py::int_(0), Py_GT).attr("astype")(np().attr("uint8"));
}

// 1 where the grey foreground is above 0, else 0, as a new uint8 array of its shape.
py::object foreground_mask(const py::object &grey) {
  if (py::isinstance<py::array_t<std::uint8_t>>(grey) && is_exact_ndarray(grey)) {
    auto g = py::reinterpret_borrow<py::array>(grey);
    if (g.ndim() == 2 && (g.flags() & py::array::c_style) && g.size() > 0) {
      py::array_t<std::uint8_t> mask(shape_of(g));
      const auto *src = static_cast<const std::uint8_t *>(g.data());
      auto *dst = mask.mutable_data();
      const auto n = static_cast<std::size_t>(g.size());
      {
        ReleaseGilFor nogil(n);
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] > 0 ? 1 : 0;
      }
      return mask;
    }
  }
  return foreground_mask_interpreted(grey);
}

}  // namespace

py::object get_foreground_mask(const py::object &img, const py::object &margin, const py::object &convex) {
  auto &cv = cv2();
  py::object removed = remove_fn()(img);
  py::object foreground = cv.attr("cvtColor")(removed, cv.attr("COLOR_BGR2GRAY"));
  py::object mask = foreground_mask(foreground);
  if (truthy(convex)) mask = mask_from_contours(img, find_contours(mask));
  if (truthy(pyop::compare(margin, py::int_(0), Py_GT))) {
    py::object shape = mask.attr("shape");
    py::object height = pyop::getitem(shape, 0), width = pyop::getitem(shape, 1);
    py::object end = pyop::neg(margin);
    py::object cut = steal_or_throw(PySlice_New(margin.ptr(), end.ptr(), nullptr));
    mask = cv.attr("resize")(mask[py::make_tuple(cut, cut)], py::make_tuple(width, height));
  }
  if (truthy(pyop::compare(mask.attr("shape"), img.attr("shape"), Py_NE)))
    mask = widen_object(mask);
  return mask;
}

}  // namespace korvane::image
