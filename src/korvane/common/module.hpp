// Module set-up shared by the extension modules: where a module's file lives, the search-path entry
// that the modules add at load time, and a single-phase entry point that returns the module already
// made when the same file is imported a second time under another name (`korvane.image`, then `image`).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvane {

namespace py = pybind11;

// Absolute directory of the shared object that contains `address` (any function of the module).
std::string shared_object_dir(const void *address);

// Appends `dir` to sys.path, with no test for an entry already there.
void append_to_sys_path(const std::string &dir);

// Runs `init` on a new module named `name` once per process; later loads of the same file get that
// module back. Returns a new reference, or null with a Python error set.
PyObject *single_module_init(const char *name, PyModuleDef *def, void (*init)(py::module_ &));

}  // namespace korvane

// Defines PyInit_<name> that builds the module once with `init_fn(py::module_ &)`.
#define KORVANE_MODULE(name, init_fn)                                                         \
  extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                      \
    PYBIND11_CHECK_PYTHON_VERSION                                                              \
    PYBIND11_ENSURE_INTERNALS_READY                                                            \
    static PyModuleDef def;                                                                    \
    return ::korvane::single_module_init(#name, &def, &init_fn);                               \
  }
