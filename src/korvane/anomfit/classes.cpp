/*
 * Creates a Python subclass by calling type() with a prepared namespace, publishes it on the
 * module and returns it for adding methods.
 */
#include "anomfit/classes.hpp"

#include "common/pyimports.hpp"

namespace korvane::anomfit {

py::object new_subclass(py::module_ &m, const char *name, const py::handle &base, const char *doc) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  ns["__doc__"] = doc;
  py::object cls = builtins().attr("type")(name, py::make_tuple(base), ns);
  m.attr(name) = cls;
  return cls;
}

}  // namespace korvane::anomfit
