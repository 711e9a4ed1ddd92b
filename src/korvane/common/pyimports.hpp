// Cached imports of the Python libraries korvane calls. Each accessor imports once per process, under
// the GIL, and keeps the module alive safely past interpreter shutdown (no function-local py::object).
#pragma once

#include <pybind11/pybind11.h>

namespace korvane {

namespace py = pybind11;

py::module_ &np();
py::module_ &cv2();
py::module_ &builtins();
py::module_ &sys();
py::module_ &os();
py::module_ &torch();

// Imports `name` once and caches it in the slot chosen by `Tag`; used by the accessors above and by
// module-specific imports (sklearn, tqdm, ...).
template <typename Tag>
py::module_ &cached_import(const char *name) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> slot;
  return slot.call_once_and_store_result([name] { return py::module_::import(name); }).get_stored();
}

// Same for an attribute of an imported module (a class or function looked up once).
template <typename Tag>
py::object &cached_attr(const char *module, const char *attr) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
  return slot
      .call_once_and_store_result([module, attr] { return py::module_::import(module).attr(attr); })
      .get_stored();
}

}  // namespace korvane
