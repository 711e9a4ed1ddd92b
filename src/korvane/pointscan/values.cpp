#include "pointscan/values.hpp"

#include <string>

namespace korvane::pointscan {

std::vector<py::object> unpack_exact(const py::handle &obj, std::size_t n) {
  PyObject *it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      // The interpreter names the type by its tp_name ("numpy.float64"), not by __name__.
      throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(obj.ptr())->tp_name + " object");
    }
    throw py::error_already_set();
  }
  auto iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  items.reserve(n + 1);
  // One item past n is enough to know there are too many, as the interpreter stops there too.
  while (items.size() <= n) {
    PyObject *item = PyIter_Next(iter.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (items.size() > n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  if (items.size() < n)
    throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")");
  return items;
}

}  // namespace korvane::pointscan
