#include "platform/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/cpu_relax.h"

namespace orvane {
namespace {

// How long an idle worker keeps polling for work before it goes to sleep. Long enough to catch
// the next parallel region of a tree without a wake-up (waking a sleeper costs tens of
// microseconds), short enough that spinners do not take much CPU time from the threads that work
// on a busy machine. Measured on 44,000 x 12 and 1,000,000 x 28 fits at 1 to 8 CPUs: 30 us lost
// up to a third on the small set at 8 CPUs, 1 ms lost on the busy machine. With the yield window
// below, 50 us did best on the 44,000 x 12 and 255,000 x 7 fits on a machine loaded three times
// over (0.34 to 0.48 s and 2.0 s against 0.60 and 2.2 to 2.6 s at 200 us and 2 ms), and took a
// fifth less CPU time: spinning workers there take CPU time from the working ones.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
// How long after that a worker of a burst pool yields before it sleeps: the serial steps of a
// fit between parallel regions (a round's bookkeeping, a split search on a large node) take
// from tens of microseconds to a few milliseconds. On a busy 8-CPU machine the 44,000 x 12 fit
// on 8 CPUs took 0.27 to 0.33 s with it and 0.39 to 0.61 s without; a window of 300 us kept
// that (0.34 to 0.48 s against 0.79 to 0.92 s without) while 2 ms took more.
constexpr auto kBurstYield = std::chrono::microseconds(300);

thread_local ThreadPool* tls_pool = nullptr;
// The pool this thread is a worker of, and its index there (the threads a pool started itself).
thread_local const ThreadPool* tls_worker_pool = nullptr;
thread_local std::size_t tls_worker_index = 0;
// Nesting depth of the chunk this thread is running (0 outside any).
thread_local std::size_t tls_depth = 0;

// The process-wide pool and the process it belongs to. After fork() the child finds a pool
// whose threads do not exist there: it abandons it (never touching its locks) and builds anew.
std::mutex g_process_pool_mutex;
ThreadPool* g_process_pool = nullptr;
pid_t g_process_pool_pid = 0;

// A sleeping worker waits on the pool's publication count: the call returns at once when the
// count is no longer `seen`, and may return early.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

void sleep_while(std::atomic<uint32_t>& word, uint32_t seen) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
          0);
#else
  word.wait(seen, std::memory_order_seq_cst);
#endif
}

// Wakes up to `count` threads sleeping on the word.
void wake_sleepers(std::atomic<uint32_t>& word, int count) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
#else
  (void)count;
  word.notify_all();
#endif
}

}  // namespace

void ParallelJob::run(std::size_t chunk) {
  const std::size_t outer_depth = tls_depth;
  tls_depth = depth;
  if (chunk < first_failed.load(std::memory_order_relaxed)) {
    try {
      run_chunk(body, chunk);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (chunk < first_failed.load(std::memory_order_relaxed)) {
        first_failed.store(chunk, std::memory_order_relaxed);
        error = std::current_exception();
      }
    }
  }
  tls_depth = outer_depth;
  done.fetch_add(1, std::memory_order_acq_rel);
}

ThreadPool::ThreadPool(std::size_t n_threads, IdleWait idle)
    : n_threads_(n_threads),
      idle_(idle),
      slots_(new std::atomic<ParallelJob*>[kJobSlots]),
      hazards_(new Hazard[n_threads]) {
  for (std::size_t i = 0; i < kJobSlots; ++i) slots_[i].store(nullptr);
}

Result<std::unique_ptr<ThreadPool>> ThreadPool::create(std::size_t n_threads, IdleWait idle) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool(std::max<std::size_t>(n_threads, 1), idle));
  try {
    pool->workers_.reserve(pool->n_threads_ - 1);
    for (std::size_t i = 1; i < pool->n_threads_; ++i) {
      pool->workers_.emplace_back([p = pool.get(), i] { p->worker_loop(i); });
    }
  } catch (const std::system_error& e) {
    return Status::runtime_error(e.what());  // the destructor joins the workers started so far
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  stopping_.store(true);
  // The count moves, so that a worker between its last look at stopping_ and its sleep does not
  // sleep; every sleeper is woken.
  n_published_.fetch_add(1, std::memory_order_seq_cst);
  wake_sleepers(n_published_, INT_MAX);
  for (auto& t : workers_) t.join();
}

bool ThreadPool::work_on(ParallelJob& job) {
  bool ran = false;
  for (;;) {
    std::size_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= job.n_chunks) return ran;
    job.run(chunk);
    ran = true;
  }
}

