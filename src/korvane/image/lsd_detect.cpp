// LineSegmentDetector's constructor and call: the samples and parameters converted for lsdGet, the
// call itself, and the result file it writes.
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "image/api.hpp"
#include "image/imports.hpp"
#include "image/kernels/lsd_result.hpp"
#include "native/byte_order.hpp"
#include "native/sizes.hpp"
#include "native/threads.hpp"
#include "lsd.h"  // status codes and the signature of lsdGet (src/lsd, target lsd_headers)

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korvane::image {

using namespace pybind11::literals;

namespace {

// lsdGet's C signature, for calling it through its address in the loaded library.
using LsdGetFn = decltype(&lsdGet);

// The attribute names and fixed arguments of every call, interned once instead of made per call.
struct CallNames {
  py::str scale, sigma_scale, ang_th, quant, eps, density_th, n_bins, max_grad;
  py::str lsdlib, lsd_get, name, encode, utf8, close, remove, reshape;
  py::str prefix, suffix;
  py::tuple temporary_file_keywords;  // prefix, suffix, delete
};

py::str interned(const char *text) { return steal_or_throw(PyUnicode_InternFromString(text)); }

CallNames &names() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<CallNames> slot;
  return slot
      .call_once_and_store_result([] {
        CallNames n{interned("scale"),  interned("sigma_scale"), interned("ang_th"), interned("quant"),
                    interned("eps"),    interned("density_th"),  interned("n_bins"), interned("max_grad"),
                    interned("lsdlib"), interned("lsdGet"),      interned("name"),   interned("encode"),
                    interned("utf-8"),  interned("close"),       interned("remove"), interned("reshape"),
                    interned("pylsd-"), interned(".ntl.txt"),    py::tuple()};
        n.temporary_file_keywords = py::make_tuple(interned("prefix"), interned("suffix"), interned("delete"));
        return n;
      })
      .get_stored();
}


// The eight detection parameters as lsdGet takes them (arguments 5 to 12).
struct LsdParameters {
  double scale = 0, sigma_scale = 0, ang_th = 0, quant = 0, eps = 0, density_th = 0;
  int n_bins = 0;
  double max_grad = 0;
};

// ctypes.c_double(v).value and ctypes.c_int(v).value: what ctypes makes of each, errors included.
double c_double_value(const py::object &v) { return ctypes().attr("c_double")(v).attr("value").cast<double>(); }

int c_int_value(const py::object &v) { return ctypes().attr("c_int")(v).attr("value").cast<int>(); }

// The attributes converted as ctypes.c_double and ctypes.c_int convert them, read now so that
// changes between calls take effect; each is read and converted in turn, in the constructor's
// order, so the first that fails decides the error.
LsdParameters read_parameters(const py::object &self) {
  const CallNames &n = names();
  auto as_double = [&](const py::str &name) { return c_double_value(self.attr(name)); };
  // Designated initialisers run in order, so the first failing conversion raises.
  return {.scale = as_double(n.scale),
          .sigma_scale = as_double(n.sigma_scale),
          .ang_th = as_double(n.ang_th),
          .quant = as_double(n.quant),
          .eps = as_double(n.eps),
          .density_th = as_double(n.density_th),
          .n_bins = c_int_value(self.attr(n.n_bins)),
          .max_grad = as_double(n.max_grad)};
}

// liblsd's status codes, each with the input it rejects.
std::string rejection_message(int status, int rows, int cols, const LsdParameters &p) {
  auto num = [](double x) { return std::string(py::str(py::float_(x))); };
  const std::string head = "lsdGet rejected the input: ";
  switch (status) {
    case LSD_E_IMAGE_NULL: return head + "the image buffer is a null pointer";
    case LSD_E_PATH_NULL: return head + "the result path is a null pointer";
    case LSD_E_ROWS: return head + "rows must be at least 1, got " + std::to_string(rows);
    case LSD_E_COLS: return head + "cols must be at least 1, got " + std::to_string(cols);
    case LSD_E_SCALE: return head + "scale must be finite and greater than 0, got " + num(p.scale);
    case LSD_E_SIGMA_SCALE: return head + "sigma_scale must be finite and greater than 0, got " + num(p.sigma_scale);
    case LSD_E_ANG_TH: return head + "ang_th must lie strictly between 0 and 180, got " + num(p.ang_th);
    case LSD_E_QUANT: return head + "quant must be finite and at least 0, got " + num(p.quant);
    case LSD_E_DENSITY_TH: return head + "density_th must lie in [0, 1], got " + num(p.density_th);
    case LSD_E_N_BINS: return head + "n_bins must be at least 1, got " + std::to_string(p.n_bins);
    case LSD_E_MAX_GRAD: return head + "max_grad must be greater than 0, got " + num(p.max_grad);
    case LSD_E_NONFINITE: return head + "img holds a NaN or infinite sample";
    case LSD_E_TOO_LARGE: return head + "the image, resampled by scale=" + num(p.scale) +
                    " and filtered with sigma_scale=" + num(p.sigma_scale) + ", exceeds the detector's size limits";
    case LSD_E_NO_MEMORY: return head + "not enough memory for an image of " + std::to_string(rows) + " x " +
                    std::to_string(cols);
    case LSD_E_IO: return head + "the result file could not be written";
    default: return head + "status " + std::to_string(status);
  }
}

// lsdGet takes rows and cols as C ints and the samples as one buffer of rows * cols doubles.
// Extents beyond those are refused here, before any buffer is made, instead of being wrapped by
// the int conversion or overflowing the count (as they would on a 32-bit board).
void check_extents(const py::object &rows_obj, const py::object &cols_obj) {
  if (!PyLong_Check(rows_obj.ptr()) || !PyLong_Check(cols_obj.ptr())) return;  // the conversions decide
  auto extent = [](const py::object &value, const char *name) {
    const auto v = int64_of(value);  // nullopt: beyond 64 bits, either way
    if (v ? *v > INT_MAX : !pyop::less(value, py::int_(0)))
      raise_error(PyExc_ValueError, "img has " + std::string(py::str(value)) + " " + name +
                                        "; lsdGet takes at most " + std::to_string(INT_MAX));
    return v.value_or(-1);
  };
  const std::int64_t rows = extent(rows_obj, "rows"), cols = extent(cols_obj, "cols");
  if (rows < 0 || cols < 0) return;  // lsdGet rejects them with its own status
  std::size_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || count > std::vector<double>().max_size())
    raise_error(PyExc_ValueError, "img of " + std::to_string(rows) + " x " + std::to_string(cols) +
                                      " samples is too large for one buffer of doubles");
}

