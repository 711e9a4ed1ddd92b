// Per-position work of the Gaussian statistics, over a tile of neighbouring positions, in double;
// shapes as in gaussian_stats.hpp. gaussian_tiles.cpp is built as the variants `base` and, on
// x86-64, `avx2_fma` (cmake/korvane_variants.cmake), each defining its own `kernels`.
#pragma once

#include "anomfit/kernels/gaussian_stats.hpp"

#include <cstddef>

namespace korvane::anomfit {

// What the fitting functions return when every factorisation succeeded; otherwise they return the
// first position whose regularised covariance was not positive definite.
inline constexpr std::size_t kNoFailure = static_cast<std::size_t>(-1);

struct TileKernels {
  // Per-thread scratch that the functions below reuse from tile to tile (opaque to callers).
  void *(*new_workspace)();
  void (*delete_workspace)(void *);
  // Two-pass mean (written as float, count x C) and inv(cov + reg I) (count x C x C float) of
  // positions [p0, p0 + count) over all images of the blocks.
  std::size_t (*fit)(void *workspace, const FeatureBlock *blocks, std::size_t nblocks, std::size_t p0, std::size_t count, double reg,
              float *mean_out, float *cov_inv_out);
  // Two-pass mean (count x C) and co-moment (count x C(C+1)/2, lower triangle by rows) of the tile.
  void (*moments)(void *workspace, const FeatureBlock *blocks, std::size_t nblocks, std::size_t p0, std::size_t count,
                  double *mean_out, double *comoment_out);
  // inv(comoment / (n - 1) + reg I) of `count` packed co-moments, as count x C x C float.
  std::size_t (*invert)(void *workspace, const double *comoment, std::size_t channels, std::size_t count, std::size_t n, double reg,
                 std::size_t p0, float *cov_inv_out);
  // inv(cov + reg I) of one position as C x C double.
  std::size_t (*invert_one)(const FeatureBlock *blocks, std::size_t nblocks, std::size_t position, double reg,
                     double *out);
};

namespace base {
extern const TileKernels kernels;
}
#if defined(__x86_64__)
namespace avx2_fma {
extern const TileKernels kernels;
}
#else
namespace avx2_fma = base;  // only the baseline is built here
#endif

// The fastest build this processor runs.
const TileKernels &tile_kernels();

// Positions per tile: 8 floats share a cache line of every channel plane.
inline constexpr std::size_t kTile = 8;

}  // namespace korvane::anomfit