bool ThreadPool::work_on_open_job(std::size_t worker, std::size_t min_depth, bool short_only) {
  // A worker that helps while it waits for its own loop may already be inside a chunk of
  // another job; that job's hazard is put back afterwards, since the worker will touch the job
  // again once its chunk returns.
  std::atomic<ParallelJob*>& hazard = hazards_[worker].job;
  ParallelJob* const outer = hazard.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kJobSlots; ++i) {
    ParallelJob* job = slots_[i].load(std::memory_order_acquire);
    if (job == nullptr || job == outer) continue;
    hazard.store(job, std::memory_order_seq_cst);
    // Re-read after announcing the hazard: if the job is still published, its opener has not
    // started waiting yet and will see our hazard, so the job (on the opener's stack) stays
    // alive. Nothing of it may be read before this point, not even its depth or kind.
    const bool ran = slots_[i].load(std::memory_order_seq_cst) == job && job->depth >= min_depth &&
                     !(short_only && job->long_chunks) && work_on(*job);
    hazard.store(outer, std::memory_order_release);
    if (ran) return true;
  }
  return false;
}

void ThreadPool::worker_loop(std::size_t worker) {
  tls_pool = this;
  tls_worker_pool = this;
  tls_worker_index = worker;
  using Clock = std::chrono::steady_clock;
  for (;;) {
    // Read before the scan, so that a job published during it is not missed below.
    const uint32_t seen = n_published_.load(std::memory_order_seq_cst);
    if (n_open_jobs_.load(std::memory_order_acquire) > 0 && work_on_open_job(worker, 0, false))
      continue;
    // Nothing to claim: poll for a while, then sleep until another job is published.
    const auto spin_end = Clock::now() + kWorkerSpin;
    bool found = false;
    for (unsigned i = 1;; ++i) {
      if (n_published_.load(std::memory_order_acquire) != seen) {
        found = true;
        break;
      }
      cpu_relax();
      if ((i & 63) == 0 && Clock::now() > spin_end) break;
    }
    if (!found && idle_ == IdleWait::kBurst) {
      const auto yield_end = spin_end + kBurstYield;
      // A pool being destroyed publishes nothing more: its workers must not wait out the window.
      while (!(found = n_published_.load(std::memory_order_acquire) != seen) &&
             !stopping_.load(std::memory_order_acquire) && Clock::now() < yield_end) {
        std::this_thread::yield();
      }
    }
    if (found) continue;
    // Counted as a sleeper before the last look at the count: a publisher that moves the count
    // after that look then sees the sleeper and wakes it, and one that moved it before makes
    // the sleep return at once. A spurious return only goes round the loop again.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (!stopping_.load(std::memory_order_seq_cst)) sleep_while(n_published_, seen);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    if (stopping_.load()) return;
  }
}

