// The per-position Gaussian statistics (fit_gaussian, GaussianAccumulator, cov_inv_at) against a
// straightforward computation in double: two-pass mean and covariance with divisor N - 1, the ridge
// on the diagonal, and a Gauss-Jordan inverse, position by position. Also: blocks in several
// layouts, groups merged into the accumulator, the same bits on one CPU as on all, and the errors.
#include "anomfit/kernels/gaussian_stats.hpp"
#include "native/testing/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace korvane::anomfit;

using korvane::testing::throws;

// N x C x P float32 features, contiguous.
struct Data {
  std::size_t n, c, p;
  std::vector<float> v;
  // Position runs fastest, then channel, then image: with c = 3 and p = 10, sample (2, 1, 4) is at
  // (2 * 3 + 1) * 10 + 4 = 74.
  float at(std::size_t i, std::size_t ch, std::size_t pos) const { return v[(i * c + ch) * p + pos]; }
  float &at(std::size_t i, std::size_t ch, std::size_t pos) { return v[(i * c + ch) * p + pos]; }
};

// Correlated channels (a random mix of normal samples) around `offset`.
Data random_data(std::size_t n, std::size_t c, std::size_t p, unsigned seed, double offset = 0.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> mix(c * c);
  // Dividing by sqrt(c) keeps the variance of the mixed sum near 1 for any c, since it adds c
  // products of variance about 1 / c.
  for (auto &e : mix) e = normal(rng) / std::sqrt(static_cast<double>(c));
  Data d{n, c, p, std::vector<float>(n * c * p)};
  std::vector<double> z(c);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t pos = 0; pos < p; ++pos) {
      // One z serves all the channels of an image at a position, which correlates them; other
      // images and positions get fresh draws and stay independent.
      for (auto &e : z) e = normal(rng);
      for (std::size_t j = 0; j < c; ++j) {
        double s = 0.3 * z[j] + offset;
        for (std::size_t k = 0; k < c; ++k) s += mix[j * c + k] * z[k];
        d.at(i, j, pos) = static_cast<float>(s);
      }
    }
  return d;
}

// Images [first, last) of `d` as one block, stored in one of three layouts; `store` owns the copy.
enum class Layout { kImageChannelPosition, kPositionImageChannel, kChannelImagePosition };

FeatureBlock block_of(const Data &d, std::size_t first, std::size_t last, Layout layout,
                      std::deque<std::vector<float>> &store) {
  const std::size_t n = last - first, c = d.c, p = d.p;
  // The returned block only points into this copy, so `store` must outlive it. A deque that grows
  // at its end leaves its elements in place, so later calls do not disturb earlier blocks.
  std::vector<float> &mem = store.emplace_back(n * c * p);
  std::ptrdiff_t si = 0, sc = 0, sp = 0;
  // Each layout numbers the n * c * p samples without gaps, so the copy below fills `mem`
  // completely. For n = 2, c = 3, p = 4 the strides (si, sc, sp) are (12, 4, 1), (3, 1, 6) and (4,
  // 8, 1); the last sample (1, 2, 3) lands on offset 23 in all three.
  switch (layout) {
    case Layout::kImageChannelPosition: si = static_cast<std::ptrdiff_t>(c * p), sc = static_cast<std::ptrdiff_t>(p), sp = 1; break;
    case Layout::kPositionImageChannel: si = static_cast<std::ptrdiff_t>(c), sc = 1, sp = static_cast<std::ptrdiff_t>(n * c); break;
    case Layout::kChannelImagePosition: si = static_cast<std::ptrdiff_t>(p), sc = static_cast<std::ptrdiff_t>(n * p), sp = 1; break;
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < c; ++j)
      for (std::size_t k = 0; k < p; ++k)
        mem[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) * si + static_cast<std::ptrdiff_t>(j) * sc +
                                     static_cast<std::ptrdiff_t>(k) * sp)] = d.at(first + i, j, k);
  return {mem.data(), n, c, p, si, sc, sp};
}

// mean: P x C; inv: P x C x C, inv(cov + reg I), all in double.
struct Reference {
  std::vector<double> mean, inv;
};