// ctypes.c_double(v).value for every value of img.reshape(1, rows * cols).tolist()[0], as the
// interpreter runs it, with its errors.
std::vector<double> samples_interpreted(const py::object &img, const py::object &rows_obj,
                                        const py::object &cols_obj) {
  py::list flat = pyop::getitem(img.attr("reshape")(1, pyop::mul(rows_obj, cols_obj)).attr("tolist")(), 0);
  py::object c_double = ctypes().attr("c_double");
  std::vector<double> out(py::len(flat));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = c_double(flat[i]).attr("value").cast<double>();
  return out;
}

// The samples lsdGet reads: the array's own memory when it already is row-major doubles, else the
// calling thread's buffer, or a vector made the interpreter's way.
struct Samples {
  const double *data = nullptr;
  std::size_t count = 0;
  std::vector<double> owned;
};

// Rows per share of the conversion when it is split over the pool: a share under 2^18 samples
// (a fraction of a millisecond) costs more to hand over than it saves.
constexpr std::size_t kSamplesPerShare = std::size_t{1} << 18;

// The samples of a 2-D image as row-major doubles: natively for arrays of plain numeric dtypes
// (without a copy for aligned, native, C-ordered doubles), the interpreter's way otherwise.
Samples samples_as_doubles(const py::object &img, const py::object &rows_obj, const py::object &cols_obj) {
  Samples out;
  if (py::isinstance<py::array>(img)) {
    const auto arr = py::reinterpret_borrow<py::array>(img);
    const py::dtype dt = arr.dtype();
    if (arr.ndim() == 2 && dt.kind() != 'c') {
      const py::ssize_t rows = arr.shape(0), cols = arr.shape(1);
      const auto *data = static_cast<const std::byte *>(arr.data());
      const auto rs = arr.strides(0), cs = arr.strides(1);
      const bool native_doubles = dt.kind() == 'f' && dt.itemsize() == 8 &&
                                  (arr.flags() & py::array::c_style) != 0 &&
                                  (arr.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 &&
                                  native_byte_order(dt.byteorder());
      if (native_doubles) {
        out.count = element_count({rows, cols});
        out.data = reinterpret_cast<const double *>(data);
        return out;
      }
      bool converted = false;
      dispatch_numeric(dt, [&]<typename T>() {
        if constexpr (std::is_arithmetic_v<T>) {
          const std::size_t n = element_count({rows, cols});
          double *buf = thread_sample_buffer(n);
          ReleaseGilFor nogil(n);
          const std::size_t share = std::max<std::size_t>(1, kSamplesPerShare / std::max<std::size_t>(1, static_cast<std::size_t>(cols)));
          korvane::parallel_for(static_cast<std::size_t>(rows), share, [&](std::size_t r0, std::size_t r1) {
            plane_rows_to_doubles<T>(data, static_cast<std::ptrdiff_t>(r0), static_cast<std::ptrdiff_t>(r1), cols, rs,
                                     cs, buf);
          });
          out.data = buf;
          out.count = n;
          converted = true;
        }
      });
      if (converted) return out;
    }
  }
  out.owned = samples_interpreted(img, rows_obj, cols_obj);
  out.data = out.owned.data();
  out.count = out.owned.size();
  return out;
}

// Reads the whole file natively; false when it cannot be opened or read (the interpreter's
// reading then says why).
bool read_file(const std::string &path, std::string &text) {
  std::FILE *file = std::fopen(path.c_str(), "rbe");  // e: close-on-exec, as the interpreter opens
  if (file == nullptr) return false;
  char chunk[1 << 14];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  const bool ok = std::ferror(file) == 0;
  return std::fclose(file) == 0 && ok;
}

// The interpreter's reading of the result file: read as text in a `with`, strip, split at single
// spaces, int, int, then float for every further token. Raises exactly its errors.
py::object parse_result_interpreted(const py::object &name) {
  py::object file = builtins().attr("open")(name, "r"), content;
  pyop::with(file, [&] { content = file.attr("read")(); });
  py::list tokens = content.attr("strip")().attr("split")(" ");
  if (py::len(tokens) < 2)
    raise_error(PyExc_ValueError,
                "not enough values to unpack (expected at least 2, got " + std::to_string(py::len(tokens)) + ")");
  py::object &int_ = builtin_int(), &float_ = builtin_float();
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
    py::gil_scoped_release nogil;  // the disk: always without the GIL
    ok = read_file(path, text) && parse_canonical_result(text, parsed);
  }
  if (!ok) return parse_result_interpreted(name);
  py::array_t<double> flat(static_cast<py::ssize_t>(parsed.values.size()));
  std::copy(parsed.values.begin(), parsed.values.end(), flat.mutable_data());
  // NumPy's reshape decides whether count x dim fits, with its own error otherwise.
  return flat.attr(names().reshape)(py::int_(parsed.count), py::int_(parsed.dim));
}

