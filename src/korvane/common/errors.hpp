// Raising the interpreter's own exception types from C++ with the exact text the API promises.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvane {

namespace py = pybind11;

// True unless the interpreter runs with assertions disabled (python -O): argument checks that the API
// documents as assertions are skipped then, like a Python `assert`.
bool assertions_enabled();

// Raises AssertionError, with no message when `message` is empty.
[[noreturn]] void raise_assertion(const std::string &message = {});

// Raises an arbitrary built-in exception type with a message.
[[noreturn]] void raise_error(PyObject *type, const std::string &message);

// A new reference returned by a C-API call, or the Python error that call set.
inline py::object steal_or_throw(PyObject *result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// bool(obj), raising what the object's truth test raises.
inline bool truthy(const py::handle &obj) {
  const int t = PyObject_IsTrue(obj.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// `assert cond` of Python: a no-op under -O.
inline void check_assert(bool cond, const std::string &message = {}) {
  if (!cond && assertions_enabled()) raise_assertion(message);
}

}  // namespace korvane
