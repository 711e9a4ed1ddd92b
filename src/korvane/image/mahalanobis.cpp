// Per-position Mahalanobis distances, for PaDiM scoring without torch.
#include "common/arrays.hpp"
#include "common/gil.hpp"
#include "image/api.hpp"
#include "image/kernels/mahalanobis.hpp"
#include "native/sizes.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace korvane::image {

namespace {

// "(3, 4)", as NumPy prints a shape.
std::string shape_text(const py::array &a) {
  // A single dimension needs the trailing comma of a Python tuple: shape 5 gives "(5,)", shape 3
  // by 4 gives "(3, 4)", and a 0-d array gives "()".
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// The argument as a C-contiguous float32 array of `ndim` dimensions, or the error that says why not.
// Read-only arrays (a memory map's slices) are accepted: nothing is written through them.
py::array float32_array(const py::object &x, const char *name, py::ssize_t ndim) {
  // This test comes first because the borrow below does no checking of its own. Array subclasses
  // pass it too.
  if (!py::isinstance<py::array>(x))
    throw py::type_error(std::string(name) + " must be a numpy.ndarray, not " +
                         py::str(py::type::of(x).attr("__name__")).cast<std::string>());
  auto a = py::reinterpret_borrow<py::array>(x);
  const py::dtype dt = a.dtype();
  // Kind 'f' with four bytes is float32. Byte order is tested separately because the data is later
  // read through a plain float pointer, which would misread swapped values.
  if (dt.kind() != 'f' || dt.itemsize() != 4 || !native_byte_order(dt.byteorder()))
    throw py::type_error(std::string(name) + " must be float32, not " + dt.attr("name").cast<std::string>());
  if (a.ndim() != ndim)
    throw py::value_error(std::string(name) + " must have " + std::to_string(ndim) + " dimensions, not " +
                          std::to_string(a.ndim()));
  // The kernel receives only pointers and sizes, no strides, so a transposed or stepped view has
  // to be refused here.
  if (!(a.flags() & py::array::c_style))
    throw py::value_error(std::string(name) + " must be C-contiguous (no copy is made)");
  return a;
}

}  // namespace

// P is the number of positions, N the embeddings at each and C their length. Each argument is
// checked alone first, then mean and cov_inv are matched against the sizes of emb, so the kernel's
// pointers and sizes agree.
py::object mahalanobis_distances(const py::object &emb, const py::object &mean, const py::object &cov_inv) {
  const py::array e = float32_array(emb, "emb", 3);
  const py::array m = float32_array(mean, "mean", 2);
  const py::array a = float32_array(cov_inv, "cov_inv", 3);
  const py::ssize_t p = e.shape(0), n = e.shape(1), c = e.shape(2);
  if (m.shape(0) != p || m.shape(1) != c)
    throw py::value_error("mean must be P x C = (" + std::to_string(p) + ", " + std::to_string(c) + ") for emb " +
                          shape_text(e) + ", not " + shape_text(m));
  if (a.shape(0) != p || a.shape(1) != c || a.shape(2) != c)
    throw py::value_error("cov_inv must be P x C x C = (" + std::to_string(p) + ", " + std::to_string(c) + ", " +
                          std::to_string(c) + ") for emb " + shape_text(e) + ", not " + shape_text(a));
  const std::vector<py::ssize_t> out_shape{p, n};
  // The GIL helper is given the count of matrix products, not of outputs: P=2, N=3, C=4 gives 96
  // for only 6 distances.
  const std::size_t products = element_count({p, n, c, c});
  element_count(out_shape);
  py::array_t<float> out(out_shape);
  {
    ReleaseGilFor nogil(products);
    // Raw pointers and sizes select the kernel overload of the same name, so this is no recursion.
    // The arrays e, m and a hold references that keep the buffers alive meanwhile.
    mahalanobis_distances(static_cast<const float *>(e.data()), static_cast<const float *>(m.data()),
                          static_cast<const float *>(a.data()), static_cast<std::size_t>(p),
                          static_cast<std::size_t>(n), static_cast<std::size_t>(c), out.mutable_data());
  }
  return out;
}

}  // namespace korvane::image
