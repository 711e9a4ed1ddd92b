// The stages split over the pool: the segments are the same, bit for bit and in
// the same order, on one CPU and on all of them, and when several threads detect at once (run under
// ThreadSanitizer, this also shows that the slots write disjoint memory).
#include "detect.hpp"
#include "lsd.h"
#include "native/testing/support.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using korvane::testing::same_bytes;

// Bright and dark bars of random direction on a noisy grey, large enough to be split.
std::vector<double> bars(int rows, int cols, std::uint32_t seed) {
  std::uint32_t state = seed;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
  };
  std::vector<double> img(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  for (double &v : img) v = 100.0 + 8.0 * next();
  for (int b = 0; b < 30; ++b) {
    const double cx = next() * cols, cy = next() * rows, a = next() * 3.14159, len = 40 + next() * 200;
    const double level = next() < 0.5 ? 20.0 : 230.0, half = 1.5 + 4.0 * next();
    const double ux = std::cos(a), uy = std::sin(a);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const double dx = c - cx, dy = r - cy;
        if (std::fabs(dx * ux + dy * uy) <= len / 2 && std::fabs(-dx * uy + dy * ux) <= half)
          img[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] = level;
      }
  }
  return img;
}

std::vector<lsd::Segment> detect(const std::vector<double> &img, int rows, int cols, const lsd::Params &p) {
  std::vector<lsd::Segment> out;
  EXPECT_EQ(lsd::detect(img.data(), rows, cols, p, out), LSD_OK) << "detection";
  return out;
}

// The calling thread's mask decides how many slots a call uses.
std::vector<lsd::Segment> on_one_cpu(const std::vector<double> &img, int rows, int cols, const lsd::Params &p) {
  const korvane::testing::OneCpu one;
  return detect(img, rows, cols, p);
}

TEST(LsdThreads, OneCpuAndAllAgree) {
  const int rows = 600, cols = 700;
  const std::vector<double> img = bars(rows, cols, 7);
  lsd::Params wide_bins;
  wide_bins.n_bins = 1 << 21;  // more bins than pixels: the comparison sort
  lsd::Params unscaled;
  unscaled.scale = 1.0;
  for (const lsd::Params &p : {lsd::Params{}, unscaled, wide_bins}) {
    SCOPED_TRACE("scale " + std::to_string(p.scale) + ", " + std::to_string(p.n_bins) + " bins");
    const std::vector<lsd::Segment> one = on_one_cpu(img, rows, cols, p);
    EXPECT_GT(one.size(), 10u) << "segments found";
    EXPECT_TRUE(same_bytes(one, detect(img, rows, cols, p))) << "one CPU and all CPUs give the same segments";
  }
}

TEST(LsdThreads, ThreadsAtOnceAgree) {
  const int rows = 640, cols = 640;
  const std::vector<double> img = bars(rows, cols, 11);
  const std::vector<lsd::Segment> alone = on_one_cpu(img, rows, cols, lsd::Params{});
  constexpr int kThreads = 4;
  std::vector<std::vector<lsd::Segment>> found(kThreads);
  std::vector<int> status(kThreads, LSD_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const auto i = static_cast<std::size_t>(t);
      for (int round = 0; round < 3 && status[i] == LSD_OK; ++round)
        status[i] = lsd::detect(img.data(), rows, cols, lsd::Params{}, found[i]);
    });
  for (std::thread &t : threads) t.join();
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(status[t], LSD_OK) << "detection in thread " << t;
    EXPECT_TRUE(same_bytes(found[t], alone)) << "thread " << t << " among others gets what one thread gets alone";
  }
}

// The pool's workers do not survive fork(): the child starts a pool of its own.
TEST(LsdThreads, AForkedChildDetectsAsItsParent) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded process";
#endif
  const int rows = 600, cols = 640;
  const std::vector<double> img = bars(rows, cols, 5);
  const std::vector<lsd::Segment> parent = detect(img, rows, cols, lsd::Params{});  // the pool is running
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<lsd::Segment> child;
    const int status = lsd::detect(img.data(), rows, cols, lsd::Params{}, child);
    _exit(status == LSD_OK && same_bytes(child, parent) ? 0 : 1);
  }
  int status = 0;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a forked child gets the parent's segments";
}

}  // namespace