// Calls lsdGet of `lib` and returns its status: natively through the function's address when it is
// a ctypes function, else (a stand-in library object) with the ctypes values the native call gets.
int call_lsd_get(const py::object &lib, const Samples &samples, int rows, int cols, std::string &path,
                 const LsdParameters &p) {
  auto &ct = ctypes();
  py::object fn = lib.attr(names().lsd_get);
  double dummy = 0.0;  // lsdGet reports rows or cols below 1, not a null buffer, for empty images
  // lsdGet only reads the samples (its signature predates const).
  double *buffer = samples.count == 0 ? &dummy : const_cast<double *>(samples.data);
  // The address of the last ctypes function called, kept with a reference to it (under the GIL):
  // the same object has the same address, and no other object can be it while it is held.
  struct KnownFunction {
    py::object fn;
    std::uintptr_t address = 0;
  };
  static auto *known = new KnownFunction();  // left to the process's end, past the interpreter's
  const bool same = known->fn && known->fn.is(fn);
  if (same || py::isinstance(fn, ct.attr("_CFuncPtr"))) {
    if (!same) {
      known->address = ct.attr("cast")(fn, ct.attr("c_void_p")).attr("value").cast<std::uintptr_t>();
      known->fn = fn;
    }
    auto call = reinterpret_cast<LsdGetFn>(known->address);
    py::gil_scoped_release nogil;  // liblsd: always without the GIL
    return call(buffer, rows, cols, path.data(), p.scale, p.sigma_scale, p.ang_th, p.quant, p.eps, p.density_th,
                p.n_bins, p.max_grad);
  }
  py::object c_int = ct.attr("c_int"), c_double = ct.attr("c_double");
  py::object array = pyop::mul(c_double, py::int_(samples.count))
                         .attr("from_buffer_copy")(py::memoryview::from_memory(
                             buffer, static_cast<py::ssize_t>(samples.count * sizeof(double)), true));
  py::object ret = fn(array, c_int(rows), c_int(cols), py::bytes(path), c_double(p.scale), c_double(p.sigma_scale),
                      c_double(p.ang_th), c_double(p.quant), c_double(p.eps), c_double(p.density_th),
                      c_int(p.n_bins), c_double(p.max_grad));
  return py::isinstance<py::int_>(ret) ? c_int(ret).attr("value").cast<int>() : 0;
}

}  // namespace

