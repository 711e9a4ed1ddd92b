// Classes of the interpreter made from C++: `type(name, (base,), namespace)`, deriving from `object`
// or from a Python class (a torch Dataset, an EfficientNet), with an instance __dict__ that holds
// every attribute. Callers read, replace and add attributes, subclass, copy and pickle them as any
// class written in Python. Methods are C++ functions bound the way a function in a class body is.
//
// Every docstring given here begins with the method's text signature, "name(self, ...)\n--\n\n",
// which inspect.signature() reads; the interpreter strips it from __doc__.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace korvane {

namespace py = pybind11;

class PlainClass {
 public:
  // Makes the class and adds it to `m` under `name`. `base` defaults to object.
  PlainClass(py::module_ &m, const char *name, const char *doc, py::handle base = {});

  // f(self, ...) as the method `name`.
  template <typename F, typename... Extra>
  PlainClass &def(const char *name, F &&f, const Extra &...extra) {
    py::cpp_function body(std::forward<F>(f), py::name(name), py::is_method(cls_), extra...);
    set_method(name, body, false);
    return *this;
  }

  // f(self, ...) as __init__. pybind11 takes a function named __init__ for the constructor of one
  // of its own types, so the body is named "Class.__init__" (which its argument errors show) and a
  // plain C function named __init__, with the text signature, forwards to it.
  template <typename F, typename... Extra>
  PlainClass &def_init(F &&f, const char *doc, const Extra &...extra) {
    const std::string body_name = std::string(name_) + ".__init__";
    py::cpp_function body(std::forward<F>(f), py::name(body_name.c_str()), py::scope(cls_), doc, extra...);
    set_method("__init__", body, true);
    return *this;
  }

  const py::object &object() const { return cls_; }

 private:
  // Puts a plain C function named `name`, carrying the body's docstring, in the class; it forwards
  // its arguments to the pybind11 function `body` (returning None for a constructor). The function's
  // __self__ is a small holder module, so pydoc and inspect see an ordinary method, not one bound
  // to pybind11's function record.
  void set_method(const char *name, const py::object &body, bool constructor);
  const char *name_;
  py::object cls_;
};

}  // namespace korvane
