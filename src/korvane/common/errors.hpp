// Raising the interpreter's own exception types from C++ with the exact text the API promises.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>

namespace korvane {

namespace py = pybind11;

// True unless the interpreter runs with assertions disabled (python -O): argument checks that the API
// documents as assertions are skipped then, like a Python `assert`.
bool assertions_enabled();

// Raises a built-in exception type with `message`, or with no message at all (`raise
// NotImplementedError`) when it is empty.
[[noreturn]] void raise_error(PyObject *type, const std::string &message = {});

// `assert cond()` of Python: under -O the condition is not evaluated at all, so whatever it calls
// (len(img.shape), a comparison of arrays) does not run either.
template <typename Cond>
void check_assert(Cond &&cond, const std::string &message = {}) {
  static_assert(std::is_invocable_r_v<bool, Cond>, "check_assert takes the condition as a callable");
  if (assertions_enabled() && !cond()) raise_error(PyExc_AssertionError, message);
}

}  // namespace korvane
