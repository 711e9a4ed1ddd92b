// embedding_concat and calc_covinv: native for host float32 tensors, torch's and NumPy's route for
// everything else (other devices and dtypes, gradient tracking), with the same results.
#include "anomfit/api.hpp"
#include "anomfit/imports.hpp"
#include "anomfit/kernels/embedding_concat.hpp"
#include "native/memory.hpp"
#include "native/sizes.hpp"
#include "anomfit/kernels/gaussian_stats.hpp"
#include "anomfit/tensors.hpp"
#include "common/gil.hpp"
#include "common/pyops.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::anomfit {

using namespace pybind11::literals;

namespace {

// Patches of x of the coarse cell size, y appended to every patch position, folded back.
py::object embedding_concat_interpreted(const py::object &x, const py::object &y) {
  auto &t = torch();
  auto &f = functional();
  py::tuple xs = x.attr("size")(), ys = y.attr("size")();
  py::object b = xs[0], c1 = xs[1], h1 = xs[2], w1 = xs[3];
  py::object c2 = ys[1], h2 = ys[2], w2 = ys[3];
  py::object s = builtins().attr("int")(h1.attr("__truediv__")(h2));
  py::object patches = f.attr("unfold")(x, "kernel_size"_a = s, "dilation"_a = 1, "stride"_a = s);
  patches = patches.attr("view")(b, c1, -1, h2, w2);
  py::object cells = patches.attr("size")(2);
  py::object z = t.attr("zeros")(b, c1 + c2, cells, h2, w2);
  py::object all = py::slice(py::none(), py::none(), py::none());
  py::object cat = t.attr("cat");
  const auto n = cells.cast<py::ssize_t>();
  for (py::ssize_t i = 0; i < n; ++i) {
    py::tuple at = py::make_tuple(all, all, i, all, all);
    pyop::setitem(z, at, cat(py::make_tuple(pyop::getitem(patches, at), y), 1));
  }
  z = z.attr("view")(b, -1, h2 * w2);
  return f.attr("fold")(z, "kernel_size"_a = s, "output_size"_a = py::make_tuple(h1, w1), "stride"_a = s);
}

// One item of calc_covinv the way NumPy computes it.
py::object covinv_at_interpreted(const py::object &embedding_vectors, const py::object &p, const py::object &c) {
  auto &numpy = np();
  py::object all = py::slice(py::none(), py::none(), py::none());
  py::object a = pyop::getitem(embedding_vectors, py::make_tuple(all, all, p)).attr("numpy")();
  py::object cov = numpy.attr("cov")(a, "rowvar"_a = false);
  cov = cov + py::float_(kRegularisation) * numpy.attr("identity")(c);
  return numpy.attr("linalg").attr("inv")(cov);
}

// A Python int that fits 64 bits.
std::optional<std::int64_t> int_value(const py::object &v) {
  if (!py::isinstance<py::int_>(v)) return std::nullopt;
  return int64_of(v);
}

py::object covinv_at(const py::object &embedding_vectors, const py::object &p, const py::object &c) {
  auto view = host_f32(embedding_vectors, 3);
  const auto pos = int_value(p), channels = int_value(c);
  // The native step needs what NumPy would not complain about: at least two vectors (one gives
  // NumPy's warning and non-finite matrices), C equal to the vector length, p inside the tensor.
  if (!view || !pos || !channels || view->sizes[0] < 2 || *channels != view->sizes[1] || *pos < 0 ||
      *pos >= view->sizes[2])
    return covinv_at_interpreted(embedding_vectors, p, c);
  max_offset(*view, "calc_covinv");
  const FeatureBlock block{view->data,
                           to_size(view->sizes[0], "calc_covinv vectors"),
                           to_size(view->sizes[1], "calc_covinv channels"),
                           to_size(view->sizes[2], "calc_covinv positions"),
                           to_offset(view->strides[0], "calc_covinv strides"),
                           to_offset(view->strides[1], "calc_covinv strides"),
                           to_offset(view->strides[2], "calc_covinv strides")};
  require_memory(buffer_bytes({block.channels, block.channels}, sizeof(double), "a calc_covinv item"),
                 "a calc_covinv item");
  // C x C doubles fit std::ptrdiff_t bytes, so C fits py::ssize_t.
  const auto side = static_cast<py::ssize_t>(block.channels);
  py::array_t<double> out({side, side});
  double *dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;  // the statistics always run without the GIL
    cov_inv_at(std::span<const FeatureBlock>(&block, 1), static_cast<std::size_t>(*pos), kRegularisation, dst);
  }
  return out;
}

