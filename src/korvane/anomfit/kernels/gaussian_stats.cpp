#include "anomfit/kernels/gaussian_stats.hpp"

#include "anomfit/kernels/gaussian_tiles.hpp"
#include "native/isa.hpp"
#include "native/memory.hpp"
#include "native/sizes.hpp"
#include "native/threads.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

namespace korvane::anomfit {

namespace {

struct Shape {
  std::size_t images, channels, positions;
};

Shape check_blocks(std::span<const FeatureBlock> blocks) {
  if (blocks.empty()) throw std::invalid_argument("no feature blocks");
  Shape s{0, blocks[0].channels, blocks[0].positions};
  for (const auto &b : blocks) {
    if (b.channels != s.channels || b.positions != s.positions)
      throw std::invalid_argument("feature blocks differ in channels or positions");
    if (b.images && b.data == nullptr) throw std::invalid_argument("feature block without data");
    s.images = checked_sum(s.images, b.images, "images of the feature blocks");
  }
  if (s.channels == 0 || s.positions == 0) throw std::invalid_argument("empty feature blocks");
  return s;
}

// The outputs are addressed up to P x C x C floats.
void check_outputs(std::size_t channels, std::size_t positions) {
  buffer_bytes({positions, channels, channels}, sizeof(float), "inverse covariances");
}

// A tile's scratch holds kTile matrices of N x C doubles (and a few of C x C, smaller than the
// outputs); at least one slot's must be had.
void check_tile_scratch(const Shape &s) {
  require_memory(buffer_bytes({kTile, s.images, s.channels}, sizeof(double), "statistics scratch"),
                 "a tile of the statistics");
}

void check_factorised(std::size_t failed) {
  if (failed != kNoFailure)
    throw std::domain_error("the regularised covariance at position " + std::to_string(failed) +
                            " is not positive definite");
}

// Owns one worker's scratch for the tile kernels.
class Scratch {
 public:
  explicit Scratch(const TileKernels &k) : k_(k), ws_(k.new_workspace()) {}
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() { k_.delete_workspace(ws_); }
  void *get() const { return ws_; }

