// Python classes made from C++ that derive from a Python base class (which py::class_ cannot do):
// the class is made by calling type(name, (base,), namespace) and gets C++ functions as methods.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace korvane::anomfit {

namespace py = pybind11;

// A new class `name` of module `m` deriving from `base`, with docstring `doc`, added to `m`.
py::object new_subclass(py::module_ &m, const char *name, const py::handle &base, const char *doc);

// Binds f(self, ...) as the method `name` of a class made by new_subclass.
template <typename F, typename... Extra>
void def_method(py::object &cls, const char *name, F &&f, const Extra &...extra) {
  py::cpp_function method(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
  py::setattr(cls, name, method);
}

// Binds f(self, ...) as __init__. pybind11 treats a function named __init__ as the constructor of
// one of its own types, so the function gets another name and is wrapped as a method by hand.
template <typename F, typename... Extra>
void def_init(py::object &cls, F &&f, const Extra &...extra) {
  py::cpp_function init(std::forward<F>(f), py::name("init"), extra...);
  auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, "__init__", method);
}

}  // namespace korvane::anomfit
