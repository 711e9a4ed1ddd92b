// Bindings of the image module: perspective alignment, rotation and the grey test.
#include "common/arrays.hpp"
#include "common/pyimports.hpp"
#include "image/bindings.hpp"
#include "image/kernels/widen.hpp"
#include "image/widen.hpp"

namespace korvane::image {

using namespace pybind11::literals;

namespace {

// result[result == 0] = canvas[result == 0], the way NumPy evaluates it (also for its errors).
void numpy_zero_fill(const py::object &result, const py::object &canvas) {
  py::object zero = result.attr("__eq__")(0);
  result.attr("__setitem__")(zero, canvas.attr("__getitem__")(zero));
}

// Native zero fill when both arrays have one shape and a numeric dtype; NumPy otherwise.
void zero_fill(const py::object &result, const py::object &canvas) {
  if (!py::isinstance<py::array>(result) || !py::isinstance<py::array>(canvas))
    return numpy_zero_fill(result, canvas);
  auto res = py::reinterpret_borrow<py::array>(result);
  auto can = py::reinterpret_borrow<py::array>(canvas);
  if (shape_of(res) != shape_of(can) || !(res.flags() & py::array::c_style) || !res.writeable())
    return numpy_zero_fill(result, canvas);
  if (!res.dtype().is(can.dtype()) && !res.dtype().equal(can.dtype()))
    can = py::reinterpret_steal<py::array>(can.attr("astype")(res.dtype()).release());  // as assignment casts
  can = py::reinterpret_steal<py::array>(np().attr("ascontiguousarray")(can).release());
  const auto n = static_cast<std::size_t>(res.size());
  bool done = dispatch_numeric(res.dtype(), [&]<typename T>() {
    fill_zeros_from(static_cast<T *>(res.mutable_data()), static_cast<const T *>(can.data()), n);
  });
  if (!done) numpy_zero_fill(result, canvas);
}

// Sample types for which OpenCV's bilinear warp of one plane gives, channel for channel, exactly
// the warp of the plane widened to three channels (checked over random warps; 16-bit unsigned
// takes another code path for one channel and is not among them).
bool warps_per_channel(const py::object &img) {
  if (!py::isinstance<py::array>(img)) return false;
  auto dt = py::reinterpret_borrow<py::array>(img).dtype();
  if (!dt.attr("isnative").cast<bool>()) return false;
  const char k = dt.kind();
  const auto size = dt.itemsize();
  return (k == 'u' && size == 1) || (k == 'i' && size == 2) || (k == 'f' && (size == 4 || size == 8));
}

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
    dst_pts = f32(unit).attr("__mul__")(im2_w);
  }
  py::object height, width;
  if (im2.is_none()) {
    // np.zeros((im2_w, im2_w, 3)) would reject a non-integer side the same way.
    py::object side = py::module_::import("operator").attr("index")(im2_w);
    if (side.cast<py::ssize_t>() < 0) throw py::value_error("negative dimensions are not allowed");
    height = width = side;
  } else {
    py::object shape = im2.attr("shape");
    height = shape[py::int_(0)];
    width = shape[py::int_(1)];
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
      numpy_zero_fill(result, numpy.attr("zeros")(py::make_tuple(side, side, 3)));
  } else {
    zero_fill(result, im2);
  }
  return result;
}

py::object rotate_image_around_center_with_theta(const py::object &image, const py::object &center,
                                                  const py::object &theta) {
  auto &cv = cv2();
  py::object shape = image.attr("shape");
  py::object height = shape[py::int_(0)], width = shape[py::int_(1)];
  py::object matrix = cv.attr("getRotationMatrix2D")("center"_a = center, "angle"_a = theta, "scale"_a = 1);
  return cv.attr("warpAffine")("src"_a = image, "M"_a = matrix, "dsize"_a = py::make_tuple(width, height));
}

}  // namespace

void bind_alignment(py::module_ &m) {
  m.def("check_is_gray", [](const py::object &image) { return check_is_gray(image); }, py::arg("image"),
        R"doc(True when the image is a single grey plane.

Parameters
----------
image : array_like
    Anything with a ``shape``; only ``len(image.shape)`` is read.

Returns
-------
bool
    ``True`` exactly for two dimensions (H x W). An H x W x 1 array is not grey.
)doc");

  m.def("align_img", &align_img, py::arg("im1"), py::arg("kp1"), py::arg("im2_w") = 128,
        py::arg("im2") = py::none(), py::arg("kp2") = py::none(),
        R"doc(Warp a four-cornered region of an image onto a square (or onto a canvas).

Parameters
----------
im1 : ndarray
    H x W grey or H x W x 3 image; grey is widened to three equal channels.
kp1 : (4, 2) array_like
    Source points (x, y) in ``im1``, in the order of the target points.
im2_w : int, default 128
    Side of the default target square and of the default all-zero canvas.
im2 : ndarray, optional
    Canvas: its height and width set the result size, and every result sample that comes out 0
    takes the canvas sample at the same place. A grey canvas is widened first.
kp2 : (4, 2) array_like, optional
    Target points; by default (0, 0), (im2_w, 0), (im2_w, im2_w), (0, im2_w).

Returns
-------
ndarray
    New height x width x 3 image of ``im1``'s sample type (for 8-bit input).

Example
-------
>>> crop = align_img(photo, [[10, 12], [90, 8], [95, 88], [12, 92]])
>>> crop.shape
(128, 128, 3)
)doc");

  {
    // The docstring of this function is fixed text, so no generated signature goes in front of it.
    py::options options;
    options.disable_function_signatures();
    m.def("rotate_image_around_center_with_theta", &rotate_image_around_center_with_theta,
          py::arg("image"), py::arg("center"), py::arg("theta"),
          "\n    Rotates OpenCV image around center with angle theta (in deg)\n"
          "    then crops the image according to width and height.\n    ");
  }
}

}  // namespace korvane::image
