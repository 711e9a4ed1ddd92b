// Collecting per-batch embeddings and turning them into the statistics file's two arrays.
#pragma once

#include "anomfit/kernels/gaussian_stats.hpp"
#include "anomfit/tensors.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane::anomfit {

// Where the features go while batches arrive. Batches are held as they come until holding them
// would take more memory than running accumulators do; from then on every batch is folded into the
// accumulators and dropped, so memory stays bounded whatever the number of training images.
class FeatureSink {
 public:
  // hold_limit: bytes of held features past which batches go to accumulators instead; by default
  // the accumulators' own size.
  explicit FeatureSink(std::optional<std::size_t> hold_limit = std::nullopt) : hold_limit_(hold_limit) {}

  // One batch's embedding, B x C x H x W host float32 (same C, H, W every time). The first batch's
  // C and P are refused (std::length_error, OutOfMemory: native/sizes.hpp, native/memory.hpp) when
  // the outputs could not be had, and every batch before it is copied or folded.
  void add(const py::object &embedding);

  std::size_t images() const { return images_; }
  std::size_t channels() const { return channels_; }
  std::int64_t height() const { return height_; }
  std::int64_t width() const { return width_; }
  std::size_t positions() const { return positions_; }

  // Fills mean (P x C) and cov_inv (P x C x C), calling bar.update(k) as positions finish when
  // `bar` is not None. The work runs with the GIL released; signals are checked meanwhile.
  void fit(float *mean, float *cov_inv, const py::object &bar);

 private:
  std::vector<FeatureBlock> held_blocks() const;  // the held batches, as the kernels read them
  void fold_held();

  std::optional<std::size_t> hold_limit_;
  std::vector<HostTensor> held_;
  std::size_t held_bytes_ = 0, images_ = 0, channels_ = 0, positions_ = 0;
  std::size_t output_bytes_ = 0, accumulator_bytes_ = 0;  // of the first batch's C and P
  std::int64_t height_ = 0, width_ = 0;
  std::optional<GaussianAccumulator> acc_;
};

// [mean P x C, cov_inv P x C x C] float32 NumPy arrays of a sink, with a progress bar or None.
py::list fit_statistics(FeatureSink &sink, const py::object &bar);

}  // namespace korvane::anomfit
