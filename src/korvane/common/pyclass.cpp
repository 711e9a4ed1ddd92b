#include "common/pyclass.hpp"

#include <cstring>

namespace korvane {

namespace {

PyObject *forward_init(PyObject *body, PyObject *args, PyObject *kwargs) {
  PyObject *r = PyObject_Call(body, args, kwargs);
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

void PlainClass::set_init(const py::object &body, const char *doc) {
  // The method table must outlive the function made from it, which lives as long as the class: it
  // is made once per class and never freed, as a static PyMethodDef would be.
  auto *def = new PyMethodDef{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_init)),
                              METH_VARARGS | METH_KEYWORDS, strdup(doc)};
  auto fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, body.ptr(), cls_.attr("__module__").ptr()));
  if (!fn) throw py::error_already_set();
  // A builtin function is no descriptor; as an instance method it binds `self` like a Python function.
  auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls_, "__init__", method);
}

}  // namespace korvane
