#include "common/pyclass.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace korvane {

namespace {

// The holder's one entry: the pybind11 function that does the work.
constexpr const char *kBody = "body";

PyObject *body_of(PyObject *holder) {
  return PyDict_GetItemString(PyModule_GetDict(holder), kBody);  // borrowed; set at creation
}

PyObject *forward_method(PyObject *holder, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return PyObject_Vectorcall(body_of(holder), args, static_cast<size_t>(nargs), kwnames);
}

PyObject *forward_init(PyObject *holder, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *r = PyObject_Vectorcall(body_of(holder), args, static_cast<size_t>(nargs), kwnames);
  if (r == nullptr) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

}  // namespace

PlainClass::PlainClass(py::module_ &m, const char *name, const char *doc, py::handle base) : name_(name) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  ns["__doc__"] = doc;
  py::handle b = base ? base : py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
  cls_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
      name, py::make_tuple(py::reinterpret_borrow<py::object>(b)), ns);
  m.attr(name) = cls_;
}

void PlainClass::set_method(const char *name, const py::object &body, bool constructor) {
  // pybind11 wraps a method in an instance method; the builtin function inside carries the text.
  py::handle fn = PyInstanceMethod_Check(body.ptr()) ? PyInstanceMethod_GET_FUNCTION(body.ptr()) : body.ptr();
  if (!PyCFunction_Check(fn.ptr())) throw std::runtime_error("PlainClass: the body is not a builtin function");
  const char *doc = reinterpret_cast<PyCFunctionObject *>(fn.ptr())->m_ml->ml_doc;
  const std::string holder_name = std::string(name_) + "." + name;
  auto holder = py::reinterpret_steal<py::object>(PyModule_New(holder_name.c_str()));
  if (!holder) throw py::error_already_set();
  py::setattr(holder, kBody, fn);
  // The method table must outlive the function made from it, which lives as long as the class: it
  // is made once per method and never freed, as a static PyMethodDef would be.
  auto *def = new PyMethodDef{strdup(name),
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(constructor ? &forward_init
                                                                                                    : &forward_method)),
                              METH_FASTCALL | METH_KEYWORDS, doc != nullptr ? strdup(doc) : nullptr};
  auto method_fn =
      py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, holder.ptr(), cls_.attr("__module__").ptr()));
  if (!method_fn) throw py::error_already_set();
  // A builtin function is no descriptor; as an instance method it binds `self` like a Python function.
  auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(method_fn.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls_, name, method);
}

}  // namespace korvane
