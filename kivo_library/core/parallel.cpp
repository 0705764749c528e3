#include "parallel.hpp"

#include "error.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace kivo::parallel {

namespace {

constexpr std::size_t noLimit = SIZE_MAX;

// CPUs a quota of `quota` microseconds per `period` keeps busy, rounded up.
std::size_t cpusOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return noLimit;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

// The CPU quota of the cgroup at `directory` (version 2 "cpu.max", or
// version 1 "cpu.cfs_quota_us" and "cpu.cfs_period_us"); noLimit when none.
std::size_t quotaAt(const std::string& directory) {
  std::ifstream max(directory + "/cpu.max");
  std::string quota;
  long long period = 0;
  if (max >> quota >> period) return quota == "max" ? noLimit : cpusOfQuota(std::atoll(quota.c_str()), period);
  std::ifstream quotaFile(directory + "/cpu.cfs_quota_us"), periodFile(directory + "/cpu.cfs_period_us");
  long long microseconds = 0;
  if (quotaFile >> microseconds && periodFile >> period) return cpusOfQuota(microseconds, period);
  return noLimit;
}

// The smallest quota on the way from the process's cgroups up to the root:
// a parent's limit binds its children too.
std::size_t cgroupCpuLimit() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::size_t limit = noLimit;
  std::string line;
  while (std::getline(cgroups, line)) {
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    std::string root;
    if (controllers.empty()) {
      root = "/sys/fs/cgroup";
    } else {
      bool hasCpu = false;
      for (std::size_t at = 0; at <= controllers.size();) {
        std::size_t comma = controllers.find(',', at);
        if (comma == std::string::npos) comma = controllers.size();
        hasCpu = hasCpu || controllers.compare(at, comma - at, "cpu") == 0;
        at = comma + 1;
      }
      if (!hasCpu) continue;
      root = "/sys/fs/cgroup/" + controllers;
    }
    for (;;) {
      limit = std::min(limit, quotaAt(root + path));
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.find_last_of('/');
      path.resize(slash == std::string::npos ? 0 : slash);
    }
  }
  return limit;
}

std::size_t affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// KIVO_THREADS=n caps every job at n threads; anything but a positive number is ignored.
std::size_t environmentCap() {
  const char* text = std::getenv("KIVO_THREADS");
  if (!text || !*text) return noLimit;
  char* end = nullptr;
  const long long cap = std::strtoll(text, &end, 10);
  return *end == '\0' && cap > 0 ? static_cast<std::size_t>(cap) : noLimit;
}

} // namespace

std::size_t availableThreads() {
  // Quotas change only when an administrator moves the process; read them once.
  static const std::size_t quota = cgroupCpuLimit();
  return std::max<std::size_t>(1, std::min({affinityCpus(), quota, environmentCap()}));
}

std::size_t workersFor(std::size_t bytes, std::size_t bytesPerWorker, std::size_t mostWorkers) {
  const std::size_t wanted = bytesPerWorker ? bytes / bytesPerWorker : 1;
  if (wanted < 2 || mostWorkers < 2) return 1;
  return std::clamp<std::size_t>(std::min(wanted, availableThreads()), 1, mostWorkers);
}

// ---- helper threads ----

namespace {

// One call of runIndexed: its items are taken by index, one at a time.
struct Job {
  Job(std::size_t count, std::size_t invited, void (*run)(void*, std::size_t), void* context)
      : count(count), invited(invited), run(run), context(context), status(currentStatusChannel()) {}
  const std::size_t count;
  const std::size_t invited; // helpers it may have at once
  void (*const run)(void*, std::size_t);
  void* const context;
  StatusChannel* const status; // the caller's, which its helpers report into
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0; // items done; under Pool::mutex_
  std::size_t users = 0;    // helpers inside the job; under Pool::mutex_
  std::condition_variable done;

  // Runs items until none is left; returns how many it ran.
  std::size_t takeItems() {
    std::size_t ran = 0;
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count; ++ran) run(context, k);
    return ran;
  }
};