 private:
  const TileKernels &k_;
  void *ws_;
};

// Runs body(p0, count, workspace) over tiles of positions on the shared pool, one slot per usable
// CPU; each slot takes tiles from a common counter and keeps its scratch from tile to tile. The
// first error stops the other slots after their current tile and is rethrown here.
template <typename Body>
void for_each_tile(std::size_t positions, Progress *progress, Body &&body) {
  const std::size_t tiles = (positions + kTile - 1) / kTile;
  const auto slots = static_cast<unsigned>(std::min<std::size_t>(tiles, usable_cpus()));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  run_slots(slots, [&](unsigned) {
    try {
      Scratch scratch(tile_kernels());
      for (;;) {
        if (failed.load() || (progress && progress->cancel.load())) return;
        const std::size_t t = next.fetch_add(1);
        if (t >= tiles) return;
        const std::size_t p0 = t * kTile;
        const std::size_t count = std::min(kTile, positions - p0);
        body(p0, count, scratch.get());
        if (progress) progress->done.fetch_add(count);
      }
    } catch (...) {
      failed.store(true);
      throw;
    }
  });
}

// C(C + 1) / 2, the entries of a lower triangle, without forming C(C + 1).
std::size_t packed_size(std::size_t c) {
  return c % 2 == 0 ? checked_product({c / 2, c + 1}, "accumulators") : checked_product({c, c / 2 + 1}, "accumulators");
}

// Bytes of an accumulator's means (P x C) and packed co-moments (P x C(C + 1) / 2), in double.
std::size_t accumulator_bytes(std::size_t channels, std::size_t positions) {
  const std::size_t per_position = checked_sum(packed_size(channels), channels, "accumulators");
  return buffer_bytes({per_position, positions}, sizeof(double), "accumulators");
}

}  // namespace

const TileKernels &tile_kernels() { return native::has_avx2_fma() ? avx2_fma::kernels : base::kernels; }

void fit_gaussian(std::span<const FeatureBlock> blocks, double reg, float *mean_out, float *cov_inv_out,
                  Progress *progress) {
  const Shape s = check_blocks(blocks);
  if (s.images < 2) throw std::invalid_argument("at least 2 images are needed for a covariance");
  check_outputs(s.channels, s.positions);
  check_tile_scratch(s);
  const TileKernels &k = tile_kernels();
  for_each_tile(s.positions, progress, [&](std::size_t p0, std::size_t count, void *ws) {
    check_factorised(k.fit(ws, blocks.data(), blocks.size(), p0, count, reg, mean_out + p0 * s.channels,
                           cov_inv_out + p0 * s.channels * s.channels));
  });
}

void cov_inv_at(std::span<const FeatureBlock> blocks, std::size_t position, double reg, double *out) {
  const Shape s = check_blocks(blocks);
  if (s.images < 2) throw std::invalid_argument("at least 2 images are needed for a covariance");
  if (position >= s.positions) throw std::out_of_range("position out of range");
  // The position's N x C features and four C x C matrices, in double.
  const std::size_t elements = checked_sum(checked_product({s.images, s.channels}, "covariance scratch"),
                                           checked_product({4, s.channels, s.channels}, "covariance scratch"),
                                           "covariance scratch");
  require_memory(buffer_bytes({elements}, sizeof(double), "covariance scratch"), "the covariance of one position");
  check_factorised(tile_kernels().invert_one(blocks.data(), blocks.size(), position, reg, out));
}

GaussianAccumulator::GaussianAccumulator(std::size_t channels, std::size_t positions)
    : channels_(channels), positions_(positions) {
  if (channels == 0 || positions == 0) throw std::invalid_argument("empty accumulator");
  check_outputs(channels, positions);  // what finalize fills
  require_memory(accumulator_bytes(channels, positions), "the running statistics");
  mean_.assign(channels * positions, 0.0);
  comoment_.assign(packed_size(channels) * positions, 0.0);
}

std::size_t GaussianAccumulator::bytes_for(std::size_t channels, std::size_t positions) {
  return accumulator_bytes(channels, positions);
}

void GaussianAccumulator::add(std::span<const FeatureBlock> blocks) {
  const Shape s = check_blocks(blocks);
  if (s.channels != channels_ || s.positions != positions_)
    throw std::invalid_argument("feature blocks do not match the accumulator");
  if (s.images == 0) return;
  check_tile_scratch(s);
  const std::size_t c = channels_, pc = packed_size(channels_);
  const double na = static_cast<double>(count_), nb = static_cast<double>(s.images);
  const double n = na + nb;
  const bool first = count_ == 0;
  const TileKernels &k = tile_kernels();
  for_each_tile(positions_, nullptr, [&](std::size_t p0, std::size_t count, void *ws) {
    double *mean = mean_.data() + p0 * c;
    double *m2 = comoment_.data() + p0 * pc;
    if (first) {
      k.moments(ws, blocks.data(), blocks.size(), p0, count, mean, m2);
      return;
    }
    std::vector<double> group_mean(count * c), group_m2(count * pc);
    k.moments(ws, blocks.data(), blocks.size(), p0, count, group_mean.data(), group_m2.data());
    // Pairwise merge: M = Ma + Mb + d d^T * na nb / n, mean = ma + d * nb / n, d = mb - ma.
    const double weight = na * nb / n, shift = nb / n;
    std::vector<double> delta(c);
    for (std::size_t t = 0; t < count; ++t) {
      double *ma = mean + t * c, *mb = group_mean.data() + t * c;
      double *held = m2 + t * pc, *group = group_m2.data() + t * pc;
      for (std::size_t i = 0; i < c; ++i) delta[i] = mb[i] - ma[i];
      for (std::size_t i = 0, at = 0; i < c; ++i)
        for (std::size_t j = 0; j <= i; ++j, ++at) held[at] += group[at] + delta[i] * delta[j] * weight;
      for (std::size_t i = 0; i < c; ++i) ma[i] += delta[i] * shift;
    }
  });
  count_ += s.images;
}

void GaussianAccumulator::finalize(double reg, float *mean_out, float *cov_inv_out, Progress *progress) const {
  if (count_ < 2) throw std::invalid_argument("at least 2 images are needed for a covariance");
  const std::size_t c = channels_, pc = packed_size(channels_);
  const TileKernels &k = tile_kernels();
  for_each_tile(positions_, progress, [&](std::size_t p0, std::size_t count, void *ws) {
    for (std::size_t i = p0 * c; i < (p0 + count) * c; ++i) mean_out[i] = static_cast<float>(mean_[i]);
    check_factorised(k.invert(ws, comoment_.data() + p0 * pc, c, count, count_, reg, p0, cov_inv_out + p0 * c * c));
  });
}

}  // namespace korvane::anomfit
