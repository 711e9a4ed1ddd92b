// Sizes near and past what size_t holds: the checked conversions and products, and the kernels'
// refusal of buffers that do not fit this platform's sizes or this machine's memory. The feature
// blocks here are stride-0 views of one float, so the extents cost no memory; every case must be
// refused before anything is allocated or read. Runs on 32-bit and 64-bit alike: where the two
// differ, the case says which refusal each gives.
#include "anomfit/kernels/embedding_concat.hpp"
#include "native/memory.hpp"
#include "native/sizes.hpp"
#include "anomfit/kernels/gaussian_stats.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

namespace {

using namespace korvane;
using namespace korvane::anomfit;

int failures = 0;
constexpr bool k64 = sizeof(std::size_t) == 8;
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

void check(bool cond, const std::string &what) {
  if (cond) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  ++failures;
}

// Runs f and checks that it throws exactly the exception kind expected: 'L' std::length_error,
// 'M' OutOfMemory, with a message containing `needle`.
template <typename F>
void refuses(char kind, F &&f, const std::string &what, const char *needle) {
  try {
    f();
  } catch (const OutOfMemory &e) {
    check(kind == 'M' && std::strstr(e.what(), needle), what + ": OutOfMemory \"" + e.what() + "\"");
    return;
  } catch (const std::length_error &e) {
    check(kind == 'L' && std::strstr(e.what(), needle), what + ": length_error \"" + e.what() + "\"");
    return;
  } catch (const std::exception &e) {
    check(false, what + ": unexpected \"" + e.what() + "\"");
    return;
  }
  check(false, what + ": accepted");
}

const float one_sample = 1.0f;

// A stride-0 block: every image, channel and position reads the same float.
FeatureBlock flat(std::size_t images, std::size_t channels, std::size_t positions) {
  return {&one_sample, images, channels, positions, 0, 0, 0};
}

void conversions() {
  check(to_size(0x7fffffff, "x") == 0x7fffffffu, "2^31 - 1 is a size everywhere");
  check(to_offset(-0x7fffffffLL - 1, "x") == std::numeric_limits<std::int32_t>::min(), "-2^31 is an offset everywhere");
  refuses('L', [] { to_size(-1, "rows"); }, "negative size", "rows: negative size -1");
  if (k64) {
    const std::int64_t big = std::int64_t{1} << 40;
    check(to_size(big, "x") == static_cast<std::size_t>(big), "2^40 is a size on 64 bits");
  } else {
    refuses('L', [] { to_size(std::int64_t{1} << 32, "channels"); }, "2^32 as a size", "channels: size 4294967296");
    refuses('L', [] { to_offset(std::int64_t{1} << 31, "stride"); }, "2^31 as an offset", "stride: offset 2147483648");
  }
  check(checked_product({0x10000, 0x7fff}, "x") == 0x7fff0000u, "65536 x 32767 fits everywhere");
  refuses('L', [] { checked_product({kMax / 2 + 1, 2}, "planes"); }, "product past SIZE_MAX", "planes: ");
  refuses('L', [] { checked_sum(kMax, 1, "channels"); }, "sum past SIZE_MAX", "channels: ");
  check(checked_product({kMax, 0}, "x") == 0, "a zero factor");
  const auto largest = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
  check(buffer_bytes(largest / 4, 4, "x") == largest / 4 * 4, "the largest float buffer");
  refuses('L', [&] { buffer_bytes(largest / 4 + 1, 4, "z"); }, "a buffer past PTRDIFF_MAX bytes", "z: a buffer of");
  refuses('M', [] { require_memory(kMax, "the test"); }, "SIZE_MAX bytes", "the test needs ");
  require_memory(1 << 20, "a mebibyte");
}

void statistics() {
  float out[1];
  const FeatureBlock wide = flat(2, 0x7fffffff, 4);  // C near 2^31: P x C x C wraps 64 bits as well
  refuses('L', [&] { fit_gaussian(std::span(&wide, 1), 0.01, out, out); }, "fit_gaussian, C = 2^31 - 1",
          "inverse covariances: ");
  refuses('L', [] { GaussianAccumulator(0x7fffffff, 4); }, "accumulator, C = 2^31 - 1", "inverse covariances: ");
  refuses('L', [] { GaussianAccumulator::bytes_for(0x7fffffff, 4); }, "accumulator bytes, C = 2^31 - 1",
          "accumulators: ");
  double one[1];
  refuses('L', [&] { cov_inv_at(std::span(&wide, 1), 0, 0.01, one); }, "cov_inv_at, C = 2^31 - 1",
          "covariance scratch: ");
  // Sizes that 64 bits hold but no machine has: refused for the memory (on 32 bits, for the size).
  refuses(k64 ? 'M' : 'L', [] { GaussianAccumulator(1 << 20, 1 << 12); }, "accumulator of 2^20 channels",
          k64 ? "the running statistics needs " : "inverse covariances: ");
  const std::size_t many = k64 ? std::size_t{1} << 44 : std::size_t{1} << 30;
  const FeatureBlock deep = flat(many, 1 << 10, 2);
  refuses(k64 ? 'M' : 'L', [&] { cov_inv_at(std::span(&deep, 1), 1, 0.01, one); }, "cov_inv_at of 2^44 images",
          k64 ? "the covariance of one position needs " : "covariance scratch: ");
  refuses(k64 ? 'M' : 'L', [&] { fit_gaussian(std::span(&deep, 1), 0.01, out, out); }, "fit_gaussian of 2^44 images",
          k64 ? "a tile of the statistics needs " : "statistics scratch: ");
}

void embedding() {
  // Channels near 2^31 each: their sum fits 32 bits, the output does not fit even 64.
  const ConcatShape huge{k64 ? std::size_t{1} << 31 : 1, 0x7fffffff, 1 << 16, 1 << 16, 0x7fffffff, 1 << 15, 1 << 15, 2};
  refuses('L', [&] { embedding_concat_kernel(nullptr, nullptr, nullptr, huge); }, "embedding output past SIZE_MAX",
          "embedding_concat output: ");
  const ConcatShape channels{1, kMax, 1, 1, 1, 1, 1, 1};
  refuses('L', [&] { (void)channels.samples(); }, "channel sum past SIZE_MAX", "embedding channels: ");
}

}  // namespace

int main() {
  conversions();
  statistics();
  embedding();
  if (failures) {
    std::fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  std::printf("extents: every size past the platform or the machine is refused (%d-bit sizes)\n",
              static_cast<int>(sizeof(std::size_t) * 8));
  return 0;
}
