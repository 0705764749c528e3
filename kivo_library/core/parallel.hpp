// Parallel parsing: how many threads a job may use, one fan-out over them,
// line-aligned splitting of a text body, and huge pages for big arrays.
#pragma once

#include <cstddef>
#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace kivo::parallel {

// Threads this process may run at once: the CPUs of its affinity mask, within
// its cgroup's CPU quota, capped by the environment variable KIVO_THREADS.
std::size_t availableThreads();

// Workers for a job of `bytes`, each worth at least `bytesPerWorker`: small
// jobs stay on the calling thread (1).
std::size_t workersFor(std::size_t bytes, std::size_t bytesPerWorker, std::size_t mostWorkers = 16);

// Runs work(0) .. work(count - 1), work(0) on the calling thread and the rest
// on threads of their own where they can be had (else here, one after the
// other). After all have finished, rethrows the exception of the first work
// that threw, in index order.
template <typename Work>
void runAll(std::size_t count, Work&& work) {
  if (count == 0) return;
  std::vector<std::exception_ptr> errors(count);
  auto guarded = [&](std::size_t k) {
    try {
      work(k);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(count - 1);
    for (std::size_t k = 1; k < count; ++k) threads.emplace_back([&guarded, k] { guarded(k); });
  } catch (...) { // fewer threads: the rest runs here
  }
  for (std::size_t k = threads.size() + 1; k < count; ++k) guarded(k);
  guarded(0);
  for (std::thread& thread : threads) thread.join();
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

} // namespace kivo::parallel
