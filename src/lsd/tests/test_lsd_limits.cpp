// The size limits and running out of memory: extents near 2^31 and sizes whose
// products wrap in 32 bits are refused before anything is allocated or read; the working memory
// limit is the formula of lsd.h, and a detection never allocates more than that formula; every
// allocation of a call may fail and the call then reports LSD_E_NO_MEMORY, writes nothing, keeps
// nothing, and the next call works.
//
// The global allocation functions are replaced here to count the bytes alive and to make chosen
// allocations fail.
#include "detect.hpp"
#include "lsd.h"
#include "native/testing/support.hpp"
#include "workspace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long long> g_live{0}, g_peak{0};
std::atomic<long> g_fail_in{-1};  // the allocation that fails: 0 is the next one; -1 none
std::atomic<long> g_allocations{0};

void *allocate(std::size_t n) {
  g_allocations.fetch_add(1);
  if (g_fail_in.load() >= 0 && g_fail_in.fetch_sub(1) == 0) throw std::bad_alloc();
  // The size sits in front of the block, which keeps malloc's alignment.
  constexpr std::size_t kHead = alignof(std::max_align_t);
  auto *p = static_cast<unsigned char *>(std::malloc(n + kHead));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  const long long live = g_live.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p + kHead;
}

void release(void *q) noexcept {
  if (q == nullptr) return;
  constexpr std::size_t kHead = alignof(std::max_align_t);
  auto *p = static_cast<unsigned char *>(q) - kHead;
  std::size_t n;
  std::memcpy(&n, p, sizeof n);
  g_live.fetch_sub(static_cast<long long>(n));
  std::free(p);
}

}  // namespace

void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }

namespace {

using korvane::testing::file_exists;
using korvane::testing::num;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::test_name;

lsd::Params params(double scale, double sigma_scale = 0.6, int n_bins = 1024) {
  lsd::Params p;
  p.scale = scale;
  p.sigma_scale = sigma_scale;
  p.n_bins = n_bins;
  return p;
}

int call_lsdget(double *img, int rows, int cols, char *path, const lsd::Params &p) {
  return lsdGet(img, rows, cols, path, p.scale, p.sigma_scale, p.ang_th, p.quant, p.eps, p.density_th, p.n_bins,
                p.max_grad);
}

// Extents near 2^31, products that wrap a 32-bit size_t (2^32, 2^31 * 8 bytes), sizes beyond the
// pixel or memory limits: refused by lsdGet with a one-sample buffer, which it must not read (the
// sanitizer build would report it), and by the detector without a single allocation.
struct Huge {
  int rows, cols;
  double scale;
};

class HugeExtents : public ::testing::TestWithParam<Huge> {};

TEST_P(HugeExtents, AreRefusedBeforeAnythingHappens) {
  const Huge c = GetParam();
  TempDir tmp;
  double one = 0.0;
  lsd::Plan plan;
  EXPECT_EQ(lsd::plan_detection(c.rows, c.cols, params(c.scale), plan), LSD_E_TOO_LARGE) << "planned too large";
  EXPECT_EQ(call_lsdget(&one, c.rows, c.cols, tmp.file(), params(c.scale)), LSD_E_TOO_LARGE) << "lsdGet";
  std::vector<lsd::Segment> out;
  const lsd::Params p = params(c.scale);
  const long before = g_allocations.load();
  const int status = lsd::detect(&one, c.rows, c.cols, p, out);
  const long allocated = g_allocations.load() - before;
  EXPECT_EQ(status, LSD_E_TOO_LARGE) << "detect";
  EXPECT_EQ(allocated, 0) << "nothing allocated";
  EXPECT_FALSE(file_exists(tmp.file())) << "nothing written";
  EXPECT_EQ(lsd::workspace_bytes_held(), 0u) << "refused calls keep no workspace";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HugeExtents,
    ::testing::Values(Huge{INT_MAX, INT_MAX, 1.0}, Huge{1, INT_MAX, 1.0}, Huge{INT_MAX, 1, 1.0}, Huge{46341, 46341, 1.0},
                      Huge{65536, 65536, 1.0}, Huge{32768, 65536, 1.0}, Huge{16384, 16384, 1.0},
                      Huge{INT_MAX, INT_MAX, 1e-9}, Huge{INT_MAX, 1, 0.5}, Huge{1, 1, 2147483648.0},
                      Huge{2, 3, 46341.0}, Huge{128, 128, 128.0}, Huge{4096, 4096, 1.0}, Huge{8192, 8192, 0.8},
                      Huge{1 << 20, 1 << 11, 1.0 / 64}),
    [](const auto &param_info) {
      return test_name(std::to_string(param_info.param.rows) + "x" + std::to_string(param_info.param.cols) + "_at_" +
                       num(param_info.param.scale));
    });

// The working memory of lsd.h, computed here from its text. The cases below keep every term under
// 2^60, so plain 64-bit arithmetic is exact.
std::uint64_t documented_bytes(int rows, int cols, double scale, double sigma_scale) {
  using u64 = std::uint64_t;
  u64 x = static_cast<u64>(cols), y = static_cast<u64>(rows), extra = 0;
  if (scale != 1.0) {
    x = static_cast<u64>(std::ceil(cols * scale));
    y = static_cast<u64>(std::ceil(rows * scale));
    const double sigma = scale < 1.0 ? sigma_scale / scale : sigma_scale;
    const u64 n = 2 * static_cast<u64>(std::ceil(sigma * std::sqrt(6.0 * std::log(10.0)))) + 1;
    extra = (x + y) * (12 * n + 4) + 8 * x * (n + 4) + 8 * static_cast<u64>(cols) + 24 * n + 20;
  }
  return LSD_WORK_BYTES_PER_PIXEL * x * y + 64 * y + 32768 + extra;
}

// The largest row count whose working memory is within the limit is accepted and the next refused,
// whether the image is resampled or not.
struct Limit {
  int cols;
  double scale, sigma_scale;
};

class MemoryLimit : public ::testing::TestWithParam<Limit> {};

TEST_P(MemoryLimit, IsTheDocumentedFormula) {
  static_assert(LSD_MAX_WORK_BYTES <= PTRDIFF_MAX, "the limit fits the address space");
  const Limit c = GetParam();
  int lo = 1, hi = INT_MAX;  // the largest accepted row count lies in [lo, hi)
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (documented_bytes(mid, c.cols, c.scale, c.sigma_scale) <= LSD_MAX_WORK_BYTES ? lo : hi) = mid;
  }
  const lsd::Params p = params(c.scale, c.sigma_scale);
  lsd::Plan plan;
  EXPECT_EQ(lsd::check_arguments(nullptr, lo, c.cols, p), LSD_OK) << lo << " rows: largest accepted";
  ASSERT_EQ(lsd::plan_detection(lo, c.cols, p, plan), LSD_OK);
  EXPECT_EQ(plan.work_bytes, documented_bytes(lo, c.cols, c.scale, c.sigma_scale)) << "the plan counts as documented";
  EXPECT_EQ(lsd::check_arguments(nullptr, lo + 1, c.cols, p), LSD_E_TOO_LARGE) << "one row more refused";
}

