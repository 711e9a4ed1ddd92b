#include "anomfit/kernels/gaussian_stats.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <sched.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvane::anomfit {

namespace {

using MatD = Eigen::MatrixXd;  // column-major: the image rows of one channel are contiguous
using VecD = Eigen::VectorXd;

// Neighbouring positions handled together: 8 floats share a cache line of every channel plane.
constexpr std::size_t kTile = 8;
// Column block of the triangular inverse and of the product that follows it.
constexpr Eigen::Index kBlock = 32;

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
    s.images += b.images;
  }
  if (s.channels == 0 || s.positions == 0) throw std::invalid_argument("empty feature blocks");
  return s;
}

// Copies images x channels of positions [p0, p0 + count) into work[k] (k < count), widened to double.
void gather(std::span<const FeatureBlock> blocks, std::size_t p0, std::size_t count, std::vector<MatD> &work) {
  Eigen::Index row = 0;
  for (const auto &b : blocks) {
    for (std::size_t n = 0; n < b.images; ++n, ++row) {
      const float *image = b.data + static_cast<std::ptrdiff_t>(n) * b.image_stride +
                           static_cast<std::ptrdiff_t>(p0) * b.position_stride;
      for (std::size_t c = 0; c < b.channels; ++c) {
        const float *src = image + static_cast<std::ptrdiff_t>(c) * b.channel_stride;
        const auto col = static_cast<Eigen::Index>(c);
        for (std::size_t k = 0; k < count; ++k)
          work[k](row, col) = static_cast<double>(src[static_cast<std::ptrdiff_t>(k) * b.position_stride]);
      }
    }
  }
}

// Two-pass mean and co-moment (lower triangle) of the rows of x; x is centred in place.
void moments(MatD &x, VecD &mean, MatD &comoment) {
  mean = x.colwise().sum().transpose() / static_cast<double>(x.rows());
  x.rowwise() -= mean.transpose();
  comoment.setZero(x.cols(), x.cols());
  comoment.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
}

// Per-thread scratch of the inversion.
struct InverseWork {
  MatD a, linv, out;
};

// inv(comoment / (n - 1) + reg * I) from the lower triangle of `comoment`, left in the lower
// triangle of w.out. The covariance scale 1 / (n - 1) is applied as a product, as NumPy's cov does.
void regularised_inverse(const MatD &comoment, std::size_t n, double reg, InverseWork &w, std::size_t position) {
  const Eigen::Index c = comoment.rows();
  const double scale = 1.0 / static_cast<double>(n - 1);
  w.a = comoment.triangularView<Eigen::Lower>();
  w.a *= scale;
  w.a.diagonal().array() += reg;
  Eigen::LLT<MatD, Eigen::Lower> llt(w.a);
  if (llt.info() != Eigen::Success)
    throw std::domain_error("the regularised covariance at position " + std::to_string(position) +
                            " is not positive definite (are the features finite?)");
  const auto &l = llt.matrixLLT();
  // inv(A) = inv(L)^T inv(L). inv(L) is lower triangular: solve only the trailing part of each
  // column block, and form the product only over the rows each block can reach.
  w.linv.setZero(c, c);
  for (Eigen::Index j = 0; j < c; j += kBlock) {
    const Eigen::Index b = std::min(kBlock, c - j);
    auto cols = w.linv.block(j, j, c - j, b);
    cols.topRows(b).setIdentity();
    l.block(j, j, c - j, c - j).triangularView<Eigen::Lower>().solveInPlace(cols);
  }
  w.out.setZero(c, c);
  for (Eigen::Index j = 0; j < c; j += kBlock) {
    const Eigen::Index b = std::min(kBlock, c - j);
    const Eigen::Index reach = j + b;
    w.out.topLeftCorner(reach, reach)
        .selfadjointView<Eigen::Lower>()
        .rankUpdate(w.linv.block(j, 0, b, reach).transpose());
  }
}

