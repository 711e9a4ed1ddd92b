// Perspective alignment and rotation.
#include "common/arrays.hpp"
#include "common/gil.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "image/api.hpp"
#include "image/imports.hpp"
#include "image/kernels/widen.hpp"
#include "image/widen.hpp"

namespace korvane::image {

using namespace pybind11::literals;

namespace {

// result[result == 0] = canvas[result == 0], the way the interpreter evaluates it (also for its
// errors).
void zero_fill_interpreted(const py::object &result, const py::object &canvas) {
  py::object zero = pyop::compare(result, py::int_(0), Py_EQ);
  pyop::setitem(result, zero, pyop::getitem(canvas, zero));
}

// Native zero fill when both arrays have one shape and a numeric dtype; the interpreter's way
// otherwise.
void zero_fill(const py::object &result, const py::object &canvas) {
  if (!py::isinstance<py::array>(result) || !py::isinstance<py::array>(canvas))
    return zero_fill_interpreted(result, canvas);
  auto res = py::reinterpret_borrow<py::array>(result);
  auto can = py::reinterpret_borrow<py::array>(canvas);
  if (shape_of(res) != shape_of(can) || !(res.flags() & py::array::c_style) || !res.writeable())
    return zero_fill_interpreted(result, canvas);
  if (!res.dtype().is(can.dtype()) && !res.dtype().equal(can.dtype()))
    can = py::reinterpret_steal<py::array>(can.attr("astype")(res.dtype()).release());  // as assignment casts
  can = py::reinterpret_steal<py::array>(np().attr("ascontiguousarray")(can).release());
  const auto n = static_cast<std::size_t>(res.size());
  bool done = dispatch_numeric(res.dtype(), [&]<typename T>() {
    auto *dst = static_cast<T *>(res.mutable_data());
    const auto *src = static_cast<const T *>(can.data());
    ReleaseGilFor nogil(n);
    fill_zeros_from(dst, src, n);
  });
  if (!done) zero_fill_interpreted(result, canvas);
}

// Sample types for which OpenCV's bilinear warp of one plane gives, channel for channel, exactly
// the warp of the plane widened to three channels (checked over random warps; 16-bit unsigned
// takes another code path for one channel and is not among them).
bool warps_per_channel(const py::object &img) {
  if (!py::isinstance<py::array>(img)) return false;
  auto dt = py::reinterpret_borrow<py::array>(img).dtype();
  if (!native_byte_order(dt.byteorder())) return false;
  const char k = dt.kind();
  const auto size = dt.itemsize();
  return (k == 'u' && size == 1) || (k == 'i' && size == 2) || (k == 'f' && (size == 4 || size == 8));
}

}  // namespace

py::object align_img(py::object im1, const py::object &kp1, const py::object &im2_w, py::object im2,
                     const py::object &kp2) {
  auto &numpy = np();
  auto &cv = cv2();
  // A grey source is warped as one plane and widened afterwards, at a third of the work, where
  // that is known to equal warping the widened image.
  bool grey_src = false;
  if (check_is_gray(im1)) {
    grey_src = warps_per_channel(im1);
    if (!grey_src) im1 = widen_object(im1);
  }
  if (!im2.is_none() && check_is_gray(im2)) im2 = widen_object(im2);
  py::object f32 = numpy.attr("float32");
  py::object src_pts = f32(kp1);
  py::object dst_pts;
  if (!kp2.is_none()) {
    dst_pts = f32(kp2);
  } else {
    py::list unit;
    for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 1}}) unit.append(py::make_tuple(x, y));
    dst_pts = pyop::mul(f32(unit), im2_w);
  }
  py::object height, width;
  if (im2.is_none()) {
    // np.zeros((im2_w, im2_w, 3)) would reject a non-integer side the same way.
    py::object side = operator_index()(im2_w);
    if (side.cast<py::ssize_t>() < 0) throw py::value_error("negative dimensions are not allowed");
    height = width = side;
  } else {
    py::object shape = im2.attr("shape");
    height = pyop::getitem(shape, 0);
    width = pyop::getitem(shape, 1);
  }
  py::object matrix = cv.attr("getPerspectiveTransform")(src_pts, dst_pts);
  py::object result = cv.attr("warpPerspective")(im1, matrix, py::make_tuple(width, height));
  if (grey_src && py::isinstance<py::array>(result) && check_is_gray(result))
    result = widen_to_three(py::reinterpret_borrow<py::array>(result));
  if (im2.is_none()) {
    // The default canvas is all zero, so filling from it changes nothing; only a result of another
    // shape (a four-channel source) must still fail as the fill would.
    auto res = py::isinstance<py::array>(result) ? py::reinterpret_borrow<py::array>(result) : py::array();
    const auto side = height.cast<py::ssize_t>();
    if (!res || shape_of(res) != std::vector<py::ssize_t>{side, side, 3})
      zero_fill_interpreted(result, numpy.attr("zeros")(py::make_tuple(side, side, 3)));
  } else {
    zero_fill(result, im2);
  }
  return result;
}

py::object rotate_image_around_center_with_theta(const py::object &image, const py::object &center,
                                                  const py::object &theta) {
  auto &cv = cv2();
  py::object shape = image.attr("shape");
  py::object height = pyop::getitem(shape, 0), width = pyop::getitem(shape, 1);
  py::object matrix = cv.attr("getRotationMatrix2D")("center"_a = center, "angle"_a = theta, "scale"_a = 1);
  return cv.attr("warpAffine")("src"_a = image, "M"_a = matrix, "dsize"_a = py::make_tuple(width, height));
}

}  // namespace korvane::image
