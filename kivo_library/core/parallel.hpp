// Parallel parsing: how many threads a job may use, one fan-out over them,
// line-aligned splitting of a text body, and huge pages for big arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace kivo::parallel {

// Threads this process may run at once: the CPUs of its affinity mask, within
// its cgroup's CPU quota, capped by the environment variable KIVO_THREADS.
std::size_t availableThreads();

// Workers for a job of `bytes`, each worth at least `bytesPerWorker`: small
// jobs stay on the calling thread (1).
std::size_t workersFor(std::size_t bytes, std::size_t bytesPerWorker, std::size_t mostWorkers = 16);

// Runs work(0) .. work(count - 1) on the calling thread and on up to
// availableThreads() - 1 helper threads, which stay parked between calls
// (starting threads for every call costs more than a small job). Items are
// taken one at a time as threads come free, so a helper the system runs late
// only takes what is left; the call returns once every item is done. After
// all have finished, rethrows the exception of the first work that threw, in
// index order. Work may call runAll itself. `mostThreads` caps the threads
// (the caller's included) when there are more items than threads worth using.
void runIndexed(std::size_t count, std::size_t mostThreads, void (*run)(void* context, std::size_t index),
                void* context);

template <typename Work>
void runAll(std::size_t count, Work&& work, std::size_t mostThreads = SIZE_MAX) {
  if (count == 0) return;
  std::vector<std::exception_ptr> errors(count);
  auto guarded = [&](std::size_t k) {
    try {
      work(k);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  runIndexed(
      count, mostThreads, [](void* context, std::size_t k) { (*static_cast<decltype(guarded)*>(context))(k); },
      &guarded);
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

// Writers: formats records 0 .. count - 1 as text in blocks of `perBlock`
// records, as many blocks at once as there are threads, and hands each
// block's text to write(text) in record order. format(first, end, text)
// appends the text of records [first, end) to text; it runs on several
// threads at once, write only on the calling thread.
template <typename Format, typename Write>
void formatInOrder(std::size_t count, std::size_t perBlock, Format&& format, Write&& write) {
  perBlock = std::max<std::size_t>(perBlock, 1);
  const std::size_t blocks = (count + perBlock - 1) / perBlock;
  const std::size_t workers = blocks < 2 ? 1 : std::min(blocks, availableThreads());
  std::vector<std::string> texts(workers);
  for (std::size_t round = 0; round < blocks; round += workers) {
    const std::size_t inRound = std::min(workers, blocks - round);
    runAll(inRound, [&](std::size_t k) {
      const std::size_t first = (round + k) * perBlock;
      texts[k].clear();
      format(first, std::min(count, first + perBlock), texts[k]);
    });
    for (std::size_t k = 0; k < inRound; ++k) write(texts[k]);
  }
}

// Splits [begin, end) into `count` stretches of about equal size that start
// at line starts: returns count + 1 boundaries, the first `begin`, the last
// `end` (stretches may be empty when lines are long).
std::vector<const char*> lineAlignedSplit(const char* begin, const char* end, std::size_t count);

// Asks for huge pages over the whole 2 MiB pages of a fresh array before it is
// filled: faulting fresh memory in 4 KiB pages costs more than parsing into it.
void adviseHugePages(const void* data, std::size_t bytes);

// Writes one byte of every page of a fresh buffer about to be filled
// completely, on several threads for a large one, so that the kernel clears
// its pages in parallel rather than as the filler first touches each.
void faultInPages(void* data, std::size_t bytes);

} // namespace kivo::parallel
