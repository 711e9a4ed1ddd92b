// Python expressions evaluated exactly as the interpreter evaluates them (the objects' own
// operators, reflected operands, NotImplemented, and the interpreter's errors), for the paths that
// must behave like the Python formulation on any kind of object. Functions named *_interpreted in
// the modules are built from these: the fallback that runs when a native fast path does not apply.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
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

// obj.name()
inline py::object call_method(const py::handle &obj, const py::str &name) {
  return steal_or_throw(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

// `with manager: body()`. An exception from the body reaches __exit__ with its type, value and
// traceback, and is raised again unless __exit__ returns true. Should __exit__ fail as well (a
// close() after a failed write), its error is raised with the body's as __context__, as Python's
// `with` does, so neither is lost. Only a C++ exception from the body, which has no Python object
// to chain to, sends __exit__'s error to sys.unraisablehook.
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
      PyObject *raised = failed.value().ptr();
      PyObject *context = PyException_GetContext(raised);
      if (context == nullptr && raised != value.ptr()) PyException_SetContext(raised, value.release().ptr());
      Py_XDECREF(context);
      throw;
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
