// Per-position Gaussian statistics of PaDiM embeddings: the mean vector and the inverse of
// (covariance + reg * I) at every position of the embedding map.
//
// Features come as blocks of float32 images, each N x C x P (images, channels, positions) and read
// through element strides; every sum runs in double. Outputs are written straight into the layouts
// the statistics file holds: means P x C and inverse covariances P x C x C, float32, row-major.
// Work is spread over the shared thread pool (native/threads.hpp) by tiles of neighbouring
// positions, so that one cache line of a channel plane serves a whole tile; a tile's result does not
// depend on the thread that computed it. No Python here: callers release the GIL around these.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

namespace korvane::anomfit {

// The ridge PaDiM adds to every covariance before inverting it.
inline constexpr double kRegularisation = 0.01;

// Every offset that the extents and strides (not negative) give must lie within the object at
// `data`, so that it fits std::ptrdiff_t; callers building blocks from tensors check that.
struct FeatureBlock {
  const float *data = nullptr;
  std::size_t images = 0, channels = 0, positions = 0;
  std::ptrdiff_t image_stride = 0, channel_stride = 0, position_stride = 0;  // in elements
};

// Lets a caller follow and stop a long run: `done` counts finished positions, `cancel` makes the
// workers stop after their current tile (the outputs are then incomplete).
struct Progress {
  std::atomic<std::size_t> done{0};
  std::atomic<bool> cancel{false};
};

// Two-pass statistics over all images of `blocks` (same C and P in each; at least 2 images).
// mean_out: P x C, cov_inv_out: P x C x C. Throws std::length_error when P x C x C or a tile's
// scratch does not fit this platform's sizes, std::invalid_argument on inconsistent blocks and
// std::domain_error when a regularised covariance is not positive definite (only a ridge <= 0 can
// leave one so). Non-finite features give that position non-finite statistics, as NumPy's do.
void fit_gaussian(std::span<const FeatureBlock> blocks, double reg, float *mean_out, float *cov_inv_out,
                  Progress *progress = nullptr);

// The inverse of (covariance + reg * I) of one position, as a C x C double row-major matrix. Its
// scratch must fit the machine's memory (else OutOfMemory, native/memory.hpp).
void cov_inv_at(std::span<const FeatureBlock> blocks, std::size_t position, double reg, double *out);

// Running count, mean and co-moment sum((x - mean)(x - mean)^T) per position, in double, so that
// memory stays the same however many images go through. Each added group is reduced two-pass
// first and then merged pairwise (Chan, Golub and LeVeque), never through raw sums of squares.
class GaussianAccumulator {
 public:
  GaussianAccumulator(std::size_t channels, std::size_t positions);

  void add(std::span<const FeatureBlock> blocks);
  std::size_t count() const { return count_; }
  std::size_t channels() const { return channels_; }
  std::size_t positions() const { return positions_; }

  // Bytes held by the accumulators for C channels at P positions (the co-moments are symmetric,
  // so only their lower triangles are kept). Sizes that do not fit throw std::length_error, here
  // and in the constructor, which also throws OutOfMemory (native/memory.hpp) when they exceed the
  // machine's memory.
  static std::size_t bytes_for(std::size_t channels, std::size_t positions);

  // mean_out: P x C; cov_inv_out: P x C x C, inv(co-moment / (count - 1) + reg * I).
  void finalize(double reg, float *mean_out, float *cov_inv_out, Progress *progress = nullptr) const;

 private:
  std::size_t channels_, positions_, count_ = 0;
  std::vector<double> mean_;      // P x C
  std::vector<double> comoment_;  // P x C(C+1)/2, lower triangle row by row
};

}  // namespace korvane::anomfit