// Gauss-Jordan elimination with partial pivoting, in long double.
std::vector<double> inverse(std::vector<long double> a, std::size_t c) {
  // `b` starts as the identity and undergoes every row operation applied to `a`; once `a` has been
  // reduced to the identity, `b` holds the inverse.
  std::vector<long double> b(c * c, 0.0L);
  for (std::size_t i = 0; i < c; ++i) b[i * c + i] = 1.0L;
  for (std::size_t col = 0; col < c; ++col) {
    // The row with the largest remaining entry in this column becomes the pivot row, which keeps
    // the multipliers small and the rounding error with them.
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < c; ++r)
      if (std::fabs(a[r * c + col]) > std::fabs(a[pivot * c + col])) pivot = r;
    for (std::size_t k = 0; k < c; ++k) {
      std::swap(a[col * c + k], a[pivot * c + k]);
      std::swap(b[col * c + k], b[pivot * c + k]);
    }
    // Copied first because the loop overwrites this entry with 1 at k == col. The matrix must be
    // invertible, or the division has a zero pivot.
    const long double d = a[col * c + col];
    for (std::size_t k = 0; k < c; ++k) {
      a[col * c + k] /= d;
      b[col * c + k] /= d;
    }
    // Rows above the pivot are cleared as well as those below, so no back substitution follows.
    // The pivot row itself is skipped: its factor would be 1 and it would subtract itself to zero.
    for (std::size_t r = 0; r < c; ++r) {
      if (r == col) continue;
      // Taken before the loop, which turns this very entry into zero when k reaches col.
      const long double f = a[r * c + col];
      for (std::size_t k = 0; k < c; ++k) {
        a[r * c + k] -= f * a[col * c + k];
        b[r * c + k] -= f * b[col * c + k];
      }
    }
  }
  return {b.begin(), b.end()};
}

// Works from the definition with no tiles, blocks or triangles, so it shares no code with the
// kernels it checks. At least 2 images are needed, or the divisor n - 1 is zero.
Reference reference(const Data &d, double reg) {
  const std::size_t n = d.n, c = d.c;
  Reference r{std::vector<double>(d.p * c), std::vector<double>(d.p * c * c)};
  for (std::size_t pos = 0; pos < d.p; ++pos) {
    double *mean = &r.mean[pos * c];
    for (std::size_t j = 0; j < c; ++j) {
      double s = 0;
      for (std::size_t i = 0; i < n; ++i) s += d.at(i, j, pos);
      mean[j] = s / static_cast<double>(n);
    }
    std::vector<long double> a(c * c);
    for (std::size_t j = 0; j < c; ++j)
      for (std::size_t k = 0; k < c; ++k) {
        long double s = 0;
        for (std::size_t i = 0; i < n; ++i) s += (d.at(i, j, pos) - mean[j]) * (d.at(i, k, pos) - mean[k]);
        // The ridge goes on the diagonal after the division by n - 1, so its size does not depend
        // on the number of images.
        a[j * c + k] = s / static_cast<long double>(n - 1) + (j == k ? reg : 0.0);
      }
    const auto inv = inverse(a, c);
    std::copy(inv.begin(), inv.end(), r.inv.begin() + static_cast<std::ptrdiff_t>(pos * c * c));
  }
  return r;
}

// Largest difference of `got` from `want` over every stretch of `stride` entries, relative to the
// largest magnitude in that stretch of `want`.
template <typename T>
double worst_relative(const std::vector<T> &got, const std::vector<double> &want, std::size_t stride) {
  double worst = 0;
  for (std::size_t s = 0; s < want.size(); s += stride) {
    // The tiny starting scale avoids 0 / 0 when a stretch of `want` is all zeros. As an example,
    // want {2, -4} and got {2, -3.9} give 0.1 / 4 = 0.025; an entry near zero is thus not judged
    // against its own size.
    double scale = 1e-300, diff = 0;
    for (std::size_t i = s; i < s + stride; ++i) {
      scale = std::fmax(scale, std::fabs(want[i]));
      diff = std::fmax(diff, std::fabs(static_cast<double>(got[i]) - want[i]));
    }
    worst = std::fmax(worst, diff / scale);
  }
  return worst;
}

struct Stats {
  std::vector<float> mean, inv;
};

// c and p must be those of the blocks: fit_gaussian writes through bare pointers into vectors
// sized from them.
Stats fit(std::span<const FeatureBlock> blocks, std::size_t c, std::size_t p, double reg = kRegularisation) {
  Stats s{std::vector<float>(p * c), std::vector<float>(p * c * c)};
  fit_gaussian(blocks, reg, s.mean.data(), s.inv.data());
  return s;
}

