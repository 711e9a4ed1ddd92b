// The shared thread pool: every slot runs once, on no more threads than the affinity mask allows;
// errors come back to the caller; a second caller at the same time runs its work itself; a forked
// child gets working threads of its own.
#include "native/threads.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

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

void every_slot_once() {
  for (unsigned slots : {1u, 2u, 7u, 64u, 1000u}) {
    std::vector<std::atomic<int>> runs(slots);
    korvane::run_slots(slots, [&](unsigned s) { ++runs[s]; });
    bool once = true;
    for (auto &r : runs) once = once && r.load() == 1;
    check(once, "every slot runs exactly once");
  }
}

void parallel_for_covers_the_range() {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1000}, std::size_t{12345}}) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
      std::vector<std::atomic<int>> hits(n);
      korvane::parallel_for(n, chunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) ++hits[i];
      });
      bool once = true;
      for (auto &h : hits) once = once && h.load() == 1;
      check(once, "parallel_for calls each index once");
    }
  }
}

void errors_reach_the_caller() {
  std::atomic<unsigned> ran{0};
  bool caught = false;
  try {
    korvane::run_slots(16, [&](unsigned s) {
      ++ran;
      if (s % 5 == 3) throw std::runtime_error("slot failed");
    });
  } catch (const std::runtime_error &) {
    caught = true;
  }
  check(caught, "a slot's exception is raised again in the caller");
  check(ran.load() == 16, "the other slots still run");
  // The pool is usable afterwards.
  std::atomic<unsigned> again{0};
  korvane::run_slots(8, [&](unsigned) { ++again; });
  check(again.load() == 8, "the pool works after an error");
}

void affinity_mask_bounds_the_threads() {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof(all), &all) != 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  sched_setaffinity(0, sizeof(one), &one);
  check(korvane::usable_cpus() == 1, "usable_cpus follows the affinity mask");
  check(threads_taking_part(8) == 1, "with one CPU everything runs on the caller");
  sched_setaffinity(0, sizeof(all), &all);
  if (CPU_COUNT(&all) >= 2) check(threads_taking_part(2) == 2, "with two CPUs two threads take part");
}

void concurrent_callers_both_finish() {
  std::atomic<unsigned> total{0};
  auto work = [&] {
    for (int r = 0; r < 50; ++r) korvane::run_slots(8, [&](unsigned) { ++total; });
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  check(total.load() == 2 * 50 * 8, "two callers at once both run all their slots");
  // Work started from inside a slot runs too (on the slot's own thread).
  std::atomic<unsigned> inner{0};
  korvane::run_slots(4, [&](unsigned) { korvane::run_slots(4, [&](unsigned) { ++inner; }); });
  check(inner.load() == 16, "nested work runs");
}

void forked_child_has_a_pool() {
  korvane::run_slots(4, [](unsigned) {});  // the parent's workers exist
  const pid_t pid = fork();
  if (pid == 0) {
    std::atomic<unsigned> n{0};
    korvane::run_slots(64, [&](unsigned) { ++n; });
    std::_Exit(n.load() == 64 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a forked child runs its slots");
}

}  // namespace

int main() {
  every_slot_once();
  parallel_for_covers_the_range();
  errors_reach_the_caller();
  affinity_mask_bounds_the_threads();
  concurrent_callers_both_finish();
  forked_child_has_a_pool();
  if (failures == 0) std::puts("thread pool: all checks passed");
  return failures == 0 ? 0 : 1;
}