void line_segment_detector_init(const py::object &self, const py::object &scale, const py::object &sigma_scale,
                                const py::object &ang_th, const py::object &quant, const py::object &eps,
                                const py::object &density_th, const py::object &n_bins,
                                const py::object &max_grad) {
  self.attr("lsdlib") = load_lsd_library(self);
  if (self.attr("lsdlib").is_none())
    raise_error(PyExc_ImportError, "Cannot load dynamic library. Did you compile LSD?");
  self.attr("scale") = scale;
  self.attr("sigma_scale") = sigma_scale;
  self.attr("ang_th") = ang_th;
  self.attr("quant") = quant;
  self.attr("eps") = eps;
  self.attr("density_th") = density_th;
  self.attr("n_bins") = n_bins;
  self.attr("max_grad") = max_grad;
}

py::object detect_line_segments(const py::object &self, const py::object &img) {
  check_assert([&] { return py::isinstance<py::array>(img); });
  check_assert([&] { return py::len(img.attr("shape")) < 3; });
  // rows, cols = img.shape
  py::tuple shape = img.attr("shape");
  if (py::len(shape) < 2)
    raise_error(PyExc_ValueError,
                "not enough values to unpack (expected 2, got " + std::to_string(py::len(shape)) + ")");
  if (py::len(shape) > 2) raise_error(PyExc_ValueError, "too many values to unpack (expected 2)");
  py::object rows_obj = shape[0], cols_obj = shape[1];
  check_extents(rows_obj, cols_obj);
  // The thread's sample buffer is trimmed to its limit however the call ends.
  struct Settle {
    ~Settle() { settle_thread_sample_buffer(); }
  } settle;
  const Samples samples = samples_as_doubles(img, rows_obj, cols_obj);

  const int rows = c_int_value(rows_obj), cols = c_int_value(cols_obj);
  const LsdParameters params = read_parameters(self);

  // The result file: new, uniquely named, closed at once and left empty for lsdGet to fill.
  // NamedTemporaryFile(prefix="pylsd-", suffix=".ntl.txt", delete=False).
  const CallNames &n = names();
  PyObject *args[] = {nullptr, n.prefix.ptr(), n.suffix.ptr(), Py_False};
  const py::object tmp = steal_or_throw(PyObject_Vectorcall(
      named_temporary_file().ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, n.temporary_file_keywords.ptr()));
  py::object name = tmp.attr(n.name);
  py::bytes encoded = name.attr(n.encode)(n.utf8);
  tmp.attr(n.close)();
  std::string path = encoded;

  const int status = call_lsd_get(self.attr(n.lsdlib), samples, rows, cols, path, params);
  if (status != 0) {
    // Nothing was written: the empty file goes, and the caller learns which input was refused.
    os().attr(n.remove)(name);
    raise_error(PyExc_ValueError, rejection_message(status, rows, cols, params));
  }
  py::object result = read_result(name, path);
  os().attr(n.remove)(name);
  return result;
}

}  // namespace korvane::image