// The generator is a real Python generator, so it is lazy and single-pass exactly as one; every
// step is the native function above.
constexpr const char *kCalcCovinvSource = R"py(
def calc_covinv(embedding_vectors, H, W, C):
    for p in range(H * W):
        yield _covinv_at(embedding_vectors, p, C)
)py";

}  // namespace

py::object embedding_concat(const py::object &x, const py::object &y) {
  auto xv = host_f32(x, 4), yv = host_f32(y, 4);
  if (!xv || !yv) return embedding_concat_interpreted(x, y);
  const auto &xs = xv->sizes, &ys = yv->sizes;
  if (xs[0] != ys[0] || xs[2] < ys[2]) return embedding_concat_interpreted(x, y);  // torch raises
  const std::int64_t s = xs[2] / ys[2];  // at least 1: sizes are positive (host_f32)
  if (xs[2] % ys[2] != 0 || xs[3] % s != 0 || xs[3] / s != ys[3]) return embedding_concat_interpreted(x, y);
  ConcatShape shape{};
  shape.batch = to_size(xs[0], "embedding_concat batch");
  shape.c1 = to_size(xs[1], "embedding_concat channels of x");
  shape.h1 = to_size(xs[2], "embedding_concat height");
  shape.w1 = to_size(xs[3], "embedding_concat width");
  shape.c2 = to_size(ys[1], "embedding_concat channels of y");
  shape.h2 = to_size(ys[2], "embedding_concat height");
  shape.w2 = to_size(ys[3], "embedding_concat width");
  shape.scale = to_size(s, "embedding_concat scale");
  // Everything the call allocates, refused before any of it is: the output and the contiguous
  // copies of inputs that are not (stride-0 views cost nothing until copied).
  const std::size_t out_bytes = buffer_bytes({shape.samples()}, sizeof(float), "embedding_concat output");
  const std::size_t x_copy = copy_bytes(*xv, "a contiguous copy of x"), y_copy = copy_bytes(*yv, "a contiguous copy of y");
  require_memory(checked_sum(checked_sum(out_bytes, x_copy, "embedding_concat"), y_copy, "embedding_concat"),
                 "embedding_concat");
  HostTensor xc = contiguous(*xv, "a contiguous copy of x"), yc = contiguous(*yv, "a contiguous copy of y");
  const std::size_t channels = shape.c1 + shape.c2;  // checked by samples()
  py::object z = torch().attr("empty")(py::make_tuple(shape.batch, channels, shape.h1, shape.w1),
                                       "dtype"_a = torch().attr("float32"));
  auto *out = reinterpret_cast<float *>(z.attr("data_ptr")().cast<std::uintptr_t>());
  {
    korvane::ReleaseGilFor nogil(shape.samples());
    embedding_concat_kernel(xc.data, yc.data, out, shape);
  }
  return z;
}

py::object make_calc_covinv(const py::module_ &m, const char *doc) {
  py::dict ns;
  ns["__name__"] = m.attr("__name__");
  ns["__builtins__"] = builtins();
  ns["_covinv_at"] = py::cpp_function(&covinv_at, py::name("_covinv_at"), py::arg("embedding_vectors"),
                                      py::arg("p"), py::arg("C"));
  builtins().attr("exec")(kCalcCovinvSource, ns);
  py::object fn = ns["calc_covinv"];
  // A Python function's signature comes from its code; its __doc__ is the text after the line.
  const std::string_view text(doc), marker(")\n--\n\n");
  const auto end = text.find(marker);
  fn.attr("__doc__") = py::str(std::string(end == std::string_view::npos ? text : text.substr(end + marker.size())));
  return fn;
}

}  // namespace korvane::anomfit
