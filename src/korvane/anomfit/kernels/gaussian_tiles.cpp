// Built once per variant (see gaussian_tiles.hpp), in the variant's namespace.
#include "anomfit/kernels/gaussian_tiles.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <vector>

namespace korvane::anomfit::KORVANE_VARIANT {

namespace {

using MatD = Eigen::MatrixXd;  // column-major: the image rows of one channel are contiguous
using VecD = Eigen::VectorXd;

// Column block of the triangular inverse and of the product that follows it.
constexpr Eigen::Index kBlock = 32;

// No std::min, std::string or other library templates over types not of this namespace here:
// their out-of-line copies would be shared with the baseline. Failures are reported as a position,
// and worded by the caller.
constexpr Eigen::Index smaller(Eigen::Index a, Eigen::Index b) { return a < b ? a : b; }

std::size_t images_in(const FeatureBlock *blocks, std::size_t nblocks) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < nblocks; ++i) n += blocks[i].images;
  return n;
}

// Copies images x channels of positions [p0, p0 + count) into x[k] (k < count), widened to double.
void gather(const FeatureBlock *blocks, std::size_t nblocks, std::size_t p0, std::size_t count,
            std::vector<MatD> &x) {
  Eigen::Index row = 0;
  for (std::size_t bi = 0; bi < nblocks; ++bi) {
    const FeatureBlock &b = blocks[bi];
    for (std::size_t n = 0; n < b.images; ++n, ++row) {
      const float *image = b.data + static_cast<std::ptrdiff_t>(n) * b.image_stride +
                           static_cast<std::ptrdiff_t>(p0) * b.position_stride;
      for (std::size_t c = 0; c < b.channels; ++c) {
        const float *src = image + static_cast<std::ptrdiff_t>(c) * b.channel_stride;
        const auto col = static_cast<Eigen::Index>(c);
        for (std::size_t k = 0; k < count; ++k)
          x[k](row, col) = static_cast<double>(src[static_cast<std::ptrdiff_t>(k) * b.position_stride]);
      }
    }
  }
}

void gather_tile(const FeatureBlock *blocks, std::size_t nblocks, std::size_t p0, std::size_t count,
                 std::vector<MatD> &x) {
  const auto n = static_cast<Eigen::Index>(images_in(blocks, nblocks));
  const auto c = static_cast<Eigen::Index>(blocks[0].channels);
  if (x.size() < count) x.resize(count);
  for (std::size_t k = 0; k < count; ++k) x[k].resize(n, c);  // no reallocation once the size is right
  gather(blocks, nblocks, p0, count, x);
}

// Two-pass mean and co-moment (lower triangle) of the rows of x; x is centred in place.
void moments_of(MatD &x, VecD &mean, MatD &comoment) {
  mean = x.colwise().sum().transpose() / static_cast<double>(x.rows());
  x.rowwise() -= mean.transpose();
  comoment.setZero(x.cols(), x.cols());
  comoment.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
}

struct InverseWork {
  MatD a, linv, out;
};

// Scratch of one worker thread, kept across its tiles so that the matrices are allocated (and their
// pages faulted in) once per run rather than once per tile.
struct Workspace {
  std::vector<MatD> x;
  VecD mean;
  MatD comoment, lower;
  InverseWork inverse;
};

// inv(comoment / (n - 1) + reg * I) from the lower triangle of `comoment`, left in the lower
// triangle of w.out. The covariance scale 1 / (n - 1) is applied as a product, as NumPy's cov does.
// Returns false when the factorisation fails.
bool regularised_inverse(const MatD &comoment, std::size_t n, double reg, InverseWork &w) {
  const Eigen::Index c = comoment.rows();
  const double scale = 1.0 / static_cast<double>(n - 1);
  w.a = comoment.triangularView<Eigen::Lower>();
  w.a *= scale;
  w.a.diagonal().array() += reg;
  Eigen::LLT<MatD, Eigen::Lower> llt(w.a);
  // A NaN passes the factorisation (as it passes NumPy's inverse) and gives NaN entries.
  if (llt.info() != Eigen::Success) return false;
  const auto &l = llt.matrixLLT();
  // inv(A) = inv(L)^T inv(L). inv(L) is lower triangular: solve only the trailing part of each
  // column block, and form the product only over the rows each block reaches.
  w.linv.setZero(c, c);
  for (Eigen::Index j = 0; j < c; j += kBlock) {
    const Eigen::Index b = smaller(kBlock, c - j);
    auto cols = w.linv.block(j, j, c - j, b);
    cols.topRows(b).setIdentity();
    l.block(j, j, c - j, c - j).triangularView<Eigen::Lower>().solveInPlace(cols);
  }
  w.out.setZero(c, c);
  for (Eigen::Index j = 0; j < c; j += kBlock) {
    const Eigen::Index b = smaller(kBlock, c - j);
    const Eigen::Index reach = j + b;
    w.out.topLeftCorner(reach, reach)
        .selfadjointView<Eigen::Lower>()
        .rankUpdate(w.linv.block(j, 0, b, reach).transpose());
  }
  return true;
}

