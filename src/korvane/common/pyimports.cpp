/*
 * Gives each Python module its own empty tag type, because cached_import keeps one static slot per
 * tag: two accessors sharing a tag would both return whichever module loaded first.
 */
#include "common/pyimports.hpp"

namespace korvane {

namespace {
struct NpTag {};
struct Cv2Tag {};
struct BuiltinsTag {};
struct SysTag {};
struct OsTag {};
struct TorchTag {};
}  // namespace

py::module_ &np() { return cached_import<NpTag>("numpy"); }
py::module_ &cv2() { return cached_import<Cv2Tag>("cv2"); }
py::module_ &builtins() { return cached_import<BuiltinsTag>("builtins"); }
py::module_ &sys() { return cached_import<SysTag>("sys"); }
py::module_ &os() { return cached_import<OsTag>("os"); }
py::module_ &torch() { return cached_import<TorchTag>("torch"); }

}  // namespace korvane
