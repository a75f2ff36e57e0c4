/*
 * Tests the concurrency helpers: endProcessWithin in a forked child, Channel ordering and
 * wake-ups, the limit WorkWindow puts on items running at once, and SerialQueue's single named
 * thread, sync and async tasks, delayed work, cancelling and shutdown. Many tests pause for tens
 * of milliseconds so that another thread can reach a waiting point first, so they rely on the
 * scheduler keeping up. Counts and orders are checked exactly, while times are checked only within
 * wide bounds. Two tests destroy an object from its own worker thread, which must end without the
 * destructor joining the thread it runs on.
 */
#include "core/concurrency.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives steady-clock time elapsed since start, as fractional seconds.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A process that has begun to quit ends within its grace, with its status, even while a thread
// of it waits for good (here in open() of a named pipe nobody writes to).
TEST(EndProcessWithin, EndsAProcessWhoseWorkerIsStuck) {
  // mkdtemp replaces the X's in place, so the template must be a writable array.
  char folder[] = "/tmp/quorvel-end-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  // Only the child arms the 300 ms deadline with status 7. It then blocks in open() of a pipe that
  // has no writer, so exit status 7 can only come from the deadline, never from _exit(0).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    endProcessWithin(std::chrono::milliseconds(300), 7);
    ::open(fifo.c_str(), O_RDONLY);  // waits for a writer that never comes
    ::_exit(0);
  }
  int status = 0;
  pid_t ended = 0;
  // The parent polls every 20 ms for up to 10 s, and kills and reaps the child if it is still
  // running, so no process is left behind. The 3 s bound shows the child ended near its grace, not
  // at this guard.
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::unlink(fifo.c_str());
  ::rmdir(folder);
  ASSERT_EQ(ended, child) << "still running after 10 s";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  Channel<int> channel;
  EXPECT_TRUE(channel.send(1));
  EXPECT_TRUE(channel.send(2));
  // Closing refuses new values but does not drop queued ones; nullopt comes only once the channel
  // is both closed and empty.
  channel.close();
  EXPECT_FALSE(channel.send(3)) << "a closed channel refuses new values";
  EXPECT_EQ(channel.receive(), 1);
  EXPECT_EQ(channel.receive(), 2);
  EXPECT_EQ(channel.receive(), std::nullopt) << "closed and empty";
}

TEST(Channel, WaitingReceiverWakesForValueCloseAndStop) {
  Channel<int> channel;
  // The 50 ms pause lets the receiver block in receive() before the value, the close or the stop
  // arrives to wake it.
  auto value = std::async(std::launch::async, [&] { return channel.receive(); });
  std::this_thread::sleep_for(50ms);
  channel.send(7);
  EXPECT_EQ(value.get(), 7);

  auto closed = std::async(std::launch::async, [&] { return channel.receive(); });
  std::this_thread::sleep_for(50ms);
  channel.close();
  EXPECT_EQ(closed.get(), std::nullopt);

  Channel<int> open;
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return open.receive(stop.get_token()); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  EXPECT_EQ(stopped.get(), std::nullopt);
  // A receiver whose token is already stopped returns nullopt even though a value is waiting, and
  // leaves that value queued, as size() shows.
  open.send(1);
  EXPECT_EQ(open.receive(stop.get_token()), std::nullopt) << "a stopped receiver takes nothing";
  EXPECT_EQ(open.size(), 1u);
}

