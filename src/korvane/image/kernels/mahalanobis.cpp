#include "image/kernels/mahalanobis.hpp"

#include "native/threads.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane::image {

namespace {

// Independent partial sums: a float reduction only vectorises when it is written out in lanes (the
// compiler may not reorder one running sum). Eight suit SSE/AVX and NEON; a scalar FPU (the ARMv6
// boards' VFP) keeps four a row pair in its registers, and eight spill there (measured ~15% slower).
#if defined(__arm__) && !defined(__ARM_NEON)
constexpr std::size_t kLanes = 4;
#else
constexpr std::size_t kLanes = 8;
#endif
// Crops and rows of A sharing one pass: each loaded value of A serves four crops, each of d two rows.
constexpr std::size_t kCrops = 4;
constexpr std::size_t kRows = 2;

// s[r][k] = sum_{j < len} a[r][j] * d[k][j].
template <std::size_t Crops>
inline void block_dots(const float *const *a, const float *const *d, std::size_t len, float (*s)[kCrops]) {
  float acc[kRows][Crops][kLanes] = {};
  const std::size_t body = len - len % kLanes;
  for (std::size_t j = 0; j < body; j += kLanes)
    for (std::size_t r = 0; r < kRows; ++r)
      for (std::size_t k = 0; k < Crops; ++k)
        for (std::size_t l = 0; l < kLanes; ++l) acc[r][k][l] += a[r][j + l] * d[k][j + l];
  for (std::size_t r = 0; r < kRows; ++r)
    for (std::size_t k = 0; k < Crops; ++k) {
      float t = 0.0f;
      for (std::size_t l = 0; l < kLanes; ++l) t += acc[r][k][l];
      for (std::size_t j = body; j < len; ++j) t += a[r][j] * d[k][j];
      s[r][k] = t;
    }
}

// q[k] += d_k^T A d_k for the Crops rows d[k], from A's upper triangle.
template <std::size_t Crops>
void crop_block(const float *a, const float *const *d, std::size_t c, double *q) {
  std::size_t i = 0;
  for (; i + kRows <= c; i += kRows) {
    // Rows i and i + 1 share their tails from column i + 2; row i's column i + 1 comes first.
    const float *rows[kRows] = {a + i * c + i + 2, a + (i + 1) * c + i + 2};
    const float *tails[Crops];
    for (std::size_t k = 0; k < Crops; ++k) tails[k] = d[k] + i + 2;
    float s[kRows][kCrops];
    block_dots<Crops>(rows, tails, c - i - 2, s);
    const float a01 = a[i * c + i + 1];
    for (std::size_t k = 0; k < Crops; ++k) {
      const float d0 = d[k][i], d1 = d[k][i + 1];
      const float t0 = a[i * c + i] * d0 + 2.0f * (a01 * d1 + s[0][k]);
      const float t1 = a[(i + 1) * c + i + 1] * d1 + 2.0f * s[1][k];
      q[k] += static_cast<double>(d0) * static_cast<double>(t0);
      q[k] += static_cast<double>(d1) * static_cast<double>(t1);
    }
  }
  if (i < c)  // the last row alone: its diagonal only
    for (std::size_t k = 0; k < Crops; ++k) {
      const float di = d[k][i];
      q[k] += static_cast<double>(di) * static_cast<double>(a[i * c + i] * di);
    }
}

void one_position(const float *emb, const float *mean, const float *a, std::size_t n, std::size_t c, float *out,
                  std::vector<float> &diff) {
  diff.resize(n * c);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t i = 0; i < c; ++i) diff[k * c + i] = emb[k * c + i] - mean[i];
  for (std::size_t k0 = 0; k0 < n; k0 += kCrops) {
    const std::size_t crops = std::min(kCrops, n - k0);
    const float *d[kCrops];
    for (std::size_t k = 0; k < crops; ++k) d[k] = diff.data() + (k0 + k) * c;
    double q[kCrops] = {};
    switch (crops) {
      case 4: crop_block<4>(a, d, c, q); break;
      case 3: crop_block<3>(a, d, c, q); break;
      case 2: crop_block<2>(a, d, c, q); break;
      default: crop_block<1>(a, d, c, q); break;
    }
    for (std::size_t k = 0; k < crops; ++k) out[k0 + k] = static_cast<float>(std::sqrt(std::max(q[k], 0.0)));
  }
}

}  // namespace

void mahalanobis_distances(const float *emb, const float *mean, const float *cov_inv, std::size_t positions,
                           std::size_t n, std::size_t c, float *out) {
  if (positions == 0 || n == 0) return;
  // About 2^18 products a chunk at least, so that small inputs stay on the calling thread.
  const std::size_t per_position = std::max<std::size_t>(1, n * (c * (c + 1) / 2));
  const std::size_t min_chunk = std::max<std::size_t>(1, (std::size_t{1} << 18) / per_position);
  parallel_for(positions, min_chunk, [&](std::size_t begin, std::size_t end) {
    std::vector<float> diff;
    for (std::size_t p = begin; p < end; ++p)
      one_position(emb + p * n * c, mean + p * c, cov_inv + p * c * c, n, c, out + p * n, diff);
  });
}

}  // namespace korvane::image
