#include "image/kernels/strided.hpp"

#include <cstdlib>
#include <algorithm>

namespace korvane::image {

StridedPair simplify(const StridedPair &p) {
  const bool paired = p.out != nullptr;
  std::vector<std::size_t> axes;
  for (std::size_t k = 0; k < p.shape.size(); ++k)
    if (p.shape[k] != 1) axes.push_back(k);
  // Largest step first, so that the last axis is the one that moves fastest through memory.
  std::stable_sort(axes.begin(), axes.end(), [&](std::size_t a, std::size_t b) {
    return std::abs(p.data_strides[a]) > std::abs(p.data_strides[b]);
  });
  StridedPair s{p.data, p.out, {}, {}, {}};
  for (std::size_t k : axes) {
    const std::ptrdiff_t ds = p.data_strides[k], os = paired ? p.out_strides[k] : 0;
    if (!s.shape.empty()) {
      const std::size_t last = s.shape.size() - 1;
      // The previous axis is this one's run repeated: one longer run of this axis.
      if (s.data_strides[last] == ds * p.shape[k] && (!paired || s.out_strides[last] == os * p.shape[k])) {
        s.shape[last] *= p.shape[k];
        s.data_strides[last] = ds;
        s.out_strides[last] = os;
        continue;
      }
    }
    s.shape.push_back(p.shape[k]);
    s.data_strides.push_back(ds);
    s.out_strides.push_back(os);
  }
  if (s.shape.empty()) {  // every axis of length 1: one sample
    s.shape.push_back(1);
    s.data_strides.push_back(0);
    s.out_strides.push_back(0);
  }
  return s;
}

bool distinct_elements(const StridedPair &s, std::size_t itemsize) {
  auto span = static_cast<std::ptrdiff_t>(itemsize);  // bytes covered by one step of the axis below
  for (std::size_t k = s.shape.size(); k-- > 0;) {
    if (s.shape[k] == 1) continue;
    const std::ptrdiff_t step = std::abs(s.data_strides[k]);
    if (step < span) return false;
    span = step * s.shape[k];
  }
  return true;
}

}  // namespace korvane::image
