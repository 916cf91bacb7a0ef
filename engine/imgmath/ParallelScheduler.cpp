#include "engine/imgmath/ParallelScheduler.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace parallel {

// The cores the process may run on, not all the machine has: a worker beyond them only takes
// turns with the caller, which spins while it waits for the workers.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

unsigned cores_cnt = std::min(usable_cores(), 4u);
std::unique_ptr<scheduler> s;

namespace {

constexpr unsigned kMaxCores = 4;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

// One worker: waits on its own condition variable for one posted closure, runs it with
// its mutex held and counts itself done. It releases the mutex only inside the wait, so a
// post (made under the mutex) is never missed.
class scheduler::mythread {
 public:
  mythread(std::atomic<unsigned>& done, scheduler& owner) : done_(done), owner_(owner) {
    std::atomic<bool> started{false};
    thread_ = std::thread([this, &started] { Loop(started); });
    while (!started.load(std::memory_order_acquire)) CpuRelax();
  }

  ~mythread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true, std::memory_order_release);
      cv_.notify_one();
    }
    thread_.join();
  }

  void Post(std::function<void()> closure) {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.swap(closure);
    cv_.notify_one();
  }

 private:
  void Loop(std::atomic<bool>& started) {
    std::unique_lock<std::mutex> lock(mutex_);
    started.store(true, std::memory_order_release);
    for (;;) {
      cv_.wait(lock);
      if (stop_.load(std::memory_order_acquire)) break;
      if (!posted_) continue;
      try {
        posted_();
      } catch (...) {
        owner_.record_failure(std::current_exception());
      }
      posted_ = nullptr;
      done_.fetch_add(1, std::memory_order_release);
    }
  }

  std::atomic<unsigned>& done_;
  scheduler& owner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> posted_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

scheduler::scheduler() : scheduler(cores_cnt) {}

scheduler::scheduler(unsigned cores)
    : core_count_(std::min(std::max(cores, 1u), kMaxCores)), worker_count_(core_count_ - 1) {}

scheduler::~scheduler() {
  // First created, first destroyed.
  for (auto& w : workers_) w.reset();
}

unsigned scheduler::started_workers() const { return static_cast<unsigned>(workers_.size()); }

void scheduler::ensure_workers(unsigned n) {
  while (workers_.size() < n) {
    auto w = std::make_unique<mythread>(done_, *this);
    workers_.push_back(std::move(w));
  }
}

void scheduler::run_on_thread(unsigned index, int first, int last, const task& t) {
  workers_[index - 1]->Post([&t, index, first, last] { t(index, first, last); });
}

// Spins until `expected` workers have counted themselves done. The workers' tasks are
// finite and a worker always counts itself, also when its task throws, so the wait ends;
// returning earlier would leave workers writing into the caller's captures.
void scheduler::wait_done(unsigned expected) {
  while (done_.load(std::memory_order_acquire) != expected) CpuRelax();
}

void scheduler::record_failure(std::exception_ptr e) {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  if (!failure_) failure_ = e;
}

void scheduler::run(int begin, int end, const task& t) {
  if (begin >= end) return;
  std::lock_guard<std::mutex> one_run(run_mutex_);
  const uint32_t n = static_cast<uint32_t>(static_cast<int64_t>(end) - begin);
  unsigned posted = 0;
  int64_t own_first = begin;
  int64_t own_end = begin;

  done_.store(0, std::memory_order_release);
  if (n <= core_count_) {
    ensure_workers(n - 1);
    for (unsigned j = 1; j < n; ++j) run_on_thread(j, begin + static_cast<int>(j), begin + static_cast<int>(j) + 1, t);
    posted = n - 1;
    own_end = static_cast<int64_t>(begin) + 1;
  } else {
    ensure_workers(worker_count_);
    const uint32_t q = n / core_count_;
    const uint32_t r = n % core_count_;
    uint32_t extra = r > 0 ? r - 1 : 0;
    int64_t b = begin;
    for (unsigned k = 1; k <= worker_count_; ++k) {
      uint32_t size = q;
      if (extra > 0) {
        ++size;
        --extra;
      }
      run_on_thread(k, static_cast<int>(b), static_cast<int>(b + size), t);
      b += size;
    }
    posted = worker_count_;
    own_first = b;
    own_end = b + q + (r > 0 ? 1 : 0);
  }

  std::exception_ptr own_failure;
  try {
    t(0, static_cast<int>(own_first), static_cast<int>(own_end));
  } catch (...) {
    own_failure = std::current_exception();
  }
  wait_done(posted);

  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    failure = own_failure ? own_failure : failure_;
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void scheduler::run_tasks(work_list& tasks, bool clear_after) {
  std::mutex cursor_mutex;
  auto cursor = tasks.begin();
  const auto last = tasks.end();
  auto drain = [&](unsigned, int, int) {
    for (;;) {
      std::function<void(int)>* fn = nullptr;
      int index = 0;
      {
        std::lock_guard<std::mutex> lock(cursor_mutex);
        while (cursor != last && cursor->next >= cursor->end) ++cursor;
        if (cursor == last) return;
        index = cursor->next++;
        fn = &cursor->function;
      }
      (*fn)(index);
    }
  };
  run(0, static_cast<int>(core_count_), drain);
  if (clear_after) tasks.clear();
}

}  // namespace parallel

std::unique_ptr<parallel::scheduler>& parallel_s = parallel::s;
