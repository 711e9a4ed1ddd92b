// Sizes near and past what size_t holds: the checked conversions and products, and the kernels'
// refusal of buffers that do not fit this platform's sizes or this machine's memory. The feature
// blocks here are stride-0 views of one float, so the extents cost no memory; every case must be
// refused before anything is allocated or read. Runs on 32-bit and 64-bit alike: where the two
// differ, the case says which refusal each gives.
#include "anomfit/kernels/embedding_concat.hpp"
#include "anomfit/kernels/gaussian_stats.hpp"
#include "native/memory.hpp"
#include "native/sizes.hpp"
#include "native/testing/support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>

namespace {

using namespace korvane;
using namespace korvane::anomfit;

using korvane::testing::throws;

constexpr bool k64 = sizeof(std::size_t) == 8;
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Where the platforms differ: refused for the memory on 64 bits, for the size on 32.
template <typename F>
::testing::AssertionResult refused_here(F &&f, const char *needle) {
  return k64 ? throws<OutOfMemory>(f, needle) : throws<std::length_error>(f, needle);
}

const float one_sample = 1.0f;

// A stride-0 block: every image, channel and position reads the same float.
FeatureBlock flat(std::size_t images, std::size_t channels, std::size_t positions) {
  return {&one_sample, images, channels, positions, 0, 0, 0};
}

TEST(Extents, Conversions) {
  EXPECT_EQ(to_size(0x7fffffff, "x"), 0x7fffffffu) << "2^31 - 1 is a size everywhere";
  EXPECT_EQ(to_offset(-0x7fffffffLL - 1, "x"), std::numeric_limits<std::int32_t>::min())
      << "-2^31 is an offset everywhere";
  EXPECT_TRUE(throws<std::length_error>([] { to_size(-1, "rows"); }, "rows: negative size -1")) << "negative size";
  if (k64) {
    const std::int64_t big = std::int64_t{1} << 40;
    EXPECT_EQ(to_size(big, "x"), static_cast<std::size_t>(big)) << "2^40 is a size on 64 bits";
  } else {
    EXPECT_TRUE(throws<std::length_error>([] { to_size(std::int64_t{1} << 32, "channels"); },
                                          "channels: size 4294967296"))
        << "2^32 as a size";
    EXPECT_TRUE(throws<std::length_error>([] { to_offset(std::int64_t{1} << 31, "stride"); },
                                          "stride: offset 2147483648"))
        << "2^31 as an offset";
  }
  EXPECT_EQ(checked_product({0x10000, 0x7fff}, "x"), 0x7fff0000u) << "65536 x 32767 fits everywhere";
  EXPECT_TRUE(throws<std::length_error>([] { checked_product({kMax / 2 + 1, 2}, "planes"); }, "planes: "))
      << "product past SIZE_MAX";
  EXPECT_TRUE(throws<std::length_error>([] { checked_sum(kMax, 1, "channels"); }, "channels: ")) << "sum past SIZE_MAX";
  EXPECT_EQ(checked_product({kMax, 0}, "x"), 0u) << "a zero factor";
  const auto largest = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
  EXPECT_EQ(buffer_bytes({largest / 4}, 4, "x"), largest / 4 * 4) << "the largest float buffer";
  EXPECT_TRUE(throws<std::length_error>([&] { buffer_bytes({largest / 4 + 1}, 4, "z"); }, "z: a buffer of"))
      << "a buffer past PTRDIFF_MAX bytes";
  EXPECT_TRUE(throws<OutOfMemory>([] { require_memory(kMax, "the test"); }, "the test needs ")) << "SIZE_MAX bytes";
  EXPECT_NO_THROW(require_memory(1 << 20, "a mebibyte"));
}

TEST(Extents, Statistics) {
  float out[1];
  const FeatureBlock wide = flat(2, 0x7fffffff, 4);  // C near 2^31: P x C x C wraps 64 bits as well
  EXPECT_TRUE(throws<std::length_error>([&] { fit_gaussian(std::span(&wide, 1), 0.01, out, out); },
                                        "inverse covariances: "))
      << "fit_gaussian, C = 2^31 - 1";
  EXPECT_TRUE(throws<std::length_error>([] { GaussianAccumulator(0x7fffffff, 4); }, "inverse covariances: "))
      << "accumulator, C = 2^31 - 1";
  EXPECT_TRUE(throws<std::length_error>([] { GaussianAccumulator::bytes_for(0x7fffffff, 4); }, "accumulators: "))
      << "accumulator bytes, C = 2^31 - 1";
  double one[1];
  EXPECT_TRUE(throws<std::length_error>([&] { cov_inv_at(std::span(&wide, 1), 0, 0.01, one); },
                                        "covariance scratch: "))
      << "cov_inv_at, C = 2^31 - 1";
  // Sizes that 64 bits hold but no machine has: refused for the memory (on 32 bits, for the size).
  EXPECT_TRUE(refused_here([] { GaussianAccumulator(1 << 20, 1 << 12); },
                           k64 ? "the running statistics needs " : "inverse covariances: "))
      << "accumulator of 2^20 channels";
  const std::size_t many = k64 ? std::size_t{1} << 44 : std::size_t{1} << 30;
  const FeatureBlock deep = flat(many, 1 << 10, 2);
  EXPECT_TRUE(refused_here([&] { cov_inv_at(std::span(&deep, 1), 1, 0.01, one); },
                           k64 ? "the covariance of one position needs " : "covariance scratch: "))
      << "cov_inv_at of 2^44 images";
  EXPECT_TRUE(refused_here([&] { fit_gaussian(std::span(&deep, 1), 0.01, out, out); },
                           k64 ? "a tile of the statistics needs " : "statistics scratch: "))
      << "fit_gaussian of 2^44 images";
}

TEST(Extents, Embedding) {
  // Channels near 2^31 each: their sum fits 32 bits, the output does not fit even 64.
  const ConcatShape huge{k64 ? std::size_t{1} << 31 : 1, 0x7fffffff, 1 << 16, 1 << 16, 0x7fffffff, 1 << 15, 1 << 15, 2};
  EXPECT_TRUE(throws<std::length_error>([&] { embedding_concat_kernel(nullptr, nullptr, nullptr, huge); },
                                        "embedding_concat output: "))
      << "embedding output past SIZE_MAX";
  const ConcatShape channels{1, kMax, 1, 1, 1, 1, 1, 1};
  EXPECT_TRUE(throws<std::length_error>([&] { (void)channels.samples(); }, "embedding channels: "))
      << "channel sum past SIZE_MAX";
}

}  // namespace
