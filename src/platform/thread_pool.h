// The worker pool behind every parallel loop.
//
// Design points that the rest of the code relies on:
// - Chunk boundaries depend only on the loop length and its grain, never on how many threads
//   run it; every chunk writes only its own output. Results are therefore bit-identical for
//   any thread count.
// - Loops nest freely. A thread that opened a loop claims that loop's chunks itself and then
//   waits only for the chunks others already took, so nesting neither deadlocks nor spawns
//   threads; a one-thread pool runs everything inline.
// - An exception thrown by a chunk is re-thrown on the thread that opened the loop once all
//   chunks are done; when several chunks throw, the one with the lowest index wins.
// - Idle workers spin briefly before they sleep: a tree opens hundreds of short parallel
//   regions, and waking a sleeping thread costs far more than the work of one region. A pool
//   made for one burst of work (a fit) keeps its idle workers awake longer, yielding the CPU,
//   so that the serial steps between regions do not put them to sleep (see IdleWait).
// - The calling thread counts as one of the pool's threads (a pool of n threads starts n - 1
//   workers) and takes part in every loop it opens.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace orvane {

class LineQueue;

// One parallel loop in flight: chunks are claimed through `next` by any thread of the pool.
struct ParallelJob {
  void (*run_chunk)(void* body, std::size_t chunk) = nullptr;
  void* body = nullptr;
  std::size_t n_chunks = 0;
  // How deeply the loop is nested in other loops' chunks (1 for a loop opened outside any).
  std::size_t depth = 1;
  // The chunks may run for long (the halves of a join: whole subtrees, say). Idle workers take
  // them, and so do threads waiting for the other half of a join of their own; a thread that
  // waits for the rest of a loop of short chunks does not, so that it is free to go on as soon as
  // that loop is done instead of finishing someone else's long chunk first.
  bool long_chunks = false;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  // Lowest failed chunk so far: chunks above it are skipped, chunks below still run, so the
  // lowest failing chunk is always the one reported.
  std::atomic<std::size_t> first_failed{SIZE_MAX};
  std::mutex error_mutex;
  std::exception_ptr error;

  void run(std::size_t chunk);
};

namespace detail {
struct InstalledPool;
}  // namespace detail

// How long an idle worker stays awake before it sleeps until the next loop is published.
enum class IdleWait {
  // A long-lived pool that may sit idle between calls (prediction, dataset binning): spin
  // briefly, then sleep.
  kBrief,
  // A pool that lives for one burst of parallel loops separated by short serial steps (a fit):
  // spin briefly, then keep yielding the CPU for a few milliseconds before sleeping. Waking a
  // sleeping thread costs about 100 us on a virtual machine, more than many of the loops it
  // would join; a yielding thread gives its CPU to any other thread that wants it.
  kBurst,
};

class ThreadPool {
 public:
  // A pool of n_threads (at least 1) counting the calling thread. Fails with a runtime Status
  // carrying the system's text when a worker thread cannot be started.
  static Result<std::unique_ptr<ThreadPool>> create(std::size_t n_threads,
                                                    IdleWait idle = IdleWait::kBrief);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t thread_count() const { return n_threads_; }

  // Where the progress and debug lines written on this pool's threads go (none: standard
  // error). Set before the pool's work starts, by the owner of the queue, which outlives it.
  void set_line_queue(LineQueue* queue) { line_queue_ = queue; }
  LineQueue* line_queue() const { return line_queue_; }

  // Runs f on the calling thread with this pool as the target of every parallel loop that f
  // opens (also from nested loops on the workers).
  template <class F>
  decltype(auto) install(F&& f);

  // Runs f as install does, but on a thread started for it, while the calling thread waits and
  // calls poll() after every `interval` of waiting (to look after signals, say). The started thread
  // takes the caller's place in the pool, so f sees the same pool and the same thread count.
  // Returns f's result; an exception of f is re-thrown here. Throws std::system_error when the
  // thread cannot be started.
  template <class F, class Poll>
  auto install_on_own_thread(F&& f, std::chrono::milliseconds interval, Poll&& poll);

  // Runs the job to completion with the calling thread's help; re-throws its first failure.
  void execute(ParallelJob& job);

 private:
  friend struct detail::InstalledPool;
  // Open jobs sit in a fixed table of slots so that workers find them without a lock. A
  // worker announces the job it is about to enter in its hazard slot and then checks that the
  // job is still published; the opener withdraws its job and waits until no hazard names it,
  // so a job never goes out of scope under a worker's feet.
  static constexpr std::size_t kJobSlots = 128;

