#include "pointscan/imports.hpp"

#include <filesystem>

namespace korvane::pointscan {

namespace {

// The image extension file in `dir`, by the interpreter's extension suffixes.
std::string sibling_image_file(const std::string &dir) {
  py::list suffixes = cached_import<"importlib.machinery">().attr("EXTENSION_SUFFIXES");
  for (auto suffix : suffixes) {
    auto path = std::filesystem::path(dir) / ("image" + suffix.cast<std::string>());
    if (std::filesystem::exists(path)) return path.string();
  }
  throw py::import_error("cannot find the image module beside pointscan in " + dir);
}

bool same_file(const py::handle &module, const std::string &path) {
  if (!py::hasattr(module, "__file__")) return false;
  std::error_code ec;
  return std::filesystem::equivalent(module.attr("__file__").cast<std::string>(), path, ec);
}

py::module_ load_image_module(const py::module_ &self, const std::string &own_dir) {
  const std::string path = sibling_image_file(own_dir);
  // Loaded as part of a package, the sibling is that package's image module; loaded on its own,
  // it is the top-level `image`.
  auto own_name = self.attr("__name__").cast<std::string>();
  auto dot = own_name.rfind('.');
  const std::string name = dot == std::string::npos ? "image" : own_name.substr(0, dot) + ".image";
  py::dict modules = sys().attr("modules");
  if (modules.contains(name) && same_file(modules[name.c_str()], path))
    return py::reinterpret_borrow<py::module_>(modules[name.c_str()]);
  auto &util = cached_import<"importlib.util">();
  py::object found = util.attr("spec_from_file_location")(name, path);
  py::object module = util.attr("module_from_spec")(found);
  modules[name.c_str()] = module;
  try {
    found.attr("loader").attr("exec_module")(module);
  } catch (...) {
    if (modules.contains(name)) modules.attr("pop")(name);
    throw;
  }
  // The image module returns the same module object on a second load, so read back what the
  // import system holds. As an import statement does, the package gets the submodule as its
  // attribute, so `import korvane.image; korvane.image.align_img` works after this load too.
  auto loaded = py::reinterpret_borrow<py::module_>(modules[name.c_str()]);
  if (dot != std::string::npos) {
    const std::string parent = own_name.substr(0, dot);
    if (modules.contains(parent)) py::setattr(modules[parent.c_str()], "image", loaded);
  }
  return loaded;
}

}  // namespace

void import_image_module(const py::module_ &self, const std::string &own_dir) {
  py::module_ image = load_image_module(self, own_dir);
  Kept<"align_img">::set(image.attr("align_img"));
}

}  // namespace korvane::pointscan