INSTANTIATE_TEST_SUITE_P(Shapes, MemoryLimit,
                         ::testing::Values(Limit{4096, 1.0, 0.6}, Limit{1000, 1.0, 0.6}, Limit{3001, 0.8, 0.6},
                                           Limit{777, 2.5, 0.6}, Limit{2000, 0.5, 1.2}),
                         [](const auto &param_info) {
                           return test_name(std::to_string(param_info.param.cols) + "_cols_at_" +
                                            num(param_info.param.scale) + "_sigma_" +
                                            num(param_info.param.sigma_scale));
                         });

std::vector<double> image(int rows, int cols, int kind) {
  std::vector<double> img(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  std::uint64_t state = 88172645463325252ull;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const double noise = static_cast<double>(state % 1000) / 1000.0;
      double v;
      switch (kind) {
        case 0: v = 255.0 * noise; break;                                 // noise: many tiny regions
        case 1: v = 10.0 * c + noise; break;                              // ramp: one region of every pixel
        default: v = ((r / 16 + c / 16) % 2 ? 200.0 : 40.0) + noise;     // checkerboard: many segments
      }
      img[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] = v;
    }
  }
  return img;
}

// What a detection allocates at its peak, on a thread with nothing kept from earlier calls, is at
// most the documented working memory (the result is reserved beforehand, as it is not counted).
struct Detection {
  int rows, cols, kind;
  double scale, sigma_scale;
  int n_bins;
  const char *what;
};

class Detections : public ::testing::TestWithParam<Detection> {};

TEST_P(Detections, StayWithinTheFormula) {
  const Detection c = GetParam();
  const std::vector<double> img = image(c.rows, c.cols, c.kind);
  const lsd::Params p = params(c.scale, c.sigma_scale, c.n_bins);
  lsd::Plan plan;
  EXPECT_EQ(lsd::plan_detection(c.rows, c.cols, p, plan), LSD_OK) << "planned";
  long long used = 0;
  std::size_t found = 0;
  int status = -1;
  std::thread fresh([&] {
    std::vector<lsd::Segment> out;
    out.reserve(static_cast<std::size_t>(c.rows) * static_cast<std::size_t>(c.cols));
    const long long base = g_live.load();
    g_peak.store(base);
    status = lsd::detect(img.data(), c.rows, c.cols, p, out);
    used = g_peak.load() - base;
    found = out.size();
  });
  fresh.join();
  EXPECT_EQ(status, LSD_OK) << "detected";
  EXPECT_GT(used, 0);
  EXPECT_LE(static_cast<std::uint64_t>(used), plan.work_bytes) << "peak within the plan";
  if (c.kind == 2) {
    EXPECT_GT(found, 0u) << "segments found";
  }
}

