#include "proxy/io_tasks.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane::proxy {
namespace {

using namespace std::chrono_literals;

size_t threads_now() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A socket pair whose ends close with it.
struct Pair {
  int task_end = -1, test_end = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      task_end = fds[0];
      test_end = fds[1];
    }
  }
  ~Pair() {
    if (task_end >= 0) ::close(task_end);
    if (test_end >= 0) ::close(test_end);
  }
};

// Waits for the tasks started so far to end.
bool tasks_end(std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running_tasks() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads what one write sent, waiting as a task does.
std::string read_once(int fd) {
  char buf[64];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) return std::string(buf, size_t(n));
    if (errno != EAGAIN) return "error";
    pollfd p{fd, POLLIN, 0};
    io_wait(&p, 1, -1);
  }
}

// Each of many tasks waits on a socket of its own and answers what comes on it: each answer is
// its own, whatever order the sockets become ready in, and the waiting tasks hold no thread each.
TEST(IoTasks, ManyWaitingTasksShareTheWorkersAndEachGetsItsOwnInput) {
  constexpr size_t TASKS = 400;
  ASSERT_TRUE(spawn_task([] {}));  // the workers start with the first task
  ASSERT_TRUE(tasks_end());
  const size_t threads = threads_now();

  std::vector<std::unique_ptr<Pair>> pairs;
  for (size_t i = 0; i < TASKS; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_GE(pairs.back()->task_end, 0);
    const int fd = pairs.back()->task_end;
    ASSERT_TRUE(spawn_task([fd] {
      std::string got = read_once(fd);
      got = "answer to " + got;
      ::send(fd, got.data(), got.size(), MSG_NOSIGNAL);
    }));
  }
  EXPECT_LE(threads_now(), threads) << "threads for waiting tasks";
  // From the last to the first, so that no task is woken in the order it started.
  for (size_t i = TASKS; i-- > 0;) {
    const std::string word = "n" + std::to_string(i);
    ASSERT_EQ(::send(pairs[i]->test_end, word.data(), word.size(), MSG_NOSIGNAL), ssize_t(word.size()));
  }
  for (size_t i = 0; i < TASKS; ++i) {
    pollfd p{pairs[i]->test_end, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "task " << i << " did not answer";
    char buf[64];
    ssize_t n = ::recv(pairs[i]->test_end, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "answer to n" + std::to_string(i));
  }
  EXPECT_TRUE(tasks_end());
}

// A wait ends at the first of its descriptors to be ready, which alone it reports, or at its
// time-out with none; the same inside a task as outside one.
TEST(IoTasks, AWaitEndsAtItsFirstReadyDescriptorOrItsTimeOut) {
  struct Case {
    const char* name;
    bool write_second;  // the second socket is written to before the wait
    int timeout_ms;
    int result;
  };
  const Case cases[] = {
      {"the second ready", true, -1, 1},
      {"the second ready, with a time-out", true, 60'000, 1},
      {"none ready", false, 30, 0},
  };
  for (const auto& c : cases) {
    for (bool as_task : {true, false}) {
      Pair a, b;
      if (c.write_second) ASSERT_EQ(::send(b.test_end, "x", 1, MSG_NOSIGNAL), 1);
      std::atomic<int> result{-2};
      short revents[2] = {-1, -1};
      auto body = [&] {
        pollfd p[2] = {{a.task_end, POLLIN, 0}, {b.task_end, POLLIN, 0}};
        const int r = io_wait(p, 2, c.timeout_ms);
        revents[0] = p[0].revents;
        revents[1] = p[1].revents;
        result.store(r);
      };
      if (as_task) {
        ASSERT_TRUE(spawn_task(body));
        ASSERT_TRUE(tasks_end()) << c.name;
      } else {
        body();
      }
      const std::string where = std::string(c.name) + (as_task ? " (task)" : " (thread)");
      EXPECT_EQ(result.load(), c.result) << where;
      EXPECT_EQ(revents[0], 0) << where;
      EXPECT_EQ(revents[1], c.write_second ? POLLIN : 0) << where;
    }
  }
}

// A socket's number is used again once it is closed: a task that waits on the new socket is
// woken by the new socket's readiness only, never by the old wait's registration.
TEST(IoTasks, ANumberUsedAgainWakesOnlyItsNewWaiter) {
  for (int round = 0; round < 50; ++round) {
    auto first = std::make_unique<Pair>();
    const int number = first->task_end;
    std::atomic<int> stage{0};
    // The first task waits on its socket and on a second one with a short time-out, ends, and
    // the socket is closed and written to from the far end meanwhile.
    Pair other;
    ASSERT_TRUE(spawn_task([&] {
      pollfd p[2] = {{number, POLLIN, 0}, {other.task_end, POLLIN, 0}};
      io_wait(p, 2, 1);
      stage.store(1);
    }));
    ASSERT_TRUE(tasks_end());
    ::close(first->task_end);
    first->task_end = -1;
    Pair reused;  // likely to get `number` back
    std::atomic<int> result{-2};
    short revents = -1;
    ASSERT_TRUE(spawn_task([&] {
      pollfd p{reused.task_end, POLLIN, 0};
      result.store(io_wait(&p, 1, 60'000));
      revents = p.revents;
    }));
    ASSERT_EQ(::send(other.test_end, "x", 1, MSG_NOSIGNAL), 1);  // the old wait's other socket
    ASSERT_EQ(::send(reused.test_end, "y", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(tasks_end());
    EXPECT_EQ(result.load(), 1) << "round " << round;
    EXPECT_EQ(revents, POLLIN) << "round " << round;
  }
}

// A blocking call parks only the task that made it: the other tasks, those on its own worker
// among them, go on meanwhile.
TEST(IoTasks, ABlockingCallHoldsUpOnlyItsTask) {
  constexpr size_t OTHERS = 64;  // more than the workers, so that some share the caller's
  std::mutex mutex;
  std::condition_variable changed;
  size_t done = 0;
  bool saw_all = false;
  ASSERT_TRUE(spawn_task([&] {
    run_blocking([&] {
      std::unique_lock lock(mutex);
      saw_all = changed.wait_for(lock, 60s, [&] { return done == OTHERS; });
    });
  }));
  std::vector<std::unique_ptr<Pair>> pairs;
  for (size_t i = 0; i < OTHERS; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    const int fd = pairs.back()->task_end;
    ASSERT_TRUE(spawn_task([&, fd] {
      read_once(fd);
      std::lock_guard lock(mutex);
      ++done;
      changed.notify_all();
    }));
  }
  for (auto& p : pairs) ASSERT_EQ(::send(p->test_end, "go", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(tasks_end(120s));
  EXPECT_TRUE(saw_all) << "tasks were held up by another's blocking call";
}

// How many threads `count` tasks alive at once run on, as the least loaded worker takes each.
size_t threads_of_tasks(size_t count) {
  std::mutex mutex;
  std::set<pid_t> threads;
  size_t started = 0;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (size_t i = 0; i < count; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    const int fd = pairs.back()->task_end;
    if (!spawn_task([&, fd] {
          {
            std::lock_guard lock(mutex);
            threads.insert(pid_t(::gettid()));
            ++started;
          }
          read_once(fd);
        }))
      return 0;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (started == count) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  for (auto& p : pairs) ::send(p->test_end, "go", 2, MSG_NOSIGNAL);
  if (!tasks_end()) return 0;
  return threads.size();
}

[[noreturn]] void tasks_follow_the_cpus() {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) fail("no CPU set");
  const size_t on_all = threads_of_tasks(64);
  if (on_all <= 2) fail("tasks on all CPUs ran on " + std::to_string(on_all) + " threads");
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  if (::sched_setaffinity(0, sizeof one, &one) != 0) fail("cannot confine to one CPU");
  const size_t on_one = threads_of_tasks(64);
  if (on_one != 2) fail("tasks on one CPU ran on " + std::to_string(on_one) + " threads, not 2");
  if (::sched_setaffinity(0, sizeof all, &all) != 0) fail("cannot have all CPUs back");
  const size_t again = threads_of_tasks(64);
  if (again != on_all) fail("tasks on all CPUs again ran on " + std::to_string(again) + " threads");
  std::_Exit(0);
}

// A process confined to fewer CPUs after its workers were made (taskset on a running process)
// gives its new tasks to as many workers as it has CPUs now, two at the least, and to all of
// them again once the CPUs are back: more threads than CPUs would leave connections waiting
// for the scheduler.
TEST(IoTasks, NewTasksGoToAsManyWorkersAsThereAreCpusNow) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  if (CPU_COUNT(&set) < 3) GTEST_SKIP() << "needs three CPUs or more";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tasks_follow_the_cpus(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::proxy
