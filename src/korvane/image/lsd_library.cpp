// LineSegmentDetector.load_lsd_library: finding the native LSD library beside the module.
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "image/api.hpp"
#include "image/imports.hpp"

#include <string>
#include <vector>

namespace korvane::image {

namespace {

// Candidate library names by platform, in order.
std::vector<std::string> candidate_names() {
  const std::string platform = py::str(sys().attr("platform"));
  if (platform == "win32") {
    const bool wide = py::int_(sys().attr("maxsize")).cast<unsigned long long>() > 4294967296ULL;
    const std::string dir = wide ? "win32/x64/" : "win32/x86/";
    return {dir + "lsd.dll", dir + "liblsd.dll"};
  }
  if (platform == "darwin") return {"darwin/liblsd.dylib"};
  return {"linux/liblsd.so"};
}

// One load attempt: the library, or None after an ordinary error (Exception and subclasses).
// Interrupts and other BaseExceptions propagate.
py::object try_load(const py::object &path) {
  try {
    return ctypes().attr("cdll").attr("LoadLibrary")(path);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

}  // namespace

py::object load_lsd_library(const py::object & /*self: the search reads nothing of it*/) {
  py::object path = os().attr("path");
  py::object file = LsdModule::get().attr("__file__");
  py::object dirname = path.attr("dirname"), join = path.attr("join");
  py::object root_dir = path.attr("abspath")(dirname(file));
  py::object lib_dir = join(dirname(file), "lib");
  const std::vector<std::string> names = candidate_names();
  // Pass 1: from the module's directory up to the file-system root.
  py::object d = root_dir;
  while (!d.is_none()) {
    for (const auto &name : names) {
      py::object lib = try_load(join(d, lib_dir, name));
      if (!lib.is_none()) return lib;
    }
    py::object parent = dirname(d);
    d = pyop::equals(parent, d) ? py::none() : parent;
  }
  // Pass 2: the bare names, resolved by the platform loader.
  for (const auto &name : names) {
    py::object lib = try_load(py::str(name));
    if (!lib.is_none()) return lib;
  }
  return py::none();
}

}  // namespace korvane::image
