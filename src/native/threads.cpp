#include "native/threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvane {

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

namespace {

// True on a thread while it runs slots of the pool: work it starts from there runs on that thread.
thread_local bool t_in_slot = false;

// Slots are handed out through one counter, so a fast thread takes more of them.
struct Run {
  const std::function<void(unsigned)> *task = nullptr;
  unsigned slots = 0;
  std::atomic<unsigned> next{0};
  std::mutex error_lock;
  std::exception_ptr error;

  void work() {
    const bool outer = t_in_slot;
    t_in_slot = true;
    for (unsigned s; (s = next.fetch_add(1, std::memory_order_relaxed)) < slots;) {
      try {
        (*task)(s);
      } catch (...) {
        std::lock_guard<std::mutex> g(error_lock);
        if (!error) error = std::current_exception();
      }
    }
    t_in_slot = outer;
  }
};

class Pool {
 public:
  explicit Pool(pid_t owner) : owner_(owner) {}
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  pid_t owner() const { return owner_; }
  std::mutex &user() { return user_; }

  // Under user(): runs `run` on the caller and up to `helpers` workers.
  void execute(Run &run, unsigned helpers) {
    helpers = grow(helpers);
    {
      std::lock_guard<std::mutex> g(lock_);
      run_ = &run;
      helpers_ = helpers;
      pending_ = helpers;
      ++generation_;
    }
    wake_.notify_all();
    run.work();
    std::unique_lock<std::mutex> g(lock_);
    done_.wait(g, [&] { return pending_ == 0; });
    run_ = nullptr;
  }

 private:
  // Starts workers up to `want`; returns how many there are (thread creation may fail). Called
  // under user(), the only place generation_ changes, so reading it here is safe.
  unsigned grow(unsigned want) {
    while (workers_ < want) {
      try {
        // The worker starts from the current generation, so it cannot miss the run about to begin.
        std::thread(&Pool::serve, this, workers_, generation_).detach();
      } catch (const std::system_error &) {
        break;
      }
      ++workers_;
    }
    return want < workers_ ? want : workers_;
  }

  void serve(unsigned index, std::uint64_t seen) {
    for (;;) {
      Run *run = nullptr;
      {
        std::unique_lock<std::mutex> g(lock_);
        wake_.wait(g, [&] { return generation_ != seen; });
        seen = generation_;
        if (index >= helpers_) continue;
        run = run_;
      }
      run->work();
      {
        std::lock_guard<std::mutex> g(lock_);
        --pending_;
      }
      done_.notify_one();
    }
  }

  const pid_t owner_;
  std::mutex user_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  Run *run_ = nullptr;
  unsigned workers_ = 0, helpers_ = 0, pending_ = 0;
  std::uint64_t generation_ = 0;
};

// The pool lives until the process ends (workers are parked, never joined). A forked child has no
// workers, so it gets a pool of its own; the parent's copy is left as it is.
Pool &pool() {
  static std::mutex make;
  static std::atomic<Pool *> current{nullptr};
  Pool *p = current.load(std::memory_order_acquire);
  const pid_t me = getpid();
  if (p != nullptr && p->owner() == me) return *p;
  std::lock_guard<std::mutex> g(make);
  p = current.load(std::memory_order_acquire);
  if (p == nullptr || p->owner() != me) {
    p = new Pool(me);
    current.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

void run_slots(unsigned slots, const std::function<void(unsigned)> &task) {
  if (slots == 0) return;
  Run run;
  run.task = &task;
  run.slots = slots;
  const unsigned cpus = usable_cpus();
  const unsigned threads = slots < cpus ? slots : cpus;
  // A slot that starts work of its own runs it itself (its caller holds the pool).
  Pool *p = threads > 1 && !t_in_slot ? &pool() : nullptr;
  std::unique_lock<std::mutex> owner;
  if (p != nullptr) owner = std::unique_lock<std::mutex>(p->user(), std::try_to_lock);
  if (owner.owns_lock())
    p->execute(run, threads - 1);
  else
    run.work();  // one CPU, or the pool is busy: everything on this thread
  if (run.error) std::rethrow_exception(run.error);
}

}  // namespace korvane
