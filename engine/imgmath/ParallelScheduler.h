// parallel::scheduler: the engine's one fork/join pool.
//
// run(begin, end, task) cuts [begin, end) into one contiguous chunk per core, posts every
// chunk but the last to a persistent worker thread, runs the last chunk on the calling
// thread and returns when all chunks are done. The task receives (thread index, first,
// end): index 0 is the calling thread, 1 .. cores - 1 the workers, so a caller may keep
// one scratch area per index. Chunks are disjoint and ascending with the worker number:
//   n = end - begin <= cores: one index per call, worker j gets begin + j, the caller begin;
//   n > cores: q = n / cores, r = n % cores; workers take q indices each in order, the first
//   r - 1 of them one more, and the caller the last q (+1 when r > 0).
// With 4 cores run(0, 10) gives workers [0,3) [3,5) [5,7) and the caller [7,10).
//
// Workers are created lazily by the first run that needs them and kept until the pool is
// destroyed; completion is awaited by spinning on an atomic counter (the calling thread
// holds its core for the run). Runs are serialised: a second thread calling run waits
// for the first run to finish. A task must not call run or run_tasks of the same pool.
// An exception escaping a task is rethrown on the calling thread once every chunk is done.
//
// parallel::s holds the engine's pool (created at engine start); parallel_s names it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace parallel {

// The cores the process may run on (its affinity; else what the hardware reports).
unsigned usable_cores();
// Ways to split work: min(usable cores, 4), set when the library loads.
extern unsigned cores_cnt;

class scheduler {
 public:
  using task = std::function<void(unsigned thread, int first, int end)>;
  // One entry of a task list: function(i) is called for every i in [next, end).
  struct work_item {
    std::function<void(int)> function;
    int next;
    int end;
  };
  using work_list = std::list<work_item>;

  scheduler();                        // parallel::cores_cnt cores
  explicit scheduler(unsigned cores);  // an explicit core count (1 when 0, at most 4)
  ~scheduler();
  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;

  // Runs task over [begin, end); returns at once when begin >= end.
  void run(int begin, int end, const task& t);
  // Every thread of the pool takes the next unclaimed index of the list, one at a time
  // under one lock, and calls the entry's function with it outside the lock, until the
  // list is exhausted; returns when all calls are done. Entries are claimed in list order
  // and an entry whose next index has reached its end is skipped. With clear_after the
  // list is emptied before returning.
  void run_tasks(work_list& tasks, bool clear_after);

  unsigned cores() const { return core_count_; }
  // Workers created so far (at most cores() - 1).
  unsigned started_workers() const;

 private:
  class mythread;
  void ensure_workers(unsigned n);
  void run_on_thread(unsigned index, int first, int last, const task& t);
  void wait_done(unsigned expected);
  void record_failure(std::exception_ptr e);

  unsigned core_count_;
  unsigned worker_count_;
  std::vector<std::unique_ptr<mythread>> workers_;  // position k - 1 is worker k
  std::atomic<unsigned> done_{0};
  std::mutex run_mutex_;  // one run at a time
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
};

// The engine's pool; empty until the engine starts.
extern std::unique_ptr<scheduler> s;

}  // namespace parallel

extern std::unique_ptr<parallel::scheduler>& parallel_s;
