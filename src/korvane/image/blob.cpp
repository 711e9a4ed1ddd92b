// Bindings of the image module: BlobDetector.
#include "common/pyimports.hpp"
#include "image/bindings.hpp"

namespace korvane::image {

namespace {

void blob_detector_init(const py::object &self, const py::object &min_circle_area,
                        const py::object &max_circle_area) {
  auto &cv = cv2();
  py::object params = cv.attr("SimpleBlobDetector_Params")();
  params.attr("filterByArea") = true;
  params.attr("minArea") = min_circle_area;
  params.attr("maxArea") = max_circle_area;
  params.attr("filterByCircularity") = true;
  self.attr("detector") = cv.attr("SimpleBlobDetector_create")(params);
}

py::object blob_detector_call(const py::object &self, const py::object &image) {
  return self.attr("detector").attr("detect")(image);
}

// Entry points of the two methods as the interpreter calls them: the arguments are bound by
// position or keyword with the interpreter's own TypeError for a missing, surplus or doubled one.
PyObject *init_entry(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *const names[] = {"self", "min_circle_area", "max_circle_area", nullptr};
  PyObject *self = nullptr, *lo = nullptr, *hi = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__init__", names, &self, &lo, &hi)) return nullptr;
  try {
    blob_detector_init(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(lo),
                       py::reinterpret_borrow<py::object>(hi));
  } catch (py::error_already_set &e) {
    e.restore();
    return nullptr;
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *call_entry(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *const names[] = {"self", "image", nullptr};
  PyObject *self = nullptr, *image = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__call__", names, &self, &image)) return nullptr;
  try {
    return blob_detector_call(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(image))
        .release()
        .ptr();
  } catch (py::error_already_set &e) {
    e.restore();
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// A builtin function is no descriptor; wrapped as an instance method it binds `self` the way a
// Python function in a class body does.
py::object as_method(PyMethodDef *def, const py::module_ &m) {
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, m.attr("__name__").ptr()));
  if (!fn) throw py::error_already_set();
  PyObject *method = PyInstanceMethod_New(fn.ptr());
  if (method == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

}  // namespace

void bind_blob_detector(py::module_ &m) {
  // A plain class of the interpreter (base `object`, instance __dict__), not a pybind11 type: its one
  // attribute `detector` is an ordinary, replaceable instance attribute.
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "BlobDetector";
  ns["__doc__"] = R"doc(Circular blobs of an area range, found by OpenCV's simple blob detector.

The detector is configured once: area filtering on with the given bounds, circularity filtering on
with the library's default bounds, every other parameter at its default.

Parameters
----------
min_circle_area, max_circle_area : float
    Blob area bounds in square pixels, passed to OpenCV unchanged.

Attributes
----------
detector : cv2.SimpleBlobDetector
    Made by ``cv2.SimpleBlobDetector_create``; replace it to change the parameters.

Example
-------
>>> keypoints = BlobDetector(50, 5000)(image)
>>> [(kp.pt, kp.size) for kp in keypoints]
)doc";
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
      "BlobDetector", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type))),
      ns);
  // The method tables live as long as the module (the functions made from them point at them).
  static PyMethodDef init_def{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_entry)),
                              METH_VARARGS | METH_KEYWORDS,
                              "__init__(self, min_circle_area, max_circle_area)\n--\n\n"
                              "Configure the OpenCV detector (see the class documentation)."};
  static PyMethodDef call_def{"__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_entry)),
                              METH_VARARGS | METH_KEYWORDS,
                              R"doc(__call__(self, image)
--

Detect blobs in one image.

Parameters
----------
image : ndarray
    8-bit grey or colour image, in any layout OpenCV's blob detector accepts.

Returns
-------
sequence of cv2.KeyPoint
    ``detector.detect(image)`` unchanged: centre ``pt`` (x, y) and diameter ``size`` per blob, empty
    when there are none.
)doc"};
  cls.attr("__init__") = as_method(&init_def, m);
  cls.attr("__call__") = as_method(&call_def, m);
  m.attr("BlobDetector") = cls;
}

}  // namespace korvane::image