  ThreadPool(std::size_t n_threads, IdleWait idle);
  void worker_loop(std::size_t worker);
  // Works on one open job of at least min_depth that still has unclaimed chunks (of short
  // chunks only, with short_only); false when none has.
  bool work_on_open_job(std::size_t worker, std::size_t min_depth, bool short_only);
  // Claims and runs chunks until none is left; whether it ran any.
  static bool work_on(ParallelJob& job);

  // A hazard slot on a cache line of its own: workers write theirs often, and slots sharing a
  // line would make every such write stall the others.
  struct alignas(64) Hazard {
    std::atomic<ParallelJob*> job{nullptr};
  };

  const std::size_t n_threads_;
  const IdleWait idle_;
  LineQueue* line_queue_ = nullptr;
  // Seat 0 of the hazard table belongs to no worker: the first thread that installs the pool
  // takes it for the time of the install, so that it too can help other loops while it waits
  // for its own (such as the other half of a join it opened). Threads that install the pool at
  // the same time as it only wait.
  std::atomic<bool> caller_seat_taken_{false};
  std::vector<std::thread> workers_;
  std::unique_ptr<std::atomic<ParallelJob*>[]> slots_;
  std::unique_ptr<Hazard[]> hazards_;  // one per worker
  std::atomic<std::size_t> n_open_jobs_{0};
  // Counts the jobs ever published (modulo 2^32): an idle thread that found no chunk to claim
  // waits for it to change instead of scanning the slots again and again, and a sleeping worker
  // sleeps on it (a futex word), so that a publisher wakes exactly the sleepers it wants with one
  // call and no lock that the woken would then queue for.
  std::atomic<uint32_t> n_published_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stopping_{false};
};

// The pool that parallel loops on this thread go to: the installed pool, the pool this thread
// works for, or else the process-wide pool.
ThreadPool& current_pool();
std::size_t current_thread_count();

// The process-wide pool for prediction and dataset binning: created on first use with one
// thread per available processor, and created anew in a child process after fork().
ThreadPool& process_pool();

// CPUs this process may run on, bounded by a cgroup CPU quota when one is set; 1 if unknown.
std::size_t available_processors();

// The machine's physical memory in bytes (0 when the system does not say).
uint64_t physical_memory_bytes();

// The memory a new allocation of this process can still be given without the system killing
// it: the kernel's estimate of the memory available (MemAvailable), bounded by the room left
// under a cgroup memory limit, and by physical memory; physical memory when the system says
// nothing else (0 when it does not say that either). An overcommitting system grants a larger
// allocation and kills the process only when its pages are touched.
uint64_t available_memory_bytes();

namespace detail {
struct InstalledPool {
  explicit InstalledPool(ThreadPool* pool);
  ~InstalledPool();
  InstalledPool(const InstalledPool&) = delete;
  InstalledPool& operator=(const InstalledPool&) = delete;
  ThreadPool* pool;
  ThreadPool* previous;
  const ThreadPool* previous_worker_pool;
  std::size_t previous_worker_index;
  bool seated = false;
};
}  // namespace detail

template <class F>
decltype(auto) ThreadPool::install(F&& f) {
  detail::InstalledPool scope(this);
  return std::forward<F>(f)();
}

template <class F, class Poll>
auto ThreadPool::install_on_own_thread(F&& f, std::chrono::milliseconds interval, Poll&& poll) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread runner([&] {
    try {
      result.emplace(install(f));
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_one();
  });
  // The runner must be joined whatever poll does: a poll that throws is not asked again, and
  // its exception comes after f's.
  std::exception_ptr poll_error;
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, interval, [&] { return done; })) {
      if (poll_error) continue;
      lock.unlock();
      try {
        poll();
      } catch (...) {
        poll_error = std::current_exception();
      }
      lock.lock();
    }
  }
  runner.join();
  if (error) std::rethrow_exception(error);
  if (poll_error) std::rethrow_exception(poll_error);
  return std::move(*result);
}

namespace detail {

// parallel_for_chunks, with the job's chunks marked long (see ParallelJob::long_chunks) or not.
template <class Body>
void run_parallel_chunks(std::size_t n, std::size_t grain, bool long_chunks, Body&& body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t n_chunks = (n - 1) / grain + 1;
  auto run_range = [&](std::size_t chunk) {
    std::size_t begin = chunk * grain;
    body(begin, std::min(begin + grain, n));
  };
  // A single chunk runs here without looking up the pool: finding the process-wide pool takes
  // a lock and a system call, which a loop over a handful of items need not pay.
  if (n_chunks == 1) {
    run_range(0);
    return;
  }
  ThreadPool& pool = current_pool();
  if (pool.thread_count() == 1) {
    for (std::size_t c = 0; c < n_chunks; ++c) run_range(c);
    return;
  }
  ParallelJob job;
  job.run_chunk = [](void* ctx, std::size_t chunk) {
    (*static_cast<decltype(run_range)*>(ctx))(chunk);
  };
  job.body = &run_range;
  job.n_chunks = n_chunks;
  job.long_chunks = long_chunks;
  pool.execute(job);
}

}  // namespace detail

