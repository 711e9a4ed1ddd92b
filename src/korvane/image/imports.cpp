/*
 * Looks up the Python modules and callables the image code needs by name, and keeps each under a
 * tag type of its own, so that no two accessors share a cached entry.
 */
#include "image/imports.hpp"

namespace korvane::image {

namespace {
struct CtypesTag {};
struct TempfileTag {};
struct MatplotlibTag {};
struct PyplotTag {};
struct RemoveTag {};
struct IntTag {};
struct FloatTag {};
struct CeilTag {};
struct IndexTag {};
}  // namespace

py::module_ &ctypes() { return cached_import<CtypesTag>("ctypes"); }
py::object &named_temporary_file() { return cached_attr<TempfileTag>("tempfile", "NamedTemporaryFile"); }
py::module_ &matplotlib() { return cached_import<MatplotlibTag>("matplotlib"); }
py::module_ &pyplot() { return cached_import<PyplotTag>("matplotlib.pyplot"); }
py::object &remove_fn() { return cached_attr<RemoveTag>("get_foreground_mask", "remove"); }
py::object &builtin_int() { return cached_attr<IntTag>("builtins", "int"); }
py::object &builtin_float() { return cached_attr<FloatTag>("builtins", "float"); }
py::object &math_ceil() { return cached_attr<CeilTag>("math", "ceil"); }
py::object &operator_index() { return cached_attr<IndexTag>("operator", "index"); }

// pyplot() is left out on purpose: show_image must select the TkAgg backend before it is first
// imported. The builtins, math and operator lookups also wait for their first use.
void import_dependencies() {
  np();
  cv2();
  ctypes();
  named_temporary_file();
  matplotlib();
  remove_fn();
}

}  // namespace korvane::image