void ThreadPool::execute(ParallelJob& job) {
  job.depth = tls_depth + 1;
  std::size_t slot = kJobSlots;
  for (std::size_t i = 0; i < kJobSlots; ++i) {
    ParallelJob* expected = nullptr;
    if (slots_[i].load(std::memory_order_relaxed) == nullptr &&
        slots_[i].compare_exchange_strong(expected, &job, std::memory_order_seq_cst)) {
      slot = i;
      break;
    }
  }
  if (slot != kJobSlots) {
    n_open_jobs_.fetch_add(1, std::memory_order_seq_cst);
    n_published_.fetch_add(1, std::memory_order_seq_cst);
    const int sleepers = sleepers_.load(std::memory_order_seq_cst);
    if (sleepers > 0) {
      // Only as many sleepers as the job has chunks beyond the opener's own are woken: the
      // others would find nothing to claim and take CPU time from the threads that work.
      const std::size_t wanted =
          std::min<std::size_t>(static_cast<std::size_t>(sleepers), job.n_chunks - 1);
      wake_sleepers(n_published_, static_cast<int>(wanted));
    }
  }
  // The opener works on its own job (alone, when every slot was taken); once every chunk is
  // claimed it withdraws the job and waits for the chunks still running elsewhere.
  work_on(job);
  if (slot != kJobSlots) {
    slots_[slot].store(nullptr, std::memory_order_seq_cst);
    n_open_jobs_.fetch_sub(1, std::memory_order_seq_cst);
  }
  auto busy = [&] {
    if (job.done.load(std::memory_order_acquire) < job.n_chunks) return true;
    for (std::size_t w = 0; w < n_threads_; ++w) {
      if (hazards_[w].job.load(std::memory_order_seq_cst) == &job) return true;
    }
    return false;
  };
  // A worker of this pool that waits for the chunks still running elsewhere works on other open
  // loops meanwhile, so that loops nested in parallel work never leave a thread idle while
  // there is work. It takes only loops nested at least as deeply as its own, and while its own
  // chunks are short, no join's halves: a shallower loop's chunk or a join's (say, a whole
  // subtree) could keep it away long after its own loop has finished, and the work waiting on
  // that loop with it. A thread waiting for the other half of its own join waits long anyway,
  // and may take another join's half.
  const bool can_help = tls_worker_pool == this;
  uint32_t seen = can_help ? n_published_.load(std::memory_order_seq_cst) - 1 : 0;
  for (unsigned spins = 0; busy(); ++spins) {
    if (can_help && n_published_.load(std::memory_order_seq_cst) != seen) {
      seen = n_published_.load(std::memory_order_seq_cst);
      if (work_on_open_job(tls_worker_index, job.depth, !job.long_chunks)) {
        seen -= 1;  // look again at once: the slots may hold more
        spins = 0;
        continue;
      }
    }
    if (spins < 4096) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
  if (job.error) std::rethrow_exception(job.error);
}

detail::InstalledPool::InstalledPool(ThreadPool* pool)
    : pool(pool),
      previous(tls_pool),
      previous_worker_pool(tls_worker_pool),
      previous_worker_index(tls_worker_index) {
  tls_pool = pool;
  if (tls_worker_pool != pool && !pool->caller_seat_taken_.exchange(true)) {
    seated = true;
    tls_worker_pool = pool;
    tls_worker_index = 0;
  }
}

detail::InstalledPool::~InstalledPool() {
  if (seated) pool->caller_seat_taken_.store(false);
  tls_worker_pool = previous_worker_pool;
  tls_worker_index = previous_worker_index;
  tls_pool = previous;
}

ThreadPool& current_pool() { return tls_pool != nullptr ? *tls_pool : process_pool(); }

std::size_t current_thread_count() { return current_pool().thread_count(); }

ThreadPool& process_pool() {
  static std::once_flag at_fork_once;
  std::call_once(at_fork_once, [] {
    pthread_atfork(nullptr, nullptr, [] {
      // In the child: the parent's pool threads are gone and its locks may be held forever.
      // Leak the old pool and the old lock; a fresh pool is built on first use.
      new (&g_process_pool_mutex) std::mutex();
      g_process_pool = nullptr;
    });
  });
  std::lock_guard<std::mutex> lock(g_process_pool_mutex);
  if (g_process_pool == nullptr || g_process_pool_pid != getpid()) {
    auto created = ThreadPool::create(available_processors());
    if (!created.is_ok()) {
      // Without extra threads the process can still predict: run everything inline.
      created = ThreadPool::create(1);
    }
    g_process_pool = std::move(created).value().release();
    g_process_pool_pid = getpid();
  }
  return *g_process_pool;
}

namespace {

// CPU limit of a cgroup v2 ("quota period" or "max period") or v1 (quota and period files);
// 0 when no limit is set or the files cannot be read.
std::size_t cgroup_cpu_limit() {
  auto limit_from = [](double quota, double period) -> std::size_t {
    if (!(quota > 0) || !(period > 0)) return 0;
    return static_cast<std::size_t>(std::max(1.0, std::ceil(quota / period)));
  };
  {
    std::ifstream f("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0;
    if (f >> quota >> period) {
      if (quota == "max") return 0;
      try {
        return limit_from(std::stod(quota), period);
      } catch (...) {
        return 0;
      }
    }
  }
  std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double quota = 0, period = 0;
  if (q >> quota && p >> period) return limit_from(quota, period);
  return 0;
}

}  // namespace

uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  const auto total = static_cast<unsigned __int128>(pages) * static_cast<unsigned long>(page_size);
  return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

namespace {

// The first number of `path` (0 when it cannot be read or holds none, as "max" does).
uint64_t first_number_in(const char* path) {
  std::ifstream in(path);
  uint64_t value = 0;
  return (in >> value) ? value : 0;
}

// "MemAvailable:   123456 kB" of /proc/meminfo, in bytes (0 when absent).
uint64_t meminfo_available_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
  }
  return 0;
}

}  // namespace

uint64_t available_memory_bytes() {
  uint64_t room = physical_memory_bytes();
  const auto bound = [&room](uint64_t limit) {
    if (limit != 0 && (room == 0 || limit < room)) room = limit;
  };
  bound(meminfo_available_bytes());
  const uint64_t cgroup_max = first_number_in("/sys/fs/cgroup/memory.max");
  if (cgroup_max != 0) {
    const uint64_t used = first_number_in("/sys/fs/cgroup/memory.current");
    bound(cgroup_max > used ? cgroup_max - used : 1);
  }
  return room;
}

std::size_t available_processors() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  if (std::size_t quota = cgroup_cpu_limit(); quota != 0) n = std::min(n, quota);
  return std::max<std::size_t>(n, 1);
}

}  // namespace orvane
