// Python expressions evaluated exactly as the interpreter evaluates them (the objects' own
// operators, reflected operands, NotImplemented, and the interpreter's errors), for the paths that
// must behave like the Python formulation on any kind of object. Functions named *_interpreted in
// the modules are built from these: the fallback that runs when a native fast path does not apply.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace korvane {

namespace py = pybind11;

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

// The value of a Python int (bool included) when it fits 64 bits; nullopt for a larger one.
inline std::optional<std::int64_t> int64_of(const py::handle &v) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return std::nullopt;
  return n;
}

namespace pyop {

// obj[key] and obj[i]
inline py::object getitem(const py::handle &obj, const py::handle &key) {
  return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}
inline py::object getitem(const py::handle &obj, py::ssize_t i) { return getitem(obj, py::int_(i)); }

// obj[key] = value
inline void setitem(const py::handle &obj, const py::handle &key, const py::handle &value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// a + b, a - b
inline py::object add(const py::handle &a, const py::handle &b) {
  return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}
inline py::object sub(const py::handle &a, const py::handle &b) {
  return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr()));
}

// a * b, a / b
inline py::object mul(const py::handle &a, const py::handle &b) {
  return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr()));
}
inline py::object truediv(const py::handle &a, const py::handle &b) {
  return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// -a
inline py::object neg(const py::handle &a) { return steal_or_throw(PyNumber_Negative(a.ptr())); }

// int(a), float(a)
inline py::object to_int(const py::handle &a) { return steal_or_throw(PyNumber_Long(a.ptr())); }
inline py::object to_float(const py::handle &a) { return steal_or_throw(PyNumber_Float(a.ptr())); }

// a OP b for OP one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE: the result object (an array for
// arrays).
inline py::object compare(const py::handle &a, const py::handle &b, int op) {
  return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// bool(a < b), bool(a == b)
inline bool less(const py::handle &a, const py::handle &b) { return truthy(compare(a, b, Py_LT)); }
inline bool equals(const py::handle &a, const py::handle &b) { return truthy(compare(a, b, Py_EQ)); }

// item in container
inline bool contains(const py::handle &container, const py::handle &item) {
  const int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

// obj.name()
inline py::object call_method(const py::handle &obj, const py::str &name) {
  return steal_or_throw(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

// `with manager: body()`. An exception from the body reaches __exit__ with its type, value and
// traceback, and is raised again unless __exit__ returns true. Should __exit__ fail as well (a
// close() after a failed write), the body's exception is still the one raised, and __exit__'s goes
// to sys.unraisablehook: the first error is the one that says what went wrong.
template <typename Body>
void with(const py::object &manager, Body &&body) {
  py::object exit = py::type::handle_of(manager).attr("__exit__");
  py::type::handle_of(manager).attr("__enter__")(manager);
  try {
    std::forward<Body>(body)();
  } catch (py::error_already_set &e) {
    py::object type = e.type(), value = e.value(), tb = e.trace();
    bool handled = false;
    try {
      // An error that only C code has seen yet has no traceback: __exit__ gets None for it.
      handled = truthy(exit(manager, type, value, !tb || tb.is_none() ? py::none() : tb));
    } catch (py::error_already_set &failed) {
      failed.discard_as_unraisable(exit);
    }
    if (!handled) throw;
    return;
  } catch (...) {
    try {
      exit(manager, py::none(), py::none(), py::none());
    } catch (py::error_already_set &failed) {
      failed.discard_as_unraisable(exit);
    }
    throw;
  }
  exit(manager, py::none(), py::none(), py::none());
}

}  // namespace pyop

}  // namespace korvane
