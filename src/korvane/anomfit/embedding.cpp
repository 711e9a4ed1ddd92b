// embedding_concat and calc_covinv: native for host float32 tensors, torch's and NumPy's route for
// everything else (other devices and dtypes, gradient tracking), with the same results.
#include "anomfit/api.hpp"
#include "anomfit/imports.hpp"
#include "anomfit/kernels/embedding_concat.hpp"
#include "anomfit/kernels/gaussian_stats.hpp"
#include "anomfit/tensors.hpp"
#include "common/gil.hpp"
#include "common/pyops.hpp"

#include <pybind11/numpy.h>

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

py::object covinv_at(const py::object &embedding_vectors, const py::object &p, const py::object &c) {
  auto view = host_f32(embedding_vectors, 3);
  // The native step needs what NumPy would not complain about: at least two vectors (one gives
  // NumPy's warning and non-finite matrices), C equal to the vector length, p inside the tensor.
  if (view && py::isinstance<py::int_>(p) && py::isinstance<py::int_>(c) && view->sizes[0] >= 2 &&
      c.cast<std::int64_t>() == view->sizes[1]) {
    const auto pos = p.cast<std::int64_t>();
    if (pos >= 0 && pos < view->sizes[2]) {
      const auto channels = static_cast<py::ssize_t>(view->sizes[1]);
      FeatureBlock block{view->data,
                         static_cast<std::size_t>(view->sizes[0]),
                         static_cast<std::size_t>(view->sizes[1]),
                         static_cast<std::size_t>(view->sizes[2]),
                         view->strides[0], view->strides[1], view->strides[2]};
      py::array_t<double> out({channels, channels});
      double *dst = out.mutable_data();
      {
        py::gil_scoped_release nogil;  // the statistics always run without the GIL
        cov_inv_at(std::span<const FeatureBlock>(&block, 1), static_cast<std::size_t>(pos), kRegularisation, dst);
      }
      return out;
    }
  }
  return covinv_at_interpreted(embedding_vectors, p, c);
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
  const std::int64_t s = xs[2] / ys[2];
  if (xs[2] != s * ys[2] || xs[3] != s * ys[3]) return embedding_concat_interpreted(x, y);
  HostTensor xc = contiguous(*xv), yc = contiguous(*yv);
  ConcatShape shape{};
  shape.batch = static_cast<std::size_t>(xs[0]);
  shape.c1 = static_cast<std::size_t>(xs[1]);
  shape.h1 = static_cast<std::size_t>(xs[2]);
  shape.w1 = static_cast<std::size_t>(xs[3]);
  shape.c2 = static_cast<std::size_t>(ys[1]);
  shape.h2 = static_cast<std::size_t>(ys[2]);
  shape.w2 = static_cast<std::size_t>(ys[3]);
  shape.scale = static_cast<std::size_t>(s);
  py::object z = torch().attr("empty")(py::make_tuple(xs[0], xs[1] + ys[1], xs[2], xs[3]),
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