// Parked helper threads shared by every job of the process; made on demand,
// never destroyed (they may still be parked when the process exits).
class Pool {
public:
  static Pool& instance() {
    static Pool* pool = new Pool;
    // A child of fork() has none of its parent's threads: it starts a pool of its own.
    if (pool->owner_ != ::getpid()) pool = new Pool;
    return *pool;
  }

  void run(std::size_t count, std::size_t mostThreads, void (*work)(void*, std::size_t), void* context) {
    const std::size_t helpers = std::min({count, mostThreads, availableThreads()}) - 1;
    Job job(count, helpers, work, context);
    if (helpers > 0) {
      std::lock_guard lock(mutex_);
      startHelpers(helpers);
      jobs_.push_back(&job);
      // As many parked helpers as the job may have; waking all would cost more than it brings.
      for (std::size_t k = 0; k < helpers; ++k) wake_.notify_one();
    }
    const std::size_t ran = job.takeItems();
    std::unique_lock lock(mutex_);
    job.finished += ran;
    // Helpers still inside the job are running its last items.
    job.done.wait(lock, [&] { return job.finished == count && job.users == 0; });
    if (helpers > 0) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  }

private:
  Pool() : owner_(::getpid()) {}

  // Under mutex_.
  void startHelpers(std::size_t wanted) {
    constexpr std::size_t mostHelpers = 63;
    wanted = std::min(wanted, mostHelpers);
    // Helpers take no asynchronous signals: those stay with the threads that expect them.
    sigset_t all, previous;
    sigfillset(&all);
    for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&all, fault);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      for (; helpers_ < wanted; ++helpers_) std::thread([this] { serve(); }).detach();
    } catch (...) { // fewer helpers: the callers run more items themselves
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // A helper: joins any job with items left, until the process ends.
  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Job* job = nullptr;
      wake_.wait(lock, [&] {
        for (Job* candidate : jobs_)
          if (candidate->users < candidate->invited &&
              candidate->next.load(std::memory_order_relaxed) < candidate->count)
            return (job = candidate) != nullptr;
        return false;
      });
      ++job->users;
      lock.unlock();
      std::size_t ran;
      {
        const AdoptStatusChannel reporting(job->status);
        ran = job->takeItems();
      }
      lock.lock();
      job->finished += ran;
      if (--job->users == 0 && job->finished == job->count) job->done.notify_one();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job*> jobs_; // jobs with helpers invited
  std::size_t helpers_ = 0;
};

} // namespace

void runIndexed(std::size_t count, std::size_t mostThreads, void (*run)(void* context, std::size_t index),
                void* context) {
  if (count == 1 || mostThreads <= 1) {
    for (std::size_t k = 0; k < count; ++k) run(context, k);
  } else if (count > 1) {
    Pool::instance().run(count, mostThreads, run, context);
  }
}

std::vector<const char*> lineAlignedSplit(const char* begin, const char* end, std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  const std::size_t bytes = static_cast<std::size_t>(end - begin);
  std::vector<const char*> starts(count + 1, end);
  starts[0] = begin;
  for (std::size_t k = 1; k < count; ++k) {
    const char* from = std::max(starts[k - 1], begin + k * (bytes / count));
    const void* newline = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
    starts[k] = newline ? static_cast<const char*>(newline) + 1 : end;
  }
  return starts;
}

void adviseHugePages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
  if (bytes < 2 * hugePage) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + hugePage - 1) & ~(hugePage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(hugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

void faultInPages(void* data, std::size_t bytes) {
  // Below a few huge pages the clearing costs less than waking helpers.
  constexpr std::size_t perWorker = std::size_t{4} << 20;
  const std::size_t workers = workersFor(bytes, perWorker, 8);
  if (workers < 2) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* bytesOf = static_cast<volatile unsigned char*>(data);
  runAll(workers, [&](std::size_t k) {
    const std::size_t begin = (bytes * k / workers + page - 1) / page * page;
    const std::size_t end = k + 1 == workers ? bytes : (bytes * (k + 1) / workers + page - 1) / page * page;
    for (std::size_t at = begin; at < end; at += page) bytesOf[at] = 0;
  });
}

} // namespace kivo::parallel
