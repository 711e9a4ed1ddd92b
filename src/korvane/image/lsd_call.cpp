#include "image/lsd_call.hpp"

#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/pyimports.hpp"
#include "image/imports.hpp"
#include "image/kernels/lsd_result.hpp"
#include "../lsd/include/lsd.h"  // status codes and the signature of lsdGet (src/lsd)

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace korvane::image {

using namespace pybind11::literals;

namespace {

PyObject *g_module = nullptr;  // the image module; lives until the interpreter ends

// lsdGet's C signature, for calling it through its address in the loaded library.
using LsdGetFn = decltype(&lsdGet);

// liblsd's status codes, each with the input it rejects.
std::string rejection_message(int status, int rows, int cols, const double *v, int n_bins) {
  auto num = [](double x) { return std::string(py::str(py::float_(x))); };
  const std::string head = "lsdGet rejected the input: ";
  switch (status) {
    case LSD_E_IMAGE_NULL: return head + "the image buffer is a null pointer";
    case LSD_E_PATH_NULL: return head + "the result path is a null pointer";
    case LSD_E_ROWS: return head + "rows must be at least 1, got " + std::to_string(rows);
    case LSD_E_COLS: return head + "cols must be at least 1, got " + std::to_string(cols);
    case LSD_E_SCALE: return head + "scale must be finite and greater than 0, got " + num(v[0]);
    case LSD_E_SIGMA_SCALE: return head + "sigma_scale must be finite and greater than 0, got " + num(v[1]);
    case LSD_E_ANG_TH: return head + "ang_th must lie strictly between 0 and 180, got " + num(v[2]);
    case LSD_E_QUANT: return head + "quant must be finite and at least 0, got " + num(v[3]);
    case LSD_E_DENSITY_TH: return head + "density_th must lie in [0, 1], got " + num(v[5]);
    case LSD_E_N_BINS: return head + "n_bins must be at least 1, got " + std::to_string(n_bins);
    case LSD_E_MAX_GRAD: return head + "max_grad must be greater than 0, got " + num(v[7]);
    case LSD_E_NONFINITE: return head + "img holds a NaN or infinite sample";
    case LSD_E_TOO_LARGE: return head + "the image, resampled by scale=" + num(v[0]) + " and filtered with sigma_scale=" +
                    num(v[1]) + ", exceeds the detector's size limits";
    case LSD_E_NO_MEMORY: return head + "not enough memory for an image of " + std::to_string(rows) + " x " +
                    std::to_string(cols);
    case LSD_E_IO: return head + "the result file could not be written";
    default: return head + "status " + std::to_string(status);
  }
}

// Candidate library names by platform, in order.
std::vector<std::string> candidate_names() {
  const std::string platform = py::str(sys().attr("platform"));
  if (platform == "win32") {
    const bool wide = py::int_(sys().attr("maxsize")).cast<unsigned long long>() > 4294967296ULL;
    const std::string dir = wide ? "win32/x64/" : "win32/x86/";
    return {dir + "lsd.dll", dir + "liblsd.dll"};
  }
  if (platform == "darwin") return {"darwin/liblsd.dylib"};
  return {"linux/liblsd.so"};
}

// One load attempt: the library, or None after an ordinary error (Exception and subclasses).
// Interrupts and other BaseExceptions propagate.
py::object try_load(const py::object &path) {
  try {
    return ctypes().attr("cdll").attr("LoadLibrary")(path);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

// The samples of a 2-D image as row-major doubles: natively for arrays of plain numeric dtypes;
// through reshape, tolist() and ctypes.c_double otherwise, which also gives the interpreter's errors.
std::vector<double> samples_as_doubles(const py::object &img, const py::object &rows_obj,
                                       const py::object &cols_obj) {
  if (py::isinstance<py::array>(img)) {
    const auto arr = py::reinterpret_borrow<py::array>(img);
    const py::dtype dt = arr.dtype();
    if (arr.ndim() == 2 && dt.kind() != 'c') {
      const py::ssize_t rows = arr.shape(0), cols = arr.shape(1);
      std::vector<double> out;
      const auto *data = static_cast<const std::byte *>(arr.data());
      const auto rs = arr.strides(0), cs = arr.strides(1);
      const bool done = dispatch_numeric(dt, [&]<typename T>() {
        if constexpr (std::is_arithmetic_v<T>) {
          out.resize(checked_count({rows, cols}));
          py::gil_scoped_release nogil;
          plane_to_doubles<T>(data, rows, cols, rs, cs, out.data());
        }
      });
      if (done && out.size() == static_cast<std::size_t>(rows * cols)) return out;
    }
  }
  py::list flat = img.attr("reshape")(1, rows_obj * cols_obj).attr("tolist")()[py::int_(0)];
  py::object c_double = ctypes().attr("c_double");
  std::vector<double> out(py::len(flat));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = c_double(flat[i]).attr("value").cast<double>();
  return out;
}

// Reads the whole file natively; false when it cannot be opened or read.
bool read_file(const std::string &path, std::string &text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, got);
  return std::ferror(f.get()) == 0;
}

// The interpreter's reading of the result file: open as text, strip, split at single spaces, int,
// int, then float for every further token. Raises exactly its errors.
py::object parse_the_python_way(const py::object &name) {
  py::object file = builtins().attr("open")(name, "r");
  py::object content;
  try {
    content = file.attr("read")();
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  py::list tokens = content.attr("strip")().attr("split")(" ");
  if (py::len(tokens) < 2)
    raise_error(PyExc_ValueError,
                "not enough values to unpack (expected at least 2, got " + std::to_string(py::len(tokens)) + ")");
  py::object int_ = builtins().attr("int"), float_ = builtins().attr("float");
  py::object count = int_(tokens[0]);
  py::object dim = int_(tokens[1]);
  py::list values;
  for (std::size_t i = 2; i < py::len(tokens); ++i) values.append(float_(tokens[i]));
  py::object flat = np().attr("array")(values, "dtype"_a = np().attr("float64"));
  return flat.attr("reshape")(count, dim);
}

// Reads the result file: natively when it is in the form lsdGet writes, the interpreter's way
// otherwise. On any error the file stays on disk for inspection.
py::object read_result(const py::object &name, const std::string &path) {
  std::string text;
  ParsedResult parsed;
  bool ok;
  {
    py::gil_scoped_release nogil;
    ok = read_file(path, text) && parse_canonical_result(text, parsed);
  }
  if (!ok) return parse_the_python_way(name);
  py::array_t<double> flat(static_cast<py::ssize_t>(parsed.values.size()));
  std::copy(parsed.values.begin(), parsed.values.end(), flat.mutable_data());
  // NumPy's reshape decides whether count x dim fits, with its own error otherwise.
  return flat.attr("reshape")(py::int_(parsed.count), py::int_(parsed.dim));
}

}  // namespace

void set_lsd_module(const py::module_ &m) { g_module = m.ptr(); }

py::object load_lsd_library() {
  py::object path = os().attr("path");
  py::object file = py::reinterpret_borrow<py::object>(g_module).attr("__file__");
  py::object dirname = path.attr("dirname"), join = path.attr("join");
  py::object root_dir = path.attr("abspath")(dirname(file));
  py::object lib_dir = join(dirname(file), "lib");
  const std::vector<std::string> names = candidate_names();
  // Pass 1: from the module's directory up to the file-system root.
  py::object d = root_dir;
  while (!d.is_none()) {
    for (const auto &name : names) {
      py::object lib = try_load(join(d, lib_dir, name));
      if (!lib.is_none()) return lib;
    }
    py::object parent = dirname(d);
    d = parent.equal(d) ? py::none() : parent;
  }
  // Pass 2: the bare names, resolved by the platform loader.
  for (const auto &name : names) {
    py::object lib = try_load(py::str(name));
    if (!lib.is_none()) return lib;
  }
  return py::none();
}

LsdAttributes make_line_segment_detector(const py::object &scale, const py::object &sigma_scale,
                                         const py::object &ang_th, const py::object &quant,
                                         const py::object &eps, const py::object &density_th,
                                         const py::object &n_bins, const py::object &max_grad) {
  py::object lib = load_lsd_library();
  if (lib.is_none()) raise_error(PyExc_ImportError, "Cannot load dynamic library. Did you compile LSD?");
  return {lib, scale, sigma_scale, ang_th, quant, eps, density_th, n_bins, max_grad};
}

py::object lsd_detect(const py::object &self, const py::object &img) {
  const bool is_array = py::isinstance<py::array>(img);
  check_assert([&] { return is_array; });
  check_assert([&] { return py::len(img.attr("shape")) < 3; });
  // rows, cols = img.shape
  py::tuple shape = img.attr("shape");
  if (py::len(shape) < 2)
    raise_error(PyExc_ValueError,
                "not enough values to unpack (expected 2, got " + std::to_string(py::len(shape)) + ")");
  if (py::len(shape) > 2) raise_error(PyExc_ValueError, "too many values to unpack (expected 2)");
  py::object rows_obj = shape[0], cols_obj = shape[1];
  std::vector<double> samples = samples_as_doubles(img, rows_obj, cols_obj);
  const std::size_t lens = samples.size();

  // The C conversions of the parameters, read now so that changes between calls take effect.
  auto &ct = ctypes();
  py::object c_int = ct.attr("c_int"), c_double = ct.attr("c_double");
  auto as_int = [&](const py::object &v) { return c_int(v).attr("value").cast<int>(); };
  auto as_double = [&](const py::object &v) { return c_double(v).attr("value").cast<double>(); };
  const int c_rows = as_int(rows_obj), c_cols = as_int(cols_obj);
  double v[8];
  const char *names[8] = {"scale", "sigma_scale", "ang_th", "quant", "eps", "density_th", "n_bins", "max_grad"};
  int n_bins = 0;
  for (int i = 0; i < 8; ++i) {
    py::object value = self.attr(names[i]);
    if (i == 6)
      n_bins = as_int(value);
    else
      v[i] = as_double(value);
  }

  // The result file: new, uniquely named, closed at once and left empty for lsdGet to fill.
  py::object tmp = named_temporary_file()("prefix"_a = "pylsd-", "suffix"_a = ".ntl.txt", "delete"_a = false);
  py::object name = tmp.attr("name");
  py::bytes encoded = name.attr("encode")("utf-8");
  tmp.attr("close")();
  std::string path = encoded;

  py::object fn = self.attr("lsdlib").attr("lsdGet");
  double dummy = 0.0;  // lsdGet reports rows or cols below 1, not a null buffer, for empty images
  double *buffer = samples.empty() ? &dummy : samples.data();
  int status = 0;
  if (py::isinstance(fn, ct.attr("_CFuncPtr"))) {
    const auto address = ct.attr("cast")(fn, ct.attr("c_void_p")).attr("value").cast<std::uintptr_t>();
    auto call = reinterpret_cast<LsdGetFn>(address);
    py::gil_scoped_release nogil;
    status = call(buffer, c_rows, c_cols, path.data(), v[0], v[1], v[2], v[3], v[4], v[5], n_bins, v[7]);
  } else {
    // A stand-in library object: hand it the ctypes values the native call would get.
    py::object array = (c_double * py::int_(lens)).attr("from_buffer_copy")(
        py::memoryview::from_memory(buffer, static_cast<py::ssize_t>(lens * sizeof(double)), true));
    py::object ret = fn(array, c_int(c_rows), c_int(c_cols), py::bytes(path), c_double(v[0]), c_double(v[1]),
                        c_double(v[2]), c_double(v[3]), c_double(v[4]), c_double(v[5]), c_int(n_bins),
                        c_double(v[7]));
    if (py::isinstance<py::int_>(ret)) status = c_int(ret).attr("value").cast<int>();
  }
  if (status != 0) {
    // Nothing was written: the empty file goes, and the caller learns which input was refused.
    os().attr("remove")(name);
    raise_error(PyExc_ValueError, rejection_message(status, c_rows, c_cols, v, n_bins));
  }
  py::object result = read_result(name, path);
  os().attr("remove")(name);
  return result;
}

}  // namespace korvane::image

namespace korvane::image {

namespace {

// int(v) of the interpreter: truncation toward zero, its errors for NaN and infinities.
py::object py_int(double v) {
  if (std::isfinite(v) && std::fabs(v) < 9.0e15) return py::int_(static_cast<long long>(v));
  return builtins().attr("int")(py::float_(v));
}

// math.ceil(width / 4) of the interpreter.
py::object py_ceil_quarter(const py::object &width) {
  if (py::isinstance<py::float_>(width)) {
    const double q = width.cast<double>() / 4.0;
    if (std::isfinite(q) && std::fabs(q) < 9.0e15) return py::int_(static_cast<long long>(std::ceil(q)));
  }
  return py::module_::import("math").attr("ceil")(width / py::int_(4));
}

}  // namespace

py::object visualize_line_segment(const py::object &image, const py::object &lines, const py::object &mode) {
  auto &numpy = np();
  py::tuple size = image.attr("shape")[py::slice(0, 2, 1)];
  py::object mask = numpy.attr("ones")(size);
  mask = py::int_(255) * mask;
  py::object line = cv2().attr("line");
  const auto count = lines.attr("shape")[py::int_(0)].cast<py::ssize_t>();
  // Rows of a float64 array are read natively; anything else element by element, as NumPy indexes.
  const bool native = py::isinstance<py::array_t<double>>(lines) &&
                      py::reinterpret_borrow<py::array>(lines).ndim() == 2 &&
                      py::reinterpret_borrow<py::array>(lines).shape(1) >= 5;
  auto arr = native ? py::reinterpret_borrow<py::array_t<double>>(lines) : py::array_t<double>();
  for (py::ssize_t i = 0; i < count; ++i) {
    py::object pt1, pt2, thickness;
    if (native) {
      auto at = [&](py::ssize_t k) { return *arr.data(i, k); };
      pt1 = py::make_tuple(py_int(at(0)), py_int(at(1)));
      pt2 = py::make_tuple(py_int(at(2)), py_int(at(3)));
      thickness = py_ceil_quarter(py::float_(at(4)));
    } else {
      auto at = [&](int k) { return py::object(lines[py::make_tuple(i, k)]); };
      py::object int_ = builtins().attr("int");
      pt1 = py::make_tuple(int_(at(0)), int_(at(1)));
      pt2 = py::make_tuple(int_(at(2)), int_(at(3)));
      thickness = py::module_::import("math").attr("ceil")(at(4) / py::int_(4));
    }
    line(mask, pt1, pt2, 0, thickness);
  }
  if (mode.equal(py::str("overlay"))) return overlay_heatmap_on_image(image, mask);
  if (mode.equal(py::str("heatmap"))) return mask;
  raise_error(PyExc_NotImplementedError, "");
}

}  // namespace korvane::image
