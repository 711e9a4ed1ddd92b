// Cached imports of the Python libraries korvane calls, one mechanism for every module: a name is
// imported at its first use, under the GIL, and kept in storage that stays safe past interpreter
// shutdown (no function-local py::object). Each module or attribute name has its own slot; objects
// taken at load time are kept the same way (Kept).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

namespace korvane {

namespace py = pybind11;

// A string literal as a template argument, so that the name itself picks the slot.
template <std::size_t N>
struct ImportName {
  char text[N];
  constexpr ImportName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// `import module`, once per process.
template <ImportName Module>
py::module_ &cached_import() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> slot;
  return slot.call_once_and_store_result([] { return py::module_::import(Module.text); }).get_stored();
}

// `from module import attr` (a class or function), once per process.
template <ImportName Module, ImportName Attr>
py::object &cached_attr() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
  return slot.call_once_and_store_result([] { return py::module_::import(Module.text).attr(Attr.text); })
      .get_stored();
}

// An object a module takes at load time and reads later (a class it made, a sibling module's
// function), stored like the imports: set() once, then get().
template <ImportName Key>
struct Kept {
  static void set(const py::object &value) { slot().call_once_and_store_result([&] { return value; }); }
  static py::object &get() { return slot().get_stored(); }

 private:
  static py::gil_safe_call_once_and_store<py::object> &slot() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> stored;
    return stored;
  }
};

inline py::module_ &np() { return cached_import<"numpy">(); }
inline py::module_ &cv2() { return cached_import<"cv2">(); }
inline py::module_ &builtins() { return cached_import<"builtins">(); }
inline py::module_ &sys() { return cached_import<"sys">(); }
inline py::module_ &os() { return cached_import<"os">(); }
inline py::module_ &torch() { return cached_import<"torch">(); }

}  // namespace korvane
