#include "anomfit/kernels/embedding_concat.hpp"

#include "native/threads.hpp"

#include <algorithm>
#include <cstring>

namespace korvane::anomfit {

void embedding_concat_kernel(const float *x, const float *y, float *z, const ConcatShape &s) {
  const std::size_t total = s.samples();  // bounds every index below
  const std::size_t plane1 = s.h1 * s.w1, plane2 = s.h2 * s.w2;
  const std::size_t channels = s.c1 + s.c2;
  const std::size_t planes = s.batch * channels;
  // One output plane is either a copy of an x plane or a y plane widened s times both ways.
  auto fill = [&](std::size_t plane) {
    const std::size_t b = plane / channels, c = plane % channels;
    float *out = z + plane * plane1;
    if (c < s.c1) {
      std::memcpy(out, x + (b * s.c1 + c) * plane1, plane1 * sizeof(float));
      return;
    }
    const float *src = y + (b * s.c2 + (c - s.c1)) * plane2;
    for (std::size_t h = 0; h < s.h1; ++h) {
      const float *row = src + (h / s.scale) * s.w2;
      float *dst = out + h * s.w1;
      if (h % s.scale != 0) {  // same source row as the line above
        std::memcpy(dst, dst - s.w1, s.w1 * sizeof(float));
        continue;
      }
      for (std::size_t w = 0; w < s.w2; ++w)
        std::fill_n(dst + w * s.scale, s.scale, row[w]);
    }
  };
  auto run = [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) fill(p);
  };
  // Below about a megabyte of output, waking the pool costs more than it saves.
  if (total < (std::size_t{1} << 18)) {
    run(0, planes);
    return;
  }
  // Each slot fills one contiguous run of planes: the output is fresh memory, and threads that
  // fault in pages of the same region queue on the same page-table lock.
  parallel_for(planes, 1, run);
}

}  // namespace korvane::anomfit