// The symmetric matrix of a lower triangle, as C x C rows of T (mirrored, so exactly symmetric).
template <typename T>
void write_symmetric(const MatD &lower, T *out) {
  const Eigen::Index c = lower.rows();
  for (Eigen::Index i = 0; i < c; ++i)
    for (Eigen::Index k = 0; k < c; ++k) out[i * c + k] = static_cast<T>(i >= k ? lower(i, k) : lower(k, i));
}

// Runs body(p0, count, worker) over tiles of positions on `threads` threads. The first error stops
// the others after their current tile and is rethrown here.
template <typename Body>
void for_each_tile(std::size_t positions, unsigned threads, Progress *progress, Body &&body) {
  const std::size_t tiles = (positions + kTile - 1) / kTile;
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(tiles)));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto run = [&](unsigned worker) {
    try {
      for (;;) {
        if (failed.load() || (progress && progress->cancel.load())) return;
        const std::size_t t = next.fetch_add(1);
        if (t >= tiles) return;
        const std::size_t p0 = t * kTile;
        const std::size_t count = std::min(kTile, positions - p0);
        body(p0, count, worker);
        if (progress) progress->done.fetch_add(count);
      }
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (!error) error = std::current_exception();
      failed.store(true);
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(run, i);
    run(0);
  }  // jthreads join here
  if (error) std::rethrow_exception(error);
}

inline std::size_t packed_size(std::size_t c) { return c * (c + 1) / 2; }

}  // namespace

unsigned usable_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask, not the machine's core count: a container or `taskset` may give us fewer.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void fit_gaussian(std::span<const FeatureBlock> blocks, double reg, float *mean_out, float *cov_inv_out,
                  unsigned threads, Progress *progress) {
  const Shape s = check_blocks(blocks);
  if (s.images < 2) throw std::invalid_argument("at least 2 images are needed for a covariance");
  const auto c = static_cast<Eigen::Index>(s.channels);
  struct Worker {
    std::vector<MatD> x;
    VecD mean;
    MatD comoment;
    InverseWork inverse;
  };
  std::vector<Worker> workers(std::max(1u, threads));
  for_each_tile(s.positions, threads, progress, [&](std::size_t p0, std::size_t count, unsigned id) {
    Worker &w = workers[id];
    w.x.resize(kTile);
    for (std::size_t k = 0; k < count; ++k) w.x[k].resize(static_cast<Eigen::Index>(s.images), c);
    gather(blocks, p0, count, w.x);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t p = p0 + k;
      moments(w.x[k], w.mean, w.comoment);
      for (Eigen::Index i = 0; i < c; ++i) mean_out[p * s.channels + static_cast<std::size_t>(i)] =
          static_cast<float>(w.mean(i));
      regularised_inverse(w.comoment, s.images, reg, w.inverse, p);
      write_symmetric(w.inverse.out, cov_inv_out + p * s.channels * s.channels);
    }
  });
}

void cov_inv_at(std::span<const FeatureBlock> blocks, std::size_t position, double reg, double *out) {
  const Shape s = check_blocks(blocks);
  if (s.images < 2) throw std::invalid_argument("at least 2 images are needed for a covariance");
  if (position >= s.positions) throw std::out_of_range("position out of range");
  const auto c = static_cast<Eigen::Index>(s.channels);
  std::vector<MatD> x(1, MatD(static_cast<Eigen::Index>(s.images), c));
  gather(blocks, position, 1, x);
  VecD mean;
  MatD comoment;
  moments(x[0], mean, comoment);
  InverseWork w;
  regularised_inverse(comoment, s.images, reg, w, position);
  write_symmetric(w.out, out);
}

