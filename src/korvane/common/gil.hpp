// When native work gives the GIL up. The rule, for every module: a native loop over at least
// kReleaseGilSamples samples (64 Ki, some tens of microseconds of work) runs without the GIL, so
// other Python threads go on meanwhile; below that, dropping and taking the GIL back costs about as
// much as the work. Calls that wait on a library or the disk (liblsd, file writes) always release it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

namespace korvane {

namespace py = pybind11;

inline constexpr std::size_t kReleaseGilSamples = std::size_t{1} << 16;

// Releases the GIL for its scope when `samples` reaches kReleaseGilSamples.
class ReleaseGilFor {
 public:
  explicit ReleaseGilFor(std::size_t samples) {
    if (samples >= kReleaseGilSamples) release_.emplace();
  }

 private:
  std::optional<py::gil_scoped_release> release_;
};

}  // namespace korvane
