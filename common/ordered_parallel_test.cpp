/*
 * Runs OrderedParallelMap on small inputs and checks what its caller can observe: the order of
 * results, the thread that does the work, overlap, the number of results alive and the moment an
 * exception arrives. State that work touches from several threads is atomic, while the vectors
 * filled by take need no lock because take runs on the calling thread. Sleeps and a yield loop
 * steer the schedule towards the case under test.
 */
#include "common/ordered_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx {
namespace {

// One thread takes the plain loop. With 4 and 9 threads the window of 3 is raised to the thread
// count, so those runs cover that adjustment too.
TEST(OrderedParallelMap, TakesEveryResultInInputOrderWhateverTheThreadCount) {
  for (size_t threads : {size_t{1}, size_t{2}, size_t{4}, size_t{9}}) {
    std::vector<size_t> order;
    std::vector<std::string> values;
    OrderedParallelMap<std::string>(
        50, threads, 3,
        [](size_t i, size_t) {
          // Early items finish last, so order is kept by the window, not by luck.
          std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 300 : 0));
          // The square ties each value to its index: item 7 must bring "49", so a result handed
          // over with the wrong index shows.
          return std::to_string(i * i);
        },
        [&](size_t i, std::string v) {
          order.push_back(i);
          values.push_back(std::move(v));
        });
    ASSERT_EQ(order.size(), 50u) << threads;
    for (size_t i = 0; i < 50; ++i) {
      EXPECT_EQ(order[i], i) << threads;
      EXPECT_EQ(values[i], std::to_string(i * i)) << threads;
    }
  }
}

TEST(OrderedParallelMap, OneThreadRunsOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  // Plain counters are enough here, since with one thread both callbacks run on this thread.
  size_t elsewhere = 0, taken = 0;
  OrderedParallelMap<int>(
      5, 1, 4, [&](size_t i, size_t) { elsewhere += std::this_thread::get_id() != caller; return static_cast<int>(i); },
      [&](size_t, int) { ++taken; });
  EXPECT_EQ(elsewhere, 0u);
  EXPECT_EQ(taken, 5u);
}

TEST(OrderedParallelMap, ItemsRunAtTheSameTime) {
  // Item 0 waits for item 1 to start: a map that ran them one after the other would time out here.
  std::atomic<bool> second_started{false};
  bool overlapped = false;
  OrderedParallelMap<int>(
      2, 2, 2,
      [&](size_t i, size_t) {
        if (i == 1) second_started = true;
        // The deadline turns a map without overlap into a failed check after ten seconds instead
        // of a hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (i == 0 && !second_started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return static_cast<int>(i);
      },
      [&](size_t i, int) {
        // Read while item 0 is taken: a plain loop has not started item 1 by then, so the flag
        // would still be false.
        if (i == 0) overlapped = second_started;
      });
  EXPECT_TRUE(overlapped);
}

// Counts the results alive at once.
struct Token {
  static std::atomic<int> alive;
  static std::atomic<int> most;
  Token() {
    const int n = ++alive;
    int m = most;
    // A failed exchange reloads m. With n = 3 and m = 2, if another thread stores 4 first, m
    // becomes 4 and the loop ends without lowering the maximum.
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  ~Token() { --alive; }
};
std::atomic<int> Token::alive{0};
std::atomic<int> Token::most{0};

TEST(OrderedParallelMap, HoldsNoMoreResultsThanTheWindow) {
  // A slow taker lets the threads run ahead as far as the window allows.
  OrderedParallelMap<std::unique_ptr<Token>>(
      40, 3, 4, [](size_t, size_t) { return std::make_unique<Token>(); },
      [](size_t, std::unique_ptr<Token>) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  EXPECT_EQ(Token::alive, 0);
  EXPECT_GE(Token::most, 2);  // the threads did run ahead
  // The token that take is holding counts towards the 4 as well, because its place in the window
  // is freed only after take returns.
  EXPECT_LE(Token::most, 4);
}

TEST(OrderedParallelMap, AnExceptionComesInItsTurnAfterEveryEarlierResult) {
  struct Case {
    size_t threads;
    bool in_take;  // thrown by take rather than by work
  };
  for (const Case c : {Case{1, false}, Case{3, false}, Case{3, true}}) {
    std::vector<size_t> taken;
    std::atomic<size_t> worked{0};
    try {
      OrderedParallelMap<size_t>(
          100, c.threads, 5,
          [&](size_t i, size_t worker) {
            EXPECT_LT(worker, c.threads);
            ++worked;
            if (i == 7 && !c.in_take) throw std::runtime_error("item 7");
            return i;
          },
          [&](size_t i, size_t) {
            if (i == 7 && c.in_take) throw std::runtime_error("item 7");
            taken.push_back(i);
          });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "item 7");
    }
    // Items after 7 may already have been worked on, but none of them may reach take.
    EXPECT_EQ(taken, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6})) << c.threads;
    // While item 7 has its turn, 7 results have been taken, so with a window of 5 only items 0 to
    // 11 can be claimed: 12 calls at most.
    EXPECT_LE(worked.load(), 7u + 5u) << "the run stops within a window of the failure";
  }
}

}  // namespace
}  // namespace vx
