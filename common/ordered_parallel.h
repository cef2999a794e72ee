// Work spread over threads whose results are still taken one at a time in input
// order, so a caller that folds them (triage's grouping, a store's rows) gets
// exactly what a single loop would give it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vx {

// Threads for work that wants every core: requested when above 0, else one per
// core (at least one).
inline size_t WorkerThreads(size_t requested) {
  if (requested) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores ? cores : 1;
}

// Calls work(i, worker) for each i below count on `threads` threads, the calling
// thread one of them (worker is the thread's number, below threads, for state a
// thread keeps between its items, such as a scratch buffer), and hands each
// result to take(i, std::move(result)) on the calling thread in order of i. At
// most `window` results (at least one per thread) are under way or waiting at
// once, so memory stays bounded however many items there are. An exception from
// work is thrown again from here when i's turn comes, after every earlier
// result was taken, as a single loop would throw it; one from take likewise
// ends the run. Either way the threads are stopped and joined first. With one
// thread, everything runs on the calling thread.
template <typename Result, typename Work, typename Take>
void OrderedParallelMap(size_t count, size_t threads, size_t window, const Work& work, const Take& take) {
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) take(i, work(i, size_t{0}));
    return;
  }
  if (threads > count) threads = count;
  if (window < threads) window = threads;
  struct Slot {
    std::optional<Result> result;
    std::exception_ptr error;
    bool done = false;
  };
  std::vector<Slot> ring(window);  // item i waits in ring[i % window]
  std::mutex mutex;
  std::condition_variable finished, room;
  size_t next = 0;   // the next item a thread claims
  size_t taken = 0;  // items handed to take so far
  bool stop = false;
  const auto claimable = [&] { return next < count && next < taken + window; };
  const auto run = [&](size_t i, size_t number) {
    Slot slot;
    try {
      slot.result.emplace(work(i, number));
    } catch (...) {
      slot.error = std::current_exception();
    }
    slot.done = true;
    std::lock_guard<std::mutex> lock(mutex);
    ring[i % window] = std::move(slot);
  };
  const auto worker = [&](size_t number) {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mutex);
        room.wait(lock, [&] { return stop || next >= count || claimable(); });
        if (stop || next >= count) return;
        i = next++;
      }
      run(i, number);
      finished.notify_one();
    }
  };
  std::vector<std::thread> pool;
  const auto stop_all = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    room.notify_all();
    for (std::thread& t : pool) t.join();
  };
  try {
    for (size_t t = 0; t + 1 < threads; ++t) pool.emplace_back(worker, t);
    while (taken < count) {
      // The caller works too while the next result in order is not in yet:
      // a thread of its own would only wait there.
      Slot slot;
      size_t mine = count;
      {
        std::unique_lock<std::mutex> lock(mutex);
        Slot& waiting = ring[taken % window];
        finished.wait(lock, [&] { return waiting.done || claimable(); });
        if (waiting.done) {
          slot = std::move(waiting);
          waiting = Slot();
        } else {
          mine = next++;
        }
      }
      if (mine < count) {
        run(mine, threads - 1);
        continue;
      }
      if (slot.error) std::rethrow_exception(slot.error);
      take(taken, std::move(*slot.result));
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++taken;
      }
      room.notify_all();
    }
  } catch (...) {
    stop_all();
    throw;
  }
  stop_all();
}

}  // namespace vx