INSTANTIATE_TEST_SUITE_P(Images, Detections,
                         ::testing::Values(Detection{300, 400, 0, 1.0, 0.6, 1024, "noise"},
                                           Detection{300, 400, 0, 0.8, 0.6, 1024, "noise, resampled"},
                                           Detection{256, 256, 1, 1.0, 0.6, 1024, "ramp"},
                                           Detection{240, 320, 2, 1.0, 0.6, 1024, "checkerboard"},
                                           Detection{240, 320, 2, 0.5, 1.5, 1024, "checkerboard, wide filter"},
                                           Detection{100, 120, 2, 2.5, 0.6, 1024, "checkerboard, upsampled"},
                                           Detection{100, 100, 0, 1.0, 0.6, 2 * 99 * 99 + 4096, "noise, most bins counted"},
                                           Detection{100, 100, 0, 1.0, 0.6, 2 * 99 * 99 + 4097, "noise, bins sorted"},
                                           Detection{100, 100, 0, 1.0, 0.6, 4 * 99 * 99 + 4096, "noise, four bins a pixel"},
                                           Detection{100, 100, 0, 1.0, 0.6, INT_MAX, "noise, INT_MAX bins"},
                                           Detection{3, 5, 0, 1.0, 0.6, 1024, "tiny"}),
                         korvane::testing::ByWhat());

// The k-th allocation of a call fails, for every k up to the call's last one: LSD_E_NO_MEMORY each
// time, nothing written or kept, and afterwards the same result as a call that never failed.
struct Failing {
  int rows, cols;
  double scale;
};

class EveryAllocation : public ::testing::TestWithParam<Failing> {};

TEST_P(EveryAllocation, MayFail) {
  const Failing c = GetParam();
  TempDir tmp;
  std::vector<double> img = image(c.rows, c.cols, 2);
  const lsd::Params p = params(c.scale);
  int reference = -1;
  std::thread([&] { reference = call_lsdget(img.data(), c.rows, c.cols, tmp.file(), p); }).join();
  ASSERT_EQ(reference, LSD_OK) << "reference call";
  const std::string expected = read_file(tmp.file());
  ASSERT_GT(expected.size(), 10u) << "reference result";
  std::remove(tmp.file());
  const std::size_t kept_here = lsd::workspace_bytes_held();  // by this thread, from the last case
  int failed = 0;
  for (long k = 0;; ++k) {
    // A thread of its own, so that each try starts without a kept workspace.
    int status = -1;
    bool reached = false;
    std::size_t kept_after = 0;
    std::thread t([&] {
      g_fail_in.store(k);
      status = call_lsdget(img.data(), c.rows, c.cols, tmp.file(), p);
      reached = g_fail_in.load() < 0;  // the failing allocation was asked for
      g_fail_in.store(-1);
      kept_after = lsd::workspace_bytes_held();
    });
    t.join();
    if (!reached) {
      EXPECT_EQ(status, LSD_OK) << "no allocation failed";
      EXPECT_EQ(read_file(tmp.file()), expected) << "no allocation failed: the same result";
      break;
    }
    ++failed;
    ASSERT_EQ(status, LSD_E_NO_MEMORY) << "allocation " << k << " failed";
    EXPECT_EQ(kept_after, kept_here) << "allocation " << k << " failed: nothing kept after running out";
    EXPECT_FALSE(file_exists(tmp.file())) << "allocation " << k << " failed: nothing written";
  }
  EXPECT_GT(failed, 10) << "every allocation of the call was made to fail once";
  // The thread that keeps its workspace runs into a failure, then detects again.
  EXPECT_EQ(call_lsdget(img.data(), c.rows, c.cols, tmp.file(), p), LSD_OK) << "first call of this thread";
  g_fail_in.store(0);
  const int status = call_lsdget(img.data(), c.rows, c.cols, tmp.file(), params(c.scale * 2.0));
  g_fail_in.store(-1);
  EXPECT_EQ(status, LSD_E_NO_MEMORY);
  EXPECT_EQ(lsd::workspace_bytes_held(), 0u) << "a failure frees the kept workspace";
  EXPECT_EQ(call_lsdget(img.data(), c.rows, c.cols, tmp.file(), p), LSD_OK);
  EXPECT_EQ(read_file(tmp.file()), expected) << "and the next call gives the same result";
}

INSTANTIATE_TEST_SUITE_P(Scales, EveryAllocation, ::testing::Values(Failing{60, 80, 0.8}, Failing{60, 80, 1.0}),
                         [](const auto &param_info) { return test_name("scale_" + num(param_info.param.scale)); });

}  // namespace
