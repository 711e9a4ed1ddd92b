#include "common/module.hpp"

#include "common/errors.hpp"
#include "common/pyimports.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

namespace korvane {

std::string shared_object_dir(const void *address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    throw std::runtime_error("cannot find the file of the loaded module");
  std::error_code ec;
  auto path = std::filesystem::absolute(info.dli_fname, ec);
  if (ec) throw std::runtime_error("cannot resolve the path of the loaded module");
  return path.parent_path().string();
}

void append_to_sys_path(const std::string &dir) { sys().attr("path").attr("append")(dir); }

PyObject *single_module_init(const char *name, PyModuleDef *def, void (*init)(py::module_ &)) {
  // The module object lives until the interpreter ends, as every extension module does; keeping the
  // raw pointer lets a second import of this file (under a plain name) return it instead of
  // registering the module's C++ types again, which pybind11 refuses.
  static PyObject *made = nullptr;
  if (made != nullptr) {
    Py_INCREF(made);
    return made;
  }
  try {
    // Every docstring of the modules begins with its text signature ("name(params)\n--\n\n"), which
    // the interpreter turns into __text_signature__; pybind11 must not put its own line in front.
    py::options options;
    options.disable_function_signatures();
    auto m = py::module_::create_extension_module(name, nullptr, def);
    init(m);
    made = m.ptr();
    Py_INCREF(made);  // our own reference, never released
    return m.release().ptr();
  } catch (py::error_already_set &e) {
    e.restore();
  } catch (const std::exception &e) {
    py::set_error(PyExc_ImportError, e.what());
  }
  return nullptr;
}

bool assertions_enabled() {
  // sys.flags.optimize is fixed at start-up, so read it once.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<bool> slot;
  return slot
      .call_once_and_store_result(
          [] { return sys().attr("flags").attr("optimize").cast<int>() == 0; })
      .get_stored();
}

void raise_error(PyObject *type, const std::string &message) {
  if (message.empty())
    PyErr_SetNone(type);
  else
    PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

}  // namespace korvane
