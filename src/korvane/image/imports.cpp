#include "image/imports.hpp"

namespace korvane::image {

namespace {
struct CtypesTag {};
struct TempfileTag {};
struct MatplotlibTag {};
struct RemoveTag {};
}  // namespace

py::module_ &ctypes() { return cached_import<CtypesTag>("ctypes"); }
py::object &named_temporary_file() { return cached_attr<TempfileTag>("tempfile", "NamedTemporaryFile"); }
py::module_ &matplotlib() { return cached_import<MatplotlibTag>("matplotlib"); }
py::object &remove_fn() { return cached_attr<RemoveTag>("get_foreground_mask", "remove"); }

void import_dependencies() {
  np();
  cv2();
  ctypes();
  named_temporary_file();
  matplotlib();
  remove_fn();
}

}  // namespace korvane::image