// The symmetric matrix of a lower triangle as C x C rows (mirrored, so exactly symmetric).
template <typename T>
void write_symmetric(const MatD &lower, T *out) {
  const Eigen::Index c = lower.rows();
  for (Eigen::Index i = 0; i < c; ++i)
    for (Eigen::Index k = 0; k < c; ++k) out[i * c + k] = static_cast<T>(i >= k ? lower(i, k) : lower(k, i));
}

void *new_workspace() { return new Workspace; }
void delete_workspace(void *ws) { delete static_cast<Workspace *>(ws); }

std::size_t fit(void *ws, const FeatureBlock *blocks, std::size_t nblocks, std::size_t p0, std::size_t count,
                double reg, float *mean_out, float *cov_inv_out) {
  Workspace &s = *static_cast<Workspace *>(ws);
  gather_tile(blocks, nblocks, p0, count, s.x);
  const std::size_t n = images_in(blocks, nblocks), c = blocks[0].channels;
  for (std::size_t k = 0; k < count; ++k) {
    moments_of(s.x[k], s.mean, s.comoment);
    for (std::size_t i = 0; i < c; ++i) mean_out[k * c + i] = static_cast<float>(s.mean(static_cast<Eigen::Index>(i)));
    if (!regularised_inverse(s.comoment, n, reg, s.inverse)) return p0 + k;
    write_symmetric(s.inverse.out, cov_inv_out + k * c * c);
  }
  return kNoFailure;
}

void moments(void *ws, const FeatureBlock *blocks, std::size_t nblocks, std::size_t p0, std::size_t count,
             double *mean_out, double *comoment_out) {
  Workspace &s = *static_cast<Workspace *>(ws);
  gather_tile(blocks, nblocks, p0, count, s.x);
  const auto c = static_cast<Eigen::Index>(blocks[0].channels);
  const auto packed = static_cast<std::size_t>(c * (c + 1) / 2);
  for (std::size_t k = 0; k < count; ++k) {
    moments_of(s.x[k], s.mean, s.comoment);
    Eigen::Map<VecD>(mean_out + k * static_cast<std::size_t>(c), c) = s.mean;
    double *m2 = comoment_out + k * packed;
    for (Eigen::Index i = 0, at = 0; i < c; ++i)
      for (Eigen::Index j = 0; j <= i; ++j, ++at) m2[at] = s.comoment(i, j);
  }
}

std::size_t invert(void *ws, const double *comoment, std::size_t channels, std::size_t count, std::size_t n,
                   double reg, std::size_t p0, float *cov_inv_out) {
  Workspace &s = *static_cast<Workspace *>(ws);
  const auto c = static_cast<Eigen::Index>(channels);
  const std::size_t packed = channels * (channels + 1) / 2;
  MatD &lower = s.lower;
  lower.setZero(c, c);
  InverseWork &w = s.inverse;
  for (std::size_t k = 0; k < count; ++k) {
    const double *m2 = comoment + k * packed;
    for (Eigen::Index i = 0, at = 0; i < c; ++i)
      for (Eigen::Index j = 0; j <= i; ++j, ++at) lower(i, j) = m2[at];
    if (!regularised_inverse(lower, n, reg, w)) return p0 + k;
    write_symmetric(w.out, cov_inv_out + k * channels * channels);
  }
  return kNoFailure;
}

std::size_t invert_one(const FeatureBlock *blocks, std::size_t nblocks, std::size_t position, double reg,
                       double *out) {
  std::vector<MatD> x;
  gather_tile(blocks, nblocks, position, 1, x);
  VecD mean;
  MatD comoment;
  moments_of(x[0], mean, comoment);
  InverseWork w;
  if (!regularised_inverse(comoment, images_in(blocks, nblocks), reg, w)) return position;
  write_symmetric(w.out, out);
  return kNoFailure;
}

}  // namespace

const TileKernels kernels{&new_workspace, &delete_workspace, &fit, &moments, &invert, &invert_one};

}  // namespace korvane::anomfit::KORVANE_VARIANT
