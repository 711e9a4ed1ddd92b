/*
 * Reads Python numbers and sequences into C++ values while keeping the interpreter's behaviour. A
 * number is either copied out as a double, with its integer form beside it for ints, or refused
 * with the output left untouched. Unpacking indexes exact lists and tuples directly and takes
 * other objects, their subclasses included, through an iterator; both paths report a wrong length
 * through one helper.
 */
#include "pointscan/values.hpp"

#include <string>

namespace korvane::pointscan {

namespace {

// Doubles above this lose integers, and the interpreter's int arithmetic would differ from ours.
constexpr std::int64_t kExactIntLimit = std::int64_t{1} << 53;

// The surplus message leaves out got because the iterator path stops counting at n + 1.
[[noreturn]] void wrong_count(std::size_t n, std::size_t got) {
  if (got > n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                        std::to_string(got) + ")");
}

}  // namespace

bool plain_number(PyObject *obj, PlainNumber &out) {
  if (PyFloat_CheckExact(obj)) {
    out = {PyFloat_AS_DOUBLE(obj), 0, false};
    return true;
  }
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // On overflow v is -1, which would pass the range test, so the flag has to be checked too.
    if (overflow != 0 || v > kExactIntLimit || v < -kExactIntLimit) return false;
    out = {static_cast<double>(v), static_cast<std::int64_t>(v), true};
    return true;
  }
  return false;
}

std::vector<py::object> unpack_exact(const py::handle &obj, std::size_t n) {
  if (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) {
    // The common case, without an iterator.
    const bool is_list = PyList_CheckExact(obj.ptr());
    const auto size = static_cast<std::size_t>(is_list ? PyList_GET_SIZE(obj.ptr()) : PyTuple_GET_SIZE(obj.ptr()));
    if (size != n) wrong_count(n, size);
    std::vector<py::object> items(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto at = static_cast<Py_ssize_t>(i);
      // The item macros return borrowed references; taking a new one keeps each item alive
      // independently of the container.
      items[i] = py::reinterpret_borrow<py::object>(is_list ? PyList_GET_ITEM(obj.ptr(), at) : PyTuple_GET_ITEM(obj.ptr(), at));
    }
    return items;
  }
  PyObject *it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      // The pending error must be cleared before the type's name is looked up through Python
      // calls.
      PyErr_Clear();
      throw py::type_error("cannot unpack non-iterable " +
                           std::string(py::str(py::type::handle_of(obj).attr("__name__"))) + " object");
    }
    throw py::error_already_set();
  }
  auto iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  items.reserve(n);
  // One item past n is enough to know there are too many, as the interpreter stops there too.
  while (items.size() <= n) {
    PyObject *item = PyIter_Next(iter.ptr());
    if (item == nullptr) {
      // A null item means either exhaustion or an exception raised by the iterator; only the error
      // indicator tells them apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  // For n = 2, a longer iterator arrives here with 3 items and a one-item iterator with 1.
  if (items.size() != n) wrong_count(n, items.size());
  return items;
}

}  // namespace korvane::pointscan
