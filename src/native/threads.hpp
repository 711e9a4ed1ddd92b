// The thread pool of korvane's native kernels. Plain C++ (no Python), so kernel libraries and
// liblsd link it as they are. It is a static library: each loaded library (every extension module,
// and liblsd) holds a pool of its own, so a process may run several.
//
// Workers are started on first use, as many as the process's CPU affinity mask allows minus the
// caller, who always takes a share itself; they stay parked between calls. The mask is read at each
// call, so `taskset`, a container's limit or a later sched_setaffinity is honoured. One caller uses
// the pool at a time: a second caller at the same moment (another Python thread, or a kernel called
// from inside a pool task) runs its work on its own thread instead of waiting, so results must never
// depend on how the work was split. After fork() the child starts a pool of its own.
#pragma once

#include <cstddef>
#include <functional>

namespace korvane {

// CPUs in this process's affinity mask (at least 1).
unsigned usable_cpus();

// Runs task(slot) for every slot in [0, slots), at most usable_cpus() of them at once, on the pool
// workers and the calling thread; returns when all have finished. A task that throws makes the call
// rethrow its exception (the first one, when several do) after every slot has finished.
void run_slots(unsigned slots, const std::function<void(unsigned slot)> &task);

// Splits [0, n) into at most usable_cpus() chunks of at least `min_chunk` items and calls
// fn(begin, end) for each; inputs under two chunks stay on the calling thread.
template <typename Fn>
void parallel_for(std::size_t n, std::size_t min_chunk, Fn &&fn) {
  if (n == 0) return;
  if (min_chunk == 0) min_chunk = 1;
  std::size_t parts = n / min_chunk;
  if (parts > usable_cpus()) parts = usable_cpus();
  if (parts <= 1) {
    fn(std::size_t{0}, n);
    return;
  }
  const std::size_t step = (n + parts - 1) / parts;
  run_slots(static_cast<unsigned>(parts), [&](unsigned slot) {
    const std::size_t begin = slot * step;
    if (begin < n) fn(begin, begin + step < n ? begin + step : n);
  });
}

}  // namespace korvane