// Feeds consecutive runs of images to one accumulator. The group sizes must not add up to more
// than d.n, since block_of reads the images they cover.
Stats accumulate(const Data &d, const std::vector<std::size_t> &groups, std::deque<std::vector<float>> &store) {
  GaussianAccumulator acc(d.c, d.p);
  std::size_t first = 0, layout = 0;
  for (std::size_t g : groups) {
    // The cast cycles through the three enumerators, so neighbouring groups arrive in different
    // layouts.
    const FeatureBlock b = block_of(d, first, first + g, static_cast<Layout>(layout++ % 3), store);
    acc.add(std::span<const FeatureBlock>(&b, 1));
    first += g;
  }
  Stats s{std::vector<float>(d.p * d.c), std::vector<float>(d.p * d.c * d.c)};
  acc.finalize(kRegularisation, s.mean.data(), s.inv.data());
  return s;
}

std::string num(double v) {
  char text[32];
  // std::to_string has six fixed decimals and would print an error of 3e-8 as 0.000000; this gives
  // 3e-08.
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

std::string label(const Data &d) {
  return "N " + std::to_string(d.n) + ", C " + std::to_string(d.c) + ", P " + std::to_string(d.p);
}

::testing::AssertionResult close(const Stats &got, const Reference &want, const Data &d, double tol) {
  // The strides make each position a stretch of its own, so large values at one position cannot
  // mask an error at another.
  const double mean_error = worst_relative(got.mean, want.mean, d.c);
  const double inv_error = worst_relative(got.inv, want.inv, d.c * d.c);
  if (mean_error < tol && inv_error < tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << label(d) << ": mean off by " << num(mean_error) << ", inverse off by "
                                       << num(inv_error);
}

bool all_finite(const float *v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Not the negation of all_finite: a mixture of finite and non-finite values fails both.
bool none_finite(const float *v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(v[i])) return false;
  return true;
}

// One channel; fewer images than channels (a rank-deficient covariance, held up by the ridge);
// more channels than one column block of the inverse; positions that fill no whole tile.
struct Case {
  std::size_t n, c, p;
  // Added to every channel. When it is large against the spread of about 1, it shows up any loss
  // of digits from subtracting large sums.
  double offset;
  unsigned seed;
};

class AgainstReference : public ::testing::TestWithParam<Case> {};

TEST_P(AgainstReference, EveryWayOfFitting) {
  const Case &k = GetParam();
  const Data d = random_data(k.n, k.c, k.p, k.seed, k.offset);
  const Reference want = reference(d, kRegularisation);
  std::deque<std::vector<float>> store;
  // Float outputs: within rounding to float of the double result (2^-24 of the largest entry).
  // All images in one block, then split over blocks of every layout.
  const FeatureBlock whole = block_of(d, 0, d.n, Layout::kImageChannelPosition, store);
  // The tolerance is about two and a half times 2^-24 (6.0e-8), which leaves a little room beyond
  // the rounding to float.
  EXPECT_TRUE(close(fit(std::span<const FeatureBlock>(&whole, 1), d.c, d.p), want, d, 1.5e-7))
      << "fit_gaussian, one block";
  std::vector<FeatureBlock> parts;
  // Block sizes cycle through 1, 2, 3, 4 and the last is cut to fit: 17 images give 1, 2, 3, 4, 1,
  // 2, 3, 1. A block may hold a single image, as only the total must reach 2.
  for (std::size_t first = 0, i = 0; first < d.n; ++i) {
    const std::size_t last = std::min(d.n, first + 1 + i % 4);
    parts.push_back(block_of(d, first, last, static_cast<Layout>(i % 3), store));
    first = last;
  }
  EXPECT_TRUE(close(fit(parts, d.c, d.p), want, d, 1.5e-7)) << "fit_gaussian, mixed blocks";
  // Groups merged pairwise: everything at once, one image at a time, uneven groups.
  std::vector<std::size_t> ones(d.n, 1), uneven;
  // Sizes run 2, 3, 4, 5, 1 and repeat, the last one capped by what is left: 25 images give 2, 3,
  // 4, 5, 1, 2, 3, 4, 1.
  for (std::size_t left = d.n, g = 2; left > 0; g = g % 5 + 1) {
    uneven.push_back(std::min(left, g));
    left -= uneven.back();
  }
  // The braces make a vector with the single element d.n, that is one group of all images. In
  // `ones` each group has a zero co-moment of its own, so the whole covariance has to come from
  // the merging.
  for (const auto &groups : {std::vector<std::size_t>{d.n}, ones, uneven})
    EXPECT_TRUE(close(accumulate(d, groups, store), want, d, 1.5e-7)) << "accumulator, " << groups.size() << " groups";
  // One position in double.
  const std::size_t pos = d.p / 2;
  std::vector<double> one(d.c * d.c);
  cov_inv_at(parts, pos, kRegularisation, one.data());
  const std::vector<double> want_one(want.inv.begin() + static_cast<std::ptrdiff_t>(pos * d.c * d.c),
                                     want.inv.begin() + static_cast<std::ptrdiff_t>((pos + 1) * d.c * d.c));
  // Nothing is rounded to float on this path, hence a far tighter bound than for the other
  // outputs.
  EXPECT_LT(worst_relative(one, want_one, d.c * d.c), 1e-10) << "cov_inv_at (" << label(d) << ")";
}

// 37 and 40 channels exceed the 32-column block by 5 and 8, and 11 positions make a tile of 8 and
// one of 3. Near 3.0e4 floats are about 0.002 apart, but the reference reads the same rounded
// samples, so that step does not count as an error.
INSTANTIATE_TEST_SUITE_P(Shapes, AgainstReference,
                         ::testing::Values(Case{2, 1, 3, 0, 1}, Case{3, 37, 11, 0, 2}, Case{17, 5, 20, 0, 3},
                                           Case{40, 40, 9, 0, 4}, Case{25, 6, 13, 3.0e4, 5}),
                         [](const auto &param_info) {
                           const Case &k = param_info.param;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the offset appears as a suffix and not as a number, as in
                           // 25_images_6_channels_13_positions_offset.
                           std::string name = std::to_string(k.n);
                           name += "_images_" + std::to_string(k.c) + "_channels_" + std::to_string(k.p);
                           name += k.offset != 0 ? "_positions_offset" : "_positions";
                           return name;
                         });

// The tiles are the same whatever thread computes them, so one CPU gives the bits that all do.
TEST(GaussianStats, SameBitsOnOneCpu) {
  // 45 positions make five full tiles and one of 5, enough to be shared out among several threads.
  const Data d = random_data(30, 12, 45, 99);
  std::deque<std::vector<float>> store;
  const FeatureBlock whole = block_of(d, 0, d.n, Layout::kPositionImageChannel, store);
  const std::vector<std::size_t> groups{7, 1, 12, 10};
  const Stats all = fit(std::span<const FeatureBlock>(&whole, 1), d.c, d.p);
  const Stats all_acc = accumulate(d, groups, store);
  // Declared outside the inner scope so that the results outlive `one` and can be compared after
  // it is gone.
  Stats single, single_acc;
  {
    const korvane::testing::OneCpu one;
    // GTEST_SKIP returns from the test, so the comparisons below never see empty results.
    if (!one.pinned()) GTEST_SKIP() << "the affinity mask cannot be set";
    single = fit(std::span<const FeatureBlock>(&whole, 1), d.c, d.p);
    single_acc = accumulate(d, groups, store);
  }
  EXPECT_TRUE(all.mean == single.mean && all.inv == single.inv) << "fit_gaussian: one CPU gives other bits than all";
  EXPECT_TRUE(all_acc.mean == single_acc.mean && all_acc.inv == single_acc.inv)
      << "accumulator: one CPU gives other bits than all";
}

TEST(GaussianStats, Errors) {
  const Data d = random_data(6, 3, 10, 5);
  std::deque<std::vector<float>> store;
  const FeatureBlock first = block_of(d, 0, 1, Layout::kImageChannelPosition, store);
  // Room for 10 positions of 3 channels: 10 * 3 means and 10 * 3 * 3 inverse entries.
  float mean[30], inv[90];
  EXPECT_TRUE(throws<std::invalid_argument>([&] { fit_gaussian(std::span(&first, 1), 0.01, mean, inv); },
                                            "at least 2 images"))
      << "fit_gaussian of one image";
  EXPECT_TRUE(throws<std::invalid_argument>(
      [&] {
        std::vector<double> out(9);
        cov_inv_at(std::span(&first, 1), 0, 0.01, out.data());
      },
      "at least 2 images"))
      << "cov_inv_at of one image";
  EXPECT_TRUE(throws<std::invalid_argument>(
      [&] {
        // Adding one image at a time is legitimate, as the `ones` groups above do, so the refusal
        // is expected from finalize, where count - 1 would be zero.
        GaussianAccumulator acc(3, 10);
        acc.add(std::span(&first, 1));
        acc.finalize(0.01, mean, inv);
      },
      "at least 2 images"))
      << "accumulator of one image";
  // Five images, enough that the cases below are not refused for their image count.
  const FeatureBlock rest = block_of(d, 1, 6, Layout::kImageChannelPosition, store);
  EXPECT_TRUE(throws<std::out_of_range>([&] {
    std::vector<double> out(9);
    // The block has positions 0 to 9, so 10 is the first one out of range.
    cov_inv_at(std::span(&rest, 1), 10, 0.01, out.data());
  })) << "cov_inv_at past the positions";
  FeatureBlock other = rest;
  other.channels = 2;
  const FeatureBlock mixed[] = {rest, other};
  EXPECT_TRUE(throws<std::invalid_argument>([&] { fit_gaussian(mixed, 0.01, mean, inv); }))
      << "blocks of different channels";
  EXPECT_TRUE(throws<std::invalid_argument>([&] {
    // The channels agree and only the positions differ, 9 against 10.
    GaussianAccumulator acc(3, 9);
    acc.add(std::span(&rest, 1));
  })) << "blocks that do not match the accumulator";
}

// Non-finite features make that position's statistics non-finite and leave the others alone,
// as NumPy's cov and inv do.
TEST(GaussianStats, NonFiniteFeaturesStayAtTheirPosition) {
  std::deque<std::vector<float>> store;
  Data bad = random_data(8, 4, 12, 6);
  // With NaN in every channel, each mean and each co-moment entry at position 4 becomes NaN, so no
  // output there may be finite.
  for (std::size_t j = 0; j < bad.c; ++j) bad.at(0, j, 4) = NAN;
  // Only channel 2 is hit, so the other means at position 9 stay finite and the check below asks
  // only that not everything is finite. Positions 4 and 9 fall in different tiles, each with
  // finite neighbours that must stay unaffected.
  bad.at(3, 2, 9) = INFINITY;
  const FeatureBlock whole = block_of(bad, 0, bad.n, Layout::kImageChannelPosition, store);
  for (int way = 0; way < 2; ++way) {
    // The groups put image 0, with the NaNs, in the first and image 3, with the infinity, in the
    // second, so both the initial group and a merged one carry bad values.
    const Stats s = way == 0 ? fit(std::span(&whole, 1), bad.c, bad.p) : accumulate(bad, {3, 2, 3}, store);
    const char *name = way == 0 ? "fit_gaussian" : "accumulator";
    for (std::size_t pos = 0; pos < bad.p; ++pos) {
      const float *m = &s.mean[pos * bad.c], *v = &s.inv[pos * bad.c * bad.c];
      if (pos == 4) {
        EXPECT_TRUE(none_finite(m, bad.c) && none_finite(v, bad.c * bad.c)) << name << ": NaN features";
      } else if (pos == 9) {
        EXPECT_TRUE(!all_finite(m, bad.c) && !all_finite(v, bad.c * bad.c)) << name << ": an infinite feature";
      } else {
        EXPECT_TRUE(all_finite(m, bad.c) && all_finite(v, bad.c * bad.c)) << name << ": finite position " << pos;
      }
    }
  }
}

// A covariance that the (here negative) ridge leaves indefinite is named by its position.
TEST(GaussianStats, AnIndefiniteMatrixIsNamedByItsPosition) {
  std::deque<std::vector<float>> store;
  Data flat = random_data(50, 3, 12, 8);
  // All 50 images agree at position 5, so the mean is 75 / 50 = 1.5 and the covariance zero.
  // Adding the ridge leaves -0.01 on the diagonal, and the factorisation fails at its first pivot.
  for (std::size_t i = 0; i < flat.n; ++i)
    for (std::size_t j = 0; j < flat.c; ++j) flat.at(i, j, 5) = 1.5f;
  const FeatureBlock all = block_of(flat, 0, flat.n, Layout::kImageChannelPosition, store);
  std::vector<float> fm(flat.p * flat.c), fv(flat.p * flat.c * flat.c);
  EXPECT_TRUE(throws<std::domain_error>([&] { fit_gaussian(std::span(&all, 1), -0.01, fm.data(), fv.data()); },
                                        "position 5 "))
      << "an indefinite matrix";
}

}  // namespace