GaussianAccumulator::GaussianAccumulator(std::size_t channels, std::size_t positions)
    : channels_(channels), positions_(positions) {
  if (channels == 0 || positions == 0) throw std::invalid_argument("empty accumulator");
  std::size_t n = 0;
  if (__builtin_mul_overflow(packed_size(channels), positions, &n))
    throw std::length_error("accumulator size overflows");
  mean_.assign(channels * positions, 0.0);
  comoment_.assign(n, 0.0);
}

std::size_t GaussianAccumulator::bytes_for(std::size_t channels, std::size_t positions) {
  return (packed_size(channels) + channels) * positions * sizeof(double);
}

void GaussianAccumulator::add(std::span<const FeatureBlock> blocks, unsigned threads) {
  const Shape s = check_blocks(blocks);
  if (s.channels != channels_ || s.positions != positions_)
    throw std::invalid_argument("feature blocks do not match the accumulator");
  if (s.images == 0) return;
  const auto c = static_cast<Eigen::Index>(channels_);
  const std::size_t pc = packed_size(channels_);
  const double na = static_cast<double>(count_), nb = static_cast<double>(s.images);
  const double n = na + nb;
  struct Worker {
    std::vector<MatD> x;
    VecD mean, delta;
    MatD comoment;
  };
  std::vector<Worker> workers(std::max(1u, threads));
  for_each_tile(positions_, threads, nullptr, [&](std::size_t p0, std::size_t count, unsigned id) {
    Worker &w = workers[id];
    w.x.resize(kTile);
    for (std::size_t k = 0; k < count; ++k) w.x[k].resize(static_cast<Eigen::Index>(s.images), c);
    gather(blocks, p0, count, w.x);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t p = p0 + k;
      moments(w.x[k], w.mean, w.comoment);
      double *mean = mean_.data() + p * channels_;
      double *m2 = comoment_.data() + p * pc;
      Eigen::Map<VecD> held_mean(mean, c);
      if (count_ == 0) {
        held_mean = w.mean;
        for (Eigen::Index i = 0, at = 0; i < c; ++i)
          for (Eigen::Index j = 0; j <= i; ++j, ++at) m2[at] = w.comoment(i, j);
        continue;
      }
      // Pairwise merge: M = Ma + Mb + d d^T * na nb / n, mean = ma + d * nb / n, d = mb - ma.
      w.delta = w.mean - held_mean;
      const double weight = na * nb / n;
      for (Eigen::Index i = 0, at = 0; i < c; ++i)
        for (Eigen::Index j = 0; j <= i; ++j, ++at)
          m2[at] += w.comoment(i, j) + w.delta(i) * w.delta(j) * weight;
      held_mean += w.delta * (nb / n);
    }
  });
  count_ += s.images;
}

void GaussianAccumulator::finalize(double reg, float *mean_out, float *cov_inv_out, unsigned threads,
                                   Progress *progress) const {
  if (count_ < 2) throw std::invalid_argument("at least 2 images are needed for a covariance");
  const auto c = static_cast<Eigen::Index>(channels_);
  const std::size_t pc = packed_size(channels_);
  struct Worker {
    MatD comoment;
    InverseWork inverse;
  };
  std::vector<Worker> workers(std::max(1u, threads));
  for_each_tile(positions_, threads, progress, [&](std::size_t p0, std::size_t count, unsigned id) {
    Worker &w = workers[id];
    w.comoment.setZero(c, c);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t p = p0 + k;
      const double *m2 = comoment_.data() + p * pc;
      for (Eigen::Index i = 0, at = 0; i < c; ++i)
        for (Eigen::Index j = 0; j <= i; ++j, ++at) w.comoment(i, j) = m2[at];
      for (std::size_t i = 0; i < channels_; ++i)
        mean_out[p * channels_ + i] = static_cast<float>(mean_[p * channels_ + i]);
      regularised_inverse(w.comoment, count_, reg, w.inverse, p);
      write_symmetric(w.inverse.out, cov_inv_out + p * channels_ * channels_);
    }
  });
}

}  // namespace korvane::anomfit
