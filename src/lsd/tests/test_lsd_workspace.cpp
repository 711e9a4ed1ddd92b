// The per-thread workspace: kept by a thread between its calls, given back when
// the thread ends, never kept above its size limit, and the results of every thread the same.
#include "detect.hpp"
#include "lsd.h"
#include "native/testing/support.hpp"
#include "workspace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using korvane::testing::same_bytes;

// A bright square on black: four segments at the default scale.
std::vector<double> square(int side) {
  std::vector<double> img(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0.0);
  for (int r = side / 4; r < 3 * side / 4; ++r)
    for (int c = side / 4; c < 3 * side / 4; ++c) img[static_cast<std::size_t>(r) * static_cast<std::size_t>(side) + static_cast<std::size_t>(c)] = 255.0;
  return img;
}

TEST(LsdWorkspace, ThreadsGiveTheirWorkspaceBack) {
  EXPECT_EQ(lsd::workspace_bytes_held(), 0u) << "nothing held before any call";
  constexpr int kThreads = 4;
  const std::vector<double> img = square(96);
  std::vector<std::vector<lsd::Segment>> found(kThreads);
  std::vector<std::size_t> held(kThreads);
  std::vector<int> status(kThreads, -1);
  std::latch detected(kThreads), done(1), read(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      status[static_cast<std::size_t>(t)] = lsd::detect(img.data(), 96, 96, lsd::Params{}, found[static_cast<std::size_t>(t)]);
      detected.count_down();
      done.wait();  // every thread holds its workspace now
      held[static_cast<std::size_t>(t)] = lsd::workspace_bytes_held();
      read.arrive_and_wait();  // none ends before all have looked
    });
  }
  detected.wait();
  const std::size_t all = lsd::workspace_bytes_held();
  done.count_down();
  for (std::thread &th : threads) th.join();
  for (int s : status) EXPECT_EQ(s, LSD_OK) << "detection in a thread";
  EXPECT_GT(all, 0u) << "threads keep their workspaces between calls";
  for (std::size_t h : held) EXPECT_EQ(h, all) << "held bytes stable while the threads live";
  EXPECT_EQ(lsd::workspace_bytes_held(), 0u) << "ended threads hold nothing";
  EXPECT_EQ(found[0].size(), 4u) << "four sides found";
  for (const auto &f : found) EXPECT_TRUE(same_bytes(f, found[0])) << "every thread finds the same segments";

  // A thread that calls again reuses what it kept: the held bytes do not grow.
  std::thread again([&] {
    std::vector<lsd::Segment> out;
    lsd::detect(img.data(), 96, 96, lsd::Params{}, out);
    const std::size_t first = lsd::workspace_bytes_held();
    lsd::detect(img.data(), 96, 96, lsd::Params{}, out);
    EXPECT_EQ(lsd::workspace_bytes_held(), first) << "a second call keeps the same workspace";
    EXPECT_TRUE(same_bytes(out, found[0])) << "the second call finds the same segments";
  });
  again.join();
  EXPECT_EQ(lsd::workspace_bytes_held(), 0u) << "the thread's end gave it back";
}

TEST(LsdWorkspace, LargeWorkspacesAreNotKept) {
  const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  const auto limit = static_cast<double>(lsd::kept_workspace_limit());
  EXPECT_TRUE(limit > 0 && limit <= 64.0 * 1024 * 1024 && limit <= memory / 32)
      << "kept at most 64 MiB and 1/32 of memory: " << limit;
  // At scale 1 every pixel has at least its gradient and probe: 24 bytes.
  const auto side = static_cast<int>(std::sqrt(static_cast<double>(lsd::kept_workspace_limit()) / 24.0)) + 64;
  const std::vector<double> flat(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 7.0);
  std::thread big([&] {
    std::vector<lsd::Segment> out;
    lsd::Params prm;
    prm.scale = 1.0;
    EXPECT_EQ(lsd::detect(flat.data(), side, side, prm, out), LSD_OK);
    EXPECT_TRUE(out.empty()) << "flat image: no segment";
    EXPECT_EQ(lsd::workspace_bytes_held(), 0u) << "a workspace above the limit is freed at once";
    const std::vector<double> img = square(64);
    lsd::detect(img.data(), 64, 64, lsd::Params{}, out);
    EXPECT_GT(lsd::workspace_bytes_held(), 0u) << "a small one is kept again";
    EXPECT_LE(lsd::workspace_bytes_held(), lsd::kept_workspace_limit()) << "a small one is kept again";
  });
  big.join();
  EXPECT_EQ(lsd::workspace_bytes_held(), 0u) << "and given back at the thread's end";
}

}  // namespace
