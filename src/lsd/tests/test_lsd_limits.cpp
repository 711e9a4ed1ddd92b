// Native checks of the size limits and of running out of memory: extents near 2^31 and sizes whose
// products wrap in 32 bits are refused before anything is allocated or read; the working memory
// limit is the formula of lsd.h, and a detection never allocates more than that formula; every
// allocation of a call may fail and the call then reports LSD_E_NO_MEMORY, writes nothing, keeps
// nothing, and the next call works.
//
// The global allocation functions are replaced here to count the bytes alive and to make chosen
// allocations fail.
#include "detect.hpp"
#include "lsd.h"
#include "checks.hpp"
#include "temp_dir.hpp"
#include "workspace.hpp"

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

using lsd_test::check;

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
void huge_extents_are_refused_before_anything_happens() {
  struct Case {
    int rows, cols;
    double scale;
  };
  const Case cases[] = {
      {INT_MAX, INT_MAX, 1.0},    {1, INT_MAX, 1.0},      {INT_MAX, 1, 1.0},          {46341, 46341, 1.0},
      {65536, 65536, 1.0},        {32768, 65536, 1.0},    {16384, 16384, 1.0},        {INT_MAX, INT_MAX, 1e-9},
      {INT_MAX, 1, 0.5},          {1, 1, 2147483648.0},   {2, 3, 46341.0},            {128, 128, 128.0},
      {4096, 4096, 1.0},          {8192, 8192, 0.8},      {1 << 20, 1 << 11, 1.0 / 64},
  };
  TempDir tmp;
  double one = 0.0;
  for (const Case &c : cases) {
    const std::string what = std::to_string(c.rows) + " x " + std::to_string(c.cols) + " at scale " +
                             std::to_string(c.scale);
    lsd::Plan plan;
    check(lsd::plan_detection(c.rows, c.cols, params(c.scale), plan) == LSD_E_TOO_LARGE, what + ": planned too large");
    check(call_lsdget(&one, c.rows, c.cols, tmp.file(), params(c.scale)) == LSD_E_TOO_LARGE, what + ": lsdGet");
    std::vector<lsd::Segment> out;
    const lsd::Params p = params(c.scale);
    const long before = g_allocations.load();
    const int status = lsd::detect(&one, c.rows, c.cols, p, out);
    const long allocated = g_allocations.load() - before;
    check(status == LSD_E_TOO_LARGE, what + ": detect");
    check(allocated == 0, what + ": nothing allocated");
    check(std::fopen(tmp.file(), "rb") == nullptr, what + ": nothing written");
  }
  check(lsd::workspace_bytes_held() == 0, "refused calls keep no workspace");
}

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
void the_memory_limit_is_the_documented_formula() {
  static_assert(LSD_MAX_WORK_BYTES <= PTRDIFF_MAX, "the limit fits the address space");
  struct Case {
    int cols;
    double scale, sigma_scale;
  };
  const Case cases[] = {{4096, 1.0, 0.6}, {1000, 1.0, 0.6}, {3001, 0.8, 0.6}, {777, 2.5, 0.6}, {2000, 0.5, 1.2}};
  for (const Case &c : cases) {
    int lo = 1, hi = INT_MAX;  // the largest accepted row count lies in [lo, hi)
    while (hi - lo > 1) {
      const int mid = lo + (hi - lo) / 2;
      (documented_bytes(mid, c.cols, c.scale, c.sigma_scale) <= LSD_MAX_WORK_BYTES ? lo : hi) = mid;
    }
    const lsd::Params p = params(c.scale, c.sigma_scale);
    const std::string what = std::to_string(c.cols) + " columns at scale " + std::to_string(c.scale);
    lsd::Plan plan;
    check(lsd::check_arguments(nullptr, lo, c.cols, p) == LSD_OK, what + ": largest accepted");
    check(lsd::plan_detection(lo, c.cols, p, plan) == LSD_OK &&
              plan.work_bytes == documented_bytes(lo, c.cols, c.scale, c.sigma_scale),
          what + ": the plan counts as documented");
    check(lsd::check_arguments(nullptr, lo + 1, c.cols, p) == LSD_E_TOO_LARGE, what + ": one row more refused");
  }
}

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
void detections_stay_within_the_formula() {
  struct Case {
    int rows, cols, kind;
    double scale, sigma_scale;
    int n_bins;
    const char *what;
  };
  const Case cases[] = {
      {300, 400, 0, 1.0, 0.6, 1024, "noise"},
      {300, 400, 0, 0.8, 0.6, 1024, "noise, resampled"},
      {256, 256, 1, 1.0, 0.6, 1024, "ramp"},
      {240, 320, 2, 1.0, 0.6, 1024, "checkerboard"},
      {240, 320, 2, 0.5, 1.5, 1024, "checkerboard, wide filter"},
      {100, 120, 2, 2.5, 0.6, 1024, "checkerboard, upsampled"},
      {100, 100, 0, 1.0, 0.6, 2 * 99 * 99 + 4096, "noise, most bins counted"},
      {100, 100, 0, 1.0, 0.6, 2 * 99 * 99 + 4097, "noise, bins sorted"},
      {100, 100, 0, 1.0, 0.6, 4 * 99 * 99 + 4096, "noise, four bins a pixel"},
      {100, 100, 0, 1.0, 0.6, INT_MAX, "noise, INT_MAX bins"},
      {3, 5, 0, 1.0, 0.6, 1024, "tiny"},
  };
  for (const Case &c : cases) {
    const std::vector<double> img = image(c.rows, c.cols, c.kind);
    const lsd::Params p = params(c.scale, c.sigma_scale, c.n_bins);
    lsd::Plan plan;
    check(lsd::plan_detection(c.rows, c.cols, p, plan) == LSD_OK, std::string(c.what) + ": planned");
    long long used = 0;
    std::size_t found = 0;
    std::thread fresh([&] {
      std::vector<lsd::Segment> out;
      out.reserve(static_cast<std::size_t>(c.rows) * static_cast<std::size_t>(c.cols));
      const long long base = g_live.load();
      g_peak.store(base);
      check(lsd::detect(img.data(), c.rows, c.cols, p, out) == LSD_OK, std::string(c.what) + ": detected");
      used = g_peak.load() - base;
      found = out.size();
    });
    fresh.join();
    check(used > 0 && static_cast<std::uint64_t>(used) <= plan.work_bytes,
          std::string(c.what) + ": peak " + std::to_string(used) + " within " + std::to_string(plan.work_bytes));
    if (c.kind == 2) check(found > 0, std::string(c.what) + ": segments found");
  }
}