// Calls body(begin, end) for the chunks [k * grain, min((k + 1) * grain, n)) of [0, n), in
// parallel on the current pool. grain 0 counts as 1.
template <class Body>
void parallel_for_chunks(std::size_t n, std::size_t grain, Body&& body) {
  detail::run_parallel_chunks(n, grain, false, body);
}

// Calls body(i) for every i in [0, n), `grain` consecutive indices per task.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  parallel_for_chunks(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// Ordered map-collect: out[i] = f(i).
template <class F>
auto parallel_map(std::size_t n, std::size_t grain, F&& f) {
  using T = std::decay_t<decltype(f(std::size_t{0}))>;
  std::vector<T> out(n);
  parallel_for(n, grain, [&](std::size_t i) { out[i] = f(i); });
  return out;
}

// One partial result per chunk, in chunk order: chunk_fn(begin, end) -> T.
template <class ChunkFn>
auto parallel_chunk_partials(std::size_t n, std::size_t grain, ChunkFn&& chunk_fn) {
  using T = std::decay_t<decltype(chunk_fn(std::size_t{0}, std::size_t{0}))>;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t n_chunks = n == 0 ? 0 : (n - 1) / grain + 1;
  std::vector<T> partials(n_chunks);
  parallel_for_chunks(n, grain, [&](std::size_t begin, std::size_t end) {
    partials[begin / grain] = chunk_fn(begin, end);
  });
  return partials;
}

// Chunked reduction with a fixed combination order: init, then each chunk's partial folded in
// chunk order. The result depends on n and grain only.
template <class T, class ChunkFn, class Combine>
T parallel_reduce(std::size_t n, std::size_t grain, T init, ChunkFn&& chunk_fn, Combine&& combine) {
  auto partials = parallel_chunk_partials(n, grain, std::forward<ChunkFn>(chunk_fn));
  T acc = std::move(init);
  for (auto& p : partials) acc = combine(std::move(acc), std::move(p));
  return acc;
}

// Runs a and b, possibly at the same time; an exception of a wins over one of b.
template <class A, class B>
void parallel_join(A&& a, B&& b) {
  detail::run_parallel_chunks(2, 1, true, [&](std::size_t i, std::size_t) {
    if (i == 0) {
      a();
    } else {
      b();
    }
  });
}

// One region of makers and takers: make(c) forms chunk c for every c < n_chunks (false when it
// cannot), and take(t, chunk_ready), for every t < n_takers, runs beside them; a taker calls
// chunk_ready(c) before it reads chunk c, which waits until the chunk is formed and returns false
// when it never will be (the taker then stops). A taker reading the chunks in order thus starts
// on the first while later ones are still being formed. Chunk tasks come first in the region, so
// every chunk is taken before any thread waits for one. Returns whether every chunk was formed;
// an exception of make reaches the caller once the takers waiting on its chunk have stopped.
template <class Make, class Take>
bool parallel_make_then_take(std::size_t n_chunks, std::size_t n_takers, Make&& make, Take&& take) {
  enum : uint8_t { kPending, kFormed, kAbandoned };
  std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[n_chunks]);
  for (std::size_t c = 0; c < n_chunks; ++c) state[c].store(kPending, std::memory_order_relaxed);
  std::atomic<bool> abandoned{false};
  const auto chunk_ready = [&](std::size_t c) {
    uint8_t chunk_state;
    while ((chunk_state = state[c].load(std::memory_order_acquire)) == kPending) {
      std::this_thread::yield();
    }
    return chunk_state == kFormed;
  };
  parallel_for(n_chunks + n_takers, 1, [&](std::size_t task) {
    if (task >= n_chunks) {
      take(task - n_chunks, chunk_ready);
      return;
    }
    bool formed = false;
    try {
      formed = make(task);
    } catch (...) {
      // The takers wait for every chunk: they must learn that this one never comes.
      abandoned.store(true, std::memory_order_relaxed);
      state[task].store(kAbandoned, std::memory_order_release);
      throw;
    }
    if (!formed) abandoned.store(true, std::memory_order_relaxed);
    state[task].store(formed ? kFormed : kAbandoned, std::memory_order_release);
  });
  return !abandoned.load(std::memory_order_relaxed);
}

}  // namespace orvane