TEST(Channel, ManyReceiversTakeEachValueOnce) {
  Channel<int> channel;
  std::mutex mutex;
  std::vector<int> seen;
  std::vector<std::thread> receivers;
  // Each receiver loops until nullopt, so after close the four drain whatever is left. Sorting and
  // then matching 0 to 999 shows that each value was taken exactly once: a lost value shortens the
  // list, and a duplicate shifts a position.
  for (int r = 0; r < 4; ++r) {
    receivers.emplace_back([&] {
      while (auto v = channel.receive()) {
        std::lock_guard lock(mutex);
        seen.push_back(*v);
      }
    });
  }
  for (int i = 0; i < 1000; ++i) channel.send(i);
  channel.close();
  for (auto& t : receivers) t.join();
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(WorkWindow, RunsAtMostWidthAtOnceAndStartsInOrder) {
  for (int width : {1, 3}) {
    // most keeps the peak of running. The compare-exchange loop retries while now is higher than
    // the stored peak, and a failed exchange reloads seen with the current value.
    std::atomic<int> running{0}, most{0};
    std::mutex mutex;
    std::vector<int> started;
    {
      WorkWindow window(width);
      for (int i = 0; i < 12; ++i) {
        window.submit([&, i] {
          {
            std::lock_guard lock(mutex);
            started.push_back(i);
          }
          int now = ++running;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(10ms);
          --running;
        });
      }
      window.wait();
      EXPECT_EQ(running, 0);
    }
    EXPECT_EQ(most, width) << "width " << width;
    // Items are handed out in order; threads that took them at about the same
    // time may reach their first line in either order, never further apart.
    ASSERT_EQ(started.size(), 12u);
    // Items are handed out in order, so item i starts less than width places from position i; with
    // width 1 the order must be exact.
    for (int pos = 0; pos < 12; ++pos) {
      EXPECT_LT(std::abs(started[pos] - pos), width) << "width " << width << " position " << pos;
    }
  }
}

TEST(WorkWindow, SlowItemDoesNotHoldBackOthers) {
  WorkWindow window(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> quick{0};
  // This item holds one of the two slots until release. Only four quick items are required to have
  // run, because the fifth may still be running when its submit() returns.
  window.submit([released] { released.wait(); });
  for (int i = 0; i < 5; ++i) window.submit([&] { ++quick; });
  // submit() returned for all five: each quick item ran beside the slow one.
  EXPECT_GE(quick.load(), 4);
  release.set_value();
  window.wait();
  EXPECT_EQ(quick, 5);
}

TEST(WorkWindow, ThrowingItemIsDroppedAndCounted) {
  WorkWindow window(2);
  std::atomic<int> ran{0};
  // The exception stays inside the window: the next item still runs and wait() returns.
  window.submit([] { throw std::runtime_error("boom"); });
  window.submit([&] { ++ran; });
  window.wait();
  EXPECT_EQ(ran, 1);
}

TEST(WorkWindow, DestroyedFromItsOwnThreadDoesNotJoinItself) {
  // Whichever of the two resets runs last destroys the window. When it is the item's reset, the
  // destructor runs on a window thread, and done becoming ready within 2 s shows that it did not
  // wait on itself.
  auto window = std::make_shared<WorkWindow>(2);
  std::promise<void> done;
  auto holder = std::make_shared<std::shared_ptr<WorkWindow>>(window);
  window->submit([holder, &done] {
    holder->reset();  // the last owner lets go on a window thread
    done.set_value();
  });
  window.reset();
  EXPECT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
}

TEST(SerialQueue, RunsTasksInOrderOnOneNamedThread) {
  // 15 characters, which fits Linux's 16-byte thread-name limit including the terminator.
  SerialQueue queue("quorvel.watcher");
  std::vector<int> order;
  std::set<std::thread::id> threads;
  char name[32] = {};
  for (int i = 0; i < 50; ++i) {
    queue.async([&, i] {
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      if (i == 0) pthread_getname_np(pthread_self(), name, sizeof name);
    });
  }
  // Tasks run in order, so this empty sync returns only after all 50 asyncs have run. After it,
  // order and threads can be read without a lock. It returns true when the task ran.
  ASSERT_TRUE(queue.sync([] {}));
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_STREQ(name, "quorvel.watcher");
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncFromTheQueueRunsInlineAndRethrows) {
  SerialQueue queue("q");
  bool inner = false;
  bool current = false;
  // A sync from inside a task runs inline. Queuing it would leave the task waiting on itself.
  queue.sync([&] {
    current = queue.isCurrent();
    EXPECT_TRUE(queue.sync([&] { inner = true; }));
  });
  EXPECT_TRUE(current);
  EXPECT_TRUE(inner);
  // The task's exception is rethrown to the caller of sync.
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(queue.sync([] {})) << "the queue carries on after a failed task";
}

TEST(SerialQueue, DelayedWorkRunsWhenDueUnlessCancelled) {
  SerialQueue queue("q");
  const auto start = Clock::now();
  std::promise<double> ranAt;
  std::atomic<bool> cancelledRan{false};
  // Cancelled at once, so it never runs, as checked after the 0.3 s task has run. That task runs
  // no earlier than 0.3 s and, with the 1 s bound, not much later.
  DelayedWork cancelled = queue.after(0.1, [&] { cancelledRan = true; });
  queue.after(0.3, [&] { ranAt.set_value(secondsSince(start)); });
  cancelled.cancel();
  EXPECT_TRUE(cancelled.isCancelled());
  double at = ranAt.get_future().get();
  EXPECT_GE(at, 0.3);
  EXPECT_LT(at, 1.0);
  EXPECT_FALSE(cancelledRan);
}

TEST(SerialQueue, CancelOnTheQueueBeforeItIsDueIsExact) {
  SerialQueue queue("q");
  std::atomic<int> runs{0};
  // The watcher's pattern: each new event pushes the sweep back.
  DelayedWork pending;
  for (int i = 0; i < 5; ++i) {
    // Each round cancels and reschedules on the queue thread, 50 ms apart. Every 0.15 s timer is
    // cancelled before it is due, except the last, which is set at about 200 ms and fires at about
    // 350 ms, within the 400 ms wait. So the count is 1.
    queue.sync([&] {
      pending.cancel();
      pending = queue.after(0.15, [&] { ++runs; });
    });
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(runs, 1);
}

TEST(SerialQueue, DelayedWorkKeepsOrderOfEqualTimesAndZeroDelay) {
  SerialQueue queue("q");
  std::vector<int> order;
  std::promise<void> done;
  // Both timers have the same zero delay and must run in the order they were scheduled, 1 before
  // 2. done is due at 0.05 s, after all three.
  queue.sync([&] {
    queue.after(0, [&] { order.push_back(1); });
    queue.after(0, [&] { order.push_back(2); });
    queue.async([&] { order.push_back(0); });
  });
  queue.after(0.05, [&] { done.set_value(); });
  done.get_future().wait();
  // The async task was queued before the delayed ones came due.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(SerialQueue, ShutdownDropsPendingWorkAndRefusesNew) {
  SerialQueue queue("q");
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> ran{0};
  // The first task blocks the thread, so the next async and timer stay pending. shutdown waits for
  // that running task and then drops both pending items, so ran stays 0. Afterwards, sync returns
  // false and async is refused without running.
  queue.async([&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  queue.async([&] { ++ran; });
  queue.after(0, [&] { ++ran; });
  std::thread stopper([&] { queue.shutdown(); });
  std::this_thread::sleep_for(50ms);
  release.set_value();
  stopper.join();  // waited for the running task
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(queue.sync([&] { ++ran; }));
  queue.async([&] { ++ran; });
  EXPECT_EQ(ran, 0);
}

TEST(SerialQueue, ShutdownWhileWaitingForATimerLeavesTheWaitSound) {
  // The thread sleeps until a timer an hour away; shutdown drops that timer
  // and wakes the thread, which must not look at the dropped deadline again
  // (the sanitizer pass catches a read of it).
  for (int i = 0; i < 20; ++i) {
    SerialQueue queue("q");
    std::atomic<bool> ran{false};
    queue.after(3600, [&] { ran = true; });
    std::this_thread::sleep_for(2ms);
    queue.shutdown();
    EXPECT_FALSE(ran);
  }
}

TEST(SerialQueue, SyncWaitingWhenShutdownDropsItReturnsFalse) {
  auto queue = std::make_unique<SerialQueue>("q");
  std::promise<void> entered;
  std::promise<void> release;
  queue->async([&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  // This sync waits behind the blocked task when shutdown drops it. It must return false rather
  // than wait forever.
  auto result = std::async(std::launch::async, [&] { return queue->sync([] {}); });
  std::this_thread::sleep_for(50ms);
  std::thread stopper([&] { queue->shutdown(); });
  std::this_thread::sleep_for(50ms);
  release.set_value();
  stopper.join();
  EXPECT_FALSE(result.get());
}

TEST(SerialQueue, DestroyedFromItsOwnThreadDoesNotJoinItself) {
  // holder owns the only pointer to the queue. The task resets it, so the queue is destroyed
  // inside its own task, on its own thread.
  auto holder = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("q"));
  std::promise<void> done;
  (*holder)->async([holder, &done] {
    holder->reset();  // destroys the queue on its own thread
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
}

}  // namespace
}  // namespace quorvel