std::string read(const char *path) {
  std::string text;
  if (std::FILE *f = std::fopen(path, "rb")) {
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    std::fclose(f);
  }
  return text;
}

// The k-th allocation of a call fails, for every k up to the call's last one: LSD_E_NO_MEMORY each
// time, nothing written or kept, and afterwards the same result as a call that never failed.
void every_allocation_may_fail() {
  TempDir tmp;
  struct Case {
    int rows, cols;
    double scale;
  };
  for (const Case c : {Case{60, 80, 0.8}, Case{60, 80, 1.0}}) {
    std::vector<double> img = image(c.rows, c.cols, 2);
    const lsd::Params p = params(c.scale);
    std::thread([&] { check(call_lsdget(img.data(), c.rows, c.cols, tmp.file(), p) == LSD_OK, "reference call"); })
        .join();
    const std::string expected = read(tmp.file());
    check(expected.size() > 10, "reference result");
    std::remove(tmp.file());
    const std::size_t kept_here = lsd::workspace_bytes_held();  // by this thread, from the last case
    int failed = 0;
    for (long k = 0;; ++k) {
      // A thread of its own, so that each try starts without a kept workspace.
      int status = -1;
      bool reached = false;
      std::thread t([&] {
        g_fail_in.store(k);
        status = call_lsdget(img.data(), c.rows, c.cols, tmp.file(), p);
        reached = g_fail_in.load() < 0;  // the failing allocation was asked for
        g_fail_in.store(-1);
        if (status == LSD_E_NO_MEMORY) check(lsd::workspace_bytes_held() == kept_here, "nothing kept after running out");
      });
      t.join();
      if (!reached) {
        check(status == LSD_OK && read(tmp.file()) == expected, "no allocation failed: the same result");
        break;
      }
      ++failed;
      check(status == LSD_E_NO_MEMORY, "allocation " + std::to_string(k) + " failed: LSD_E_NO_MEMORY");
      check(std::fopen(tmp.file(), "rb") == nullptr, "allocation " + std::to_string(k) + " failed: nothing written");
    }
    check(failed > 10, "every allocation of the call was made to fail once");
    // The thread that keeps its workspace runs into a failure, then detects again.
    check(call_lsdget(img.data(), c.rows, c.cols, tmp.file(), p) == LSD_OK, "first call of this thread");
    g_fail_in.store(0);
    const int status = call_lsdget(img.data(), c.rows, c.cols, tmp.file(), params(c.scale * 2.0));
    g_fail_in.store(-1);
    check(status == LSD_E_NO_MEMORY && lsd::workspace_bytes_held() == 0, "a failure frees the kept workspace");
    check(call_lsdget(img.data(), c.rows, c.cols, tmp.file(), p) == LSD_OK && read(tmp.file()) == expected,
          "and the next call gives the same result");
    std::remove(tmp.file());
  }
}

}  // namespace

int main() {
  huge_extents_are_refused_before_anything_happens();
  the_memory_limit_is_the_documented_formula();
  detections_stay_within_the_formula();
  every_allocation_may_fail();
  return lsd_test::report();
}
