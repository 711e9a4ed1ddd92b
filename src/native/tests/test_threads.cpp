// The shared thread pool: every slot runs once, on no more threads than the affinity mask allows;
// errors come back to the caller; a second caller at the same time runs its work itself; a forked
// child gets working threads of its own.
#include "native/testing/support.hpp"
#include "native/threads.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Runs `slots` slots that each wait until `slots` of them have started or a while has passed, and
// returns how many threads took part.
std::size_t threads_taking_part(unsigned slots) {
  std::mutex lock;
  std::set<std::thread::id> ids;
  std::atomic<unsigned> started{0};
  korvane::run_slots(slots, [&](unsigned) {
    {
      std::lock_guard<std::mutex> g(lock);
      ids.insert(std::this_thread::get_id());
    }
    ++started;
    for (int i = 0; i < 2000 && started.load() < slots; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  return ids.size();
}

TEST(ThreadPool, EverySlotOnce) {
  for (unsigned slots : {1u, 2u, 7u, 64u, 1000u}) {
    std::vector<std::atomic<int>> runs(slots);
    korvane::run_slots(slots, [&](unsigned s) { ++runs[s]; });
    bool once = true;
    for (auto &r : runs) once = once && r.load() == 1;
    EXPECT_TRUE(once) << "every slot of " << slots << " runs exactly once";
  }
}

TEST(ThreadPool, ParallelForCoversTheRange) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1000}, std::size_t{12345}}) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
      std::vector<std::atomic<int>> hits(n);
      korvane::parallel_for(n, chunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) ++hits[i];
      });
      bool once = true;
      for (auto &h : hits) once = once && h.load() == 1;
      EXPECT_TRUE(once) << "parallel_for over " << n << " in chunks of at least " << chunk << " calls each index once";
    }
  }
}

TEST(ThreadPool, ErrorsReachTheCaller) {
  std::atomic<unsigned> ran{0};
  EXPECT_THROW(korvane::run_slots(16,
                                  [&](unsigned s) {
                                    ++ran;
                                    if (s % 5 == 3) throw std::runtime_error("slot failed");
                                  }),
               std::runtime_error)
      << "a slot's exception is raised again in the caller";
  EXPECT_EQ(ran.load(), 16u) << "the other slots still run";
  // The pool is usable afterwards.
  std::atomic<unsigned> again{0};
  korvane::run_slots(8, [&](unsigned) { ++again; });
  EXPECT_EQ(again.load(), 8u) << "the pool works after an error";
}

TEST(ThreadPool, AffinityMaskBoundsTheThreads) {
  int cpus = 0;
  {
    const korvane::testing::OneCpu one;
    if (!one.pinned()) GTEST_SKIP() << "the affinity mask cannot be set";
    cpus = one.cpus_before();
    EXPECT_EQ(korvane::usable_cpus(), 1u) << "usable_cpus follows the affinity mask";
    EXPECT_EQ(threads_taking_part(8), 1u) << "with one CPU everything runs on the caller";
  }
  if (cpus >= 2) {
    EXPECT_EQ(threads_taking_part(2), 2u) << "with two CPUs two threads take part";
  }
}

TEST(ThreadPool, ConcurrentCallersBothFinish) {
  std::atomic<unsigned> total{0};
  auto work = [&] {
    for (int r = 0; r < 50; ++r) korvane::run_slots(8, [&](unsigned) { ++total; });
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(total.load(), 2u * 50 * 8) << "two callers at once both run all their slots";
  // Work started from inside a slot runs too (on the slot's own thread).
  std::atomic<unsigned> inner{0};
  korvane::run_slots(4, [&](unsigned) { korvane::run_slots(4, [&](unsigned) { ++inner; }); });
  EXPECT_EQ(inner.load(), 16u) << "nested work runs";
}

TEST(ThreadPool, AForkedChildHasAPool) {
  korvane::run_slots(4, [](unsigned) {});  // the parent's workers exist
  const pid_t pid = fork();
  if (pid == 0) {
    std::atomic<unsigned> n{0};
    korvane::run_slots(64, [&](unsigned) { ++n; });
    std::_Exit(n.load() == 64 ? 0 : 1);
  }
  int status = 0;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a forked child runs its slots";
}

}  // namespace
