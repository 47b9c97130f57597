#include "proxy/io_tasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/socket_stream.h"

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

// A descriptor the tests make ready from outside: `wait_on` is what the tasks wait on.
struct Readiness {
  int wait_on = -1, other = -1;
  const char* kind;
  explicit Readiness(const char* k) : kind(k) {
    int fds[2] = {-1, -1};
    if (kind == std::string_view("socket")) {
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
    } else if (kind == std::string_view("pipe")) {
      ::pipe2(fds, O_NONBLOCK | O_CLOEXEC);
    } else {
      fds[0] = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    wait_on = fds[0];
    other = fds[1];
  }
  ~Readiness() {
    if (wait_on >= 0) ::close(wait_on);
    if (other >= 0) ::close(other);
  }
  bool make_ready() const {
    const uint64_t one = 1;
    if (other < 0) return ::write(wait_on, &one, sizeof one) == sizeof one;
    return ::write(other, "x", 1) == 1;
  }
};

// Tasks that each park on an eventfd of their own until let go, and tell on which thread.
struct Holders {
  struct One {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::atomic<std::thread::id> thread{};
    ~One() { ::close(fd); }
  };
  std::vector<std::unique_ptr<One>> all;

  bool start(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto& one = *all.emplace_back(std::make_unique<One>());
      if (!spawn_task([&one] {
            one.thread.store(std::this_thread::get_id());
            pollfd p{one.fd, POLLIN, 0};
            while (io_wait(&p, 1, -1) == 0) {
            }
          }))
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (const auto& one : all)
      while (one->thread.load() == std::thread::id{})
        if (std::chrono::steady_clock::now() > until) return false;
    return true;
  }
  void let_go(One& one) {
    const uint64_t v = 1;
    [[maybe_unused]] auto n = ::write(one.fd, &v, sizeof v);
  }
};

// Every task parked on a descriptor that becomes ready is woken by it, however many wait on it
// and whether they share a worker or not: each wait ends with the descriptor reported, long
// before its time-out. The waiters do not read, as callers of a shared "done" descriptor do not.
TEST(IoTasks, EveryTaskWaitingOnADescriptorIsWokenWhenItIsReady) {
  struct Case {
    const char* kind;
    size_t waiters;
    bool one_worker;  // all on one worker, else spread over them all
  };
  const Case cases[] = {
      {"socket", 8, true},  {"socket", 40, true},  {"socket", 40, false},  {"eventfd", 8, true},
      {"eventfd", 40, true}, {"eventfd", 40, false}, {"pipe", 8, true},     {"pipe", 40, false},
  };
  constexpr int TIME_OUT_MS = 30'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.waiters) + (c.one_worker ? " on one worker" : " spread"));
    Readiness ready(c.kind);
    ASSERT_GE(ready.wait_on, 0);
    // Holders even the workers' loads out; those of one worker then go, so that it is the least
    // loaded by more than the waiters, and every waiter is started on it.
    Holders holders;
    std::set<std::thread::id> workers_seen;
    if (c.one_worker) {
      ASSERT_TRUE(holders.start(4 * (c.waiters + 3)));
      for (const auto& h : holders.all) workers_seen.insert(h->thread.load());
      ASSERT_GE(workers_seen.size(), 2u);
      ASSERT_TRUE(holders.start(workers_seen.size() * (c.waiters + 3)));
      const std::thread::id chosen = holders.all.front()->thread.load();
      size_t held = holders.all.size(), gone = 0;
      for (const auto& h : holders.all)
        if (h->thread.load() == chosen && gone < c.waiters + 2) {
          holders.let_go(*h);
          ++gone;
        }
      ASSERT_EQ(gone, c.waiters + 2);
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (running_tasks() > held - gone) ASSERT_LT(std::chrono::steady_clock::now(), until);
    }
    struct Result {
      std::atomic<int> r{-2};
      short revents = 0;
      std::thread::id thread;
    };
    std::vector<Result> results(c.waiters);
    std::atomic<size_t> parked{0};
    for (auto& res : results)
      ASSERT_TRUE(spawn_task([&] {
        res.thread = std::this_thread::get_id();
        pollfd p{ready.wait_on, POLLIN, 0};
        parked.fetch_add(1);  // the wait below registers before anything else runs here
        const int r = io_wait(&p, 1, TIME_OUT_MS);
        res.revents = p.revents;
        res.r.store(r);
      }));
    while (parked.load() < c.waiters) std::this_thread::yield();
    ASSERT_TRUE(ready.make_ready());
    for (auto& res : results)
      while (res.r.load() == -2) std::this_thread::yield();
    std::map<std::thread::id, size_t> per_worker;
    size_t woken = 0;
    for (const auto& res : results) {
      ++per_worker[res.thread];
      if (res.r.load() == 1 && res.revents == POLLIN) ++woken;
    }
    EXPECT_EQ(woken, c.waiters) << "woken by the descriptor, not by the time-out";
    if (c.one_worker) {
      EXPECT_EQ(per_worker.size(), 1u);
    } else {
      EXPECT_GE(per_worker.size(), 2u);
      EXPECT_LT(per_worker.size(), c.waiters) << "no two waiters on one worker";
    }
    for (const auto& h : holders.all) holders.let_go(*h);
    ASSERT_TRUE(tasks_end());  // before their descriptors close
  }
}

// Reads once into `got`, at most `size` bytes; `wait_first`: the read waits for the socket first,
// as for a kept-alive client's next request.
bool read_into(SocketStream& stream, std::string& got, size_t size, bool wait_first) {
  if (wait_first) stream.wait_before_next_read();
  char buf[64];
  boost::system::error_code ec;
  const size_t n = stream.read_some(boost::asio::buffer(buf, std::min(size, sizeof buf)), ec);
  if (ec == boost::asio::error::eof) got += "<end>";
  got.append(buf, n);
  return !ec;
}

// What a peer's end of a socket sends, as one word, within `limit`.
std::string word_from(int fd, std::chrono::milliseconds limit = 30s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(limit.count())) != 1) return "nothing";
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : "nothing";
}

void send_word(int fd, std::string_view word) { ASSERT_EQ(::send(fd, word.data(), word.size(), MSG_NOSIGNAL), ssize_t(word.size())); }

// A task's waits on the descriptor it keeps open share one registration, which stays between
// them: whatever the reads before took, whatever came while the task did not wait for data,
// every wait for data sees the data and the end that are there, and a wait for the hang-up
// alone is not woken by data. The task's side of each row reads through the stream the proxy's
// clients are read by; a wait that misses what is there never ends, and fails the row.
TEST(IoTasks, WaitsOnAKeptDescriptorMissNoDataAndNoEnd) {
  struct Sides {
    int task = -1, test = -1, other_task = -1, other_test = -1;
  };
  struct Case {
    const char* name;
    std::function<void(SocketStream&, const Sides&, std::string&)> task;
    std::function<void(const Sides&)> peer;
    const char* got;
    bool woken_by_data = false;  // the hang-up watch woke for data
  };
  bool woken_by_data = false;
  // The peer of a task that tells when it has read the first word.
  const auto abc_then_def = [](const Sides& p) {
    send_word(p.test, "abc");
    ASSERT_EQ(word_from(p.test), "got");
    send_word(p.test, "def");
  };
  const Case cases[] = {
      {"more waits than one read takes",
       [](SocketStream& s, const Sides&, std::string& got) {
         while (got.size() < 10 && read_into(s, got, 4, true)) {
         }
       },
       [](const Sides& p) { send_word(p.test, "abcdefghij"); }, "abcdefghij"},
      {"data after a read that took all there was",
       [](SocketStream& s, const Sides& p, std::string& got) {
         read_into(s, got, 64, true);
         send_word(p.task, "got");
         read_into(s, got, 64, true);
       },
       abc_then_def,
       "abcdef"},
      {"data while only the hang-up is watched",
       [&woken_by_data](SocketStream& s, const Sides& p, std::string& got) {
         read_into(s, got, 64, true);
         send_word(p.task, "watching");
         pollfd w[2] = {{p.task, POLLRDHUP, 0}, {p.other_task, POLLIN, 0}};
         io_wait(w, 2, -1);
         woken_by_data = w[0].revents != 0;
         read_into(s, got, 64, true);
       },
       [](const Sides& p) {
         send_word(p.test, "abc");
         ASSERT_EQ(word_from(p.test), "watching");
         // The set has the data's readiness before the other socket's, as each send reports
         // its socket's before it returns.
         send_word(p.test, "def");
         send_word(p.other_test, "x");
       },
       "abcdef"},
      {"the end after its data was read",
       [](SocketStream& s, const Sides&, std::string& got) {
         read_into(s, got, 64, true);
         read_into(s, got, 64, true);
       },
       [](const Sides& p) {
         send_word(p.test, "abc");
         ::shutdown(p.test, SHUT_WR);
       },
       "abc<end>"},
      {"a wait to write between",
       [](SocketStream& s, const Sides& p, std::string& got) {
         read_into(s, got, 64, true);
         pollfd w{p.task, POLLOUT, 0};
         io_wait(&w, 1, -1);
         send_word(p.task, "got");
         read_into(s, got, 64, true);
       },
       abc_then_def,
       "abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = std::make_unique<Pair>();
    Pair other;
    const Sides sides{pair->task_end, pair->test_end, other.task_end, other.test_end};
    pair->task_end = -1;  // the task's stream closes it
    woken_by_data = false;
    std::string got;
    ASSERT_TRUE(spawn_task([&] {
      SocketStream stream(sides.task);
      io_kept_open(sides.task);
      c.task(stream, sides, got);
      io_kept_open(-1);
    }));
    c.peer(sides);
    if (!tasks_end(30s)) {
      ::shutdown(sides.test, SHUT_RDWR);  // the end of the wait that missed it
      ::shutdown(sides.other_test, SHUT_RDWR);
      ASSERT_TRUE(tasks_end());
      ADD_FAILURE() << "a wait missed what was there";
    }
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(woken_by_data, c.woken_by_data);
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
  const size_t half = size_t(CPU_COUNT(&all)) / 2;
  const size_t on_all = threads_of_tasks(64);
  if (on_all != half)
    fail("tasks on " + std::to_string(CPU_COUNT(&all)) + " CPUs ran on " + std::to_string(on_all) + " threads, not " +
         std::to_string(half));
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
// gives its new tasks to as many workers as half the CPUs it has now, two at the least, and to
// that many again once the CPUs are back: more threads than the CPUs left beside the clients
// would leave connections waiting for the scheduler.
TEST(IoTasks, NewTasksGoToHalfAsManyWorkersAsThereAreCpusNow) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  if (CPU_COUNT(&set) < 6 || CPU_COUNT(&set) > 32) GTEST_SKIP() << "needs six to 32 CPUs";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tasks_follow_the_cpus(), ::testing::ExitedWithCode(0), "");
}


// Confines the calling process to one CPU, where its tasks go to two workers.
void confine_to_one_cpu() {
  cpu_set_t all, one;
  CPU_ZERO(&all);
  CPU_ZERO(&one);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) std::_Exit(2);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  if (::sched_setaffinity(0, sizeof one, &one) != 0) std::_Exit(2);
}

[[noreturn]] void small_tasks_beside_fast_streams() {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  confine_to_one_cpu();
  // Each stream moves 16 KiB from one end of its pair to the other and back out, again and
  // again: it never meets a full or an empty socket, so it never waits, as a stream from a
  // fast gateway to a fast client does. It ends when the small tasks are done, or after
  // 64 GiB, long after they would have run had it given up its worker.
  constexpr size_t PIECE = 16 * 1024;
  constexpr size_t ROUNDS = (size_t(64) << 30) / PIECE;
  constexpr int SMALL = 8;
  std::atomic<int> streams_running{0};
  std::atomic<int> small_done{0};
  std::atomic<int> small_beside_both{0};
  std::vector<std::unique_ptr<Pair>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<Pair>());
    Pair* p = streams.back().get();
    if (!spawn_task([&, p] {
          SocketStream out(::dup(p->task_end)), in(::dup(p->test_end));
          std::string piece(PIECE, 's');
          std::vector<char> back(PIECE);
          ++streams_running;
          for (size_t r = 0; r < ROUNDS && small_done.load() < SMALL; ++r) {
            boost::system::error_code ec;
            size_t sent = 0;
            while (sent < PIECE && !ec)
              sent += out.write_some(boost::asio::const_buffer(piece.data() + sent, PIECE - sent), ec);
            size_t got = 0;
            while (got < PIECE && !ec) got += in.read_some(boost::asio::mutable_buffer(back.data() + got, PIECE - got), ec);
            if (ec) break;
          }
          --streams_running;
        }))
      fail("no stream task");
  }
  while (streams_running.load() < 2) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < SMALL; ++i)
    if (!spawn_task([&] {
          if (streams_running.load() == 2) ++small_beside_both;
          ++small_done;
        }))
      fail("no small task");
  if (!tasks_end(600s)) fail("the tasks did not end");
  if (small_beside_both.load() != SMALL)
    fail(std::to_string(SMALL - small_beside_both.load()) + " of " + std::to_string(SMALL) +
         " small tasks ran only after a stream had ended");
  std::_Exit(0);
}

// Two workers, each running a stream that never has to wait: small tasks started meanwhile run
// while both streams still go on, since a task gives up its worker after a share of work.
TEST(IoTasks, SmallTasksRunWhileFastStreamsHoldEveryWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(small_tasks_beside_fast_streams(), ::testing::ExitedWithCode(0), "");
}

// The descriptors the process has open.
size_t open_descriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 65536; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  return n;
}

enum class WorkerFault { NoThread, NoEventDescriptor };

[[noreturn]] void spawns_while_no_worker_can_be_made(WorkerFault fault) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  constexpr int ATTEMPTS = 50;
  rlimit old_procs{}, old_files{};
  ::getrlimit(RLIMIT_NPROC, &old_procs);
  ::getrlimit(RLIMIT_NOFILE, &old_files);
  std::vector<int> fillers;
  if (fault == WorkerFault::NoThread) {
    // Root may make threads past any limit; another user at a limit of none may not.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) fail("cannot become nobody");
    rlimit none = old_procs;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) fail("cannot limit threads");
  } else {
    // One descriptor left: the worker's epoll set takes it, and its event descriptor fails.
    rlimit few = old_files;
    few.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) fail("cannot limit descriptors");
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ::close(fillers.back());
    fillers.pop_back();
  }
  const size_t before = open_descriptors();
  int unstarted = 0, ran = 0;
  for (int i = 0; i < ATTEMPTS; ++i)
    if (spawn_task([&] { ++ran; }, [&] { ++unstarted; })) fail("a task was started without a worker");
  const size_t after = open_descriptors();
  if (after != before)
    fail(std::to_string(after - before) + " descriptors more after " + std::to_string(ATTEMPTS) + " attempts");
  if (unstarted != ATTEMPTS || ran != 0)
    fail("stand-ins run " + std::to_string(unstarted) + " times, tasks " + std::to_string(ran));
  // Once workers can be made again, a task is served (after the pause between attempts).
  if (fault == WorkerFault::NoThread) {
    if (::setrlimit(RLIMIT_NPROC, &old_procs) != 0) fail("cannot lift the limit");
  } else {
    for (int fd : fillers) ::close(fd);
  }
  std::atomic<bool> served{false};
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!spawn_task([&] { served.store(true); })) {
    if (std::chrono::steady_clock::now() > until) fail("no worker once they could be made");
    std::this_thread::sleep_for(20ms);
  }
  if (!tasks_end() || !served.load()) fail("the task did not run");
  std::_Exit(0);
}

// While no worker can be made (no thread to be had, no descriptor for its event), each new task
// is refused at once with its stand-in run, and no descriptor is left behind however many come;
// once workers can be made again, tasks run.
TEST(IoTasks, TasksRefusedWhileNoWorkerCanBeMadeLeaveNoDescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    WorkerFault fault;
  } cases[] = {{"no thread", WorkerFault::NoThread}, {"no event descriptor", WorkerFault::NoEventDescriptor}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault == WorkerFault::NoThread && ::geteuid() != 0) continue;  // needs to become another user
    EXPECT_EXIT(spawns_while_no_worker_can_be_made(c.fault), ::testing::ExitedWithCode(0), "");
  }
}

// Whether a blocking call may find a thread of its own already made when no more can be.
enum class BlockingThreadsThen { None, OneBusy };

[[noreturn]] void blocking_calls_while_no_thread_can_be_made(BlockingThreadsThen then) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  // Every worker made first, as in a proxy that has served a while.
  if (threads_of_tasks(64) == 0) fail("no first tasks");
  const size_t descriptors = open_descriptors();
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false, release = false;
  if (then == BlockingThreadsThen::OneBusy) {
    if (!spawn_task([&] {
          if (!run_blocking([&] {
                std::unique_lock lock(mutex);
                busy = true;
                changed.notify_all();
                changed.wait_for(lock, 120s, [&] { return release; });
              }))
            fail("the first blocking call did not run");
        }))
      fail("no task for the first blocking call");
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 60s, [&] { return busy; })) fail("the first blocking call did not start");
  }
  // Root may make threads past any limit; another user at a limit of none may not.
  rlimit old_procs{};
  ::getrlimit(RLIMIT_NPROC, &old_procs);
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) fail("cannot become nobody");
  ::prctl(PR_SET_DUMPABLE, 1);  // /proc/self stays this process's to read
  rlimit none = old_procs;
  none.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) fail("cannot limit threads");
  const size_t threads = threads_now();

  std::atomic<int> answered{-1};  // run_blocking's answer, once it has given one
  std::atomic<pid_t> ran_on{0};
  pid_t worker = 0;
  if (!spawn_task([&] {
        worker = pid_t(::gettid());
        const bool ran = run_blocking([&] { ran_on.store(pid_t(::gettid())); });
        answered.store(ran ? 1 : 0);
      }))
    fail("no task for the blocking call");
  // Tasks with no blocking call are served meanwhile, those on the caller's worker among them.
  for (int i = 0; i < 64; ++i) {
    std::atomic<bool> served{false};
    if (!spawn_task([&] { served.store(true); })) fail("no small task");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!served.load()) {
      if (std::chrono::steady_clock::now() > until) fail("a small task was not served beside the blocking call");
      std::this_thread::sleep_for(1ms);
    }
  }
  if (then == BlockingThreadsThen::None) {
    if (!tasks_end()) fail("the task of a call that could not run did not end");
    if (answered.load() != 0) fail("a call with no thread to run on was answered as run");
    if (ran_on.load() != 0) fail("the call ran, on the worker");
    if (blocking_threads_made() != 0) fail("a thread was counted that was never made");
  } else {
    // It waits its turn for the busy thread, never running on its worker meanwhile.
    if (answered.load() != -1 || ran_on.load() != 0) fail("the second call did not wait for the busy thread");
    {
      std::lock_guard lock(mutex);
      release = true;
      changed.notify_all();
    }
    if (!tasks_end()) fail("the calls did not end");
    if (answered.load() != 1) fail("the queued call was answered as not run");
    if (ran_on.load() == 0 || ran_on.load() == worker) fail("the queued call ran on its task's worker");
    if (blocking_threads_made() != 1) fail(std::to_string(blocking_threads_made()) + " threads for blocking calls");
  }
  if (threads_now() != threads) fail("the thread count changed while none could be made");
  if (open_descriptors() != descriptors) fail("descriptors left behind");
  // Once threads can be made again, a blocking call runs on one of its own.
  if (::setrlimit(RLIMIT_NPROC, &old_procs) != 0) fail("cannot lift the limit");
  answered.store(-1);
  ran_on.store(0);
  if (!spawn_task([&] {
        worker = pid_t(::gettid());
        answered.store(run_blocking([&] { ran_on.store(pid_t(::gettid())); }) ? 1 : 0);
      }))
    fail("no task once threads can be made");
  if (!tasks_end() || answered.load() != 1 || ran_on.load() == 0 || ran_on.load() == worker)
    fail("no blocking call off the worker once threads could be made");
  std::_Exit(0);
}

// With no thread to be had for a blocking call, the call never runs on its task's worker: with
// none made before, it is answered at once as not run; with one made and busy, it waits its turn
// for that one. Either way the other tasks are served meanwhile, and nothing is left behind.
TEST(BlockingCalls, NeverRunOnTheWorkerWhenNoThreadCanBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to become another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto then : {BlockingThreadsThen::None, BlockingThreadsThen::OneBusy}) {
    SCOPED_TRACE(then == BlockingThreadsThen::None ? "none made before" : "one made and busy");
    EXPECT_EXIT(blocking_calls_while_no_thread_can_be_made(then), ::testing::ExitedWithCode(0), "");
  }
}

long vm_size_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmSize:", 7) == 0) kib = std::atol(line + 7);
  std::fclose(f);
  return kib;
}

[[noreturn]] void spawns_while_no_stack_can_be_mapped() {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  constexpr int TASKS = 200;
  // Room in the heap made first, so that what the test itself allocates needs no new mapping.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ::free(::malloc(16 << 20));
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < TASKS; ++i) pairs.push_back(std::make_unique<Pair>());
  // Every worker made and used once before, as in a proxy that has served a while.
  if (threads_of_tasks(64) == 0) fail("no first tasks");
  const size_t before = open_descriptors();
  std::atomic<int> unstarted{0}, started{0};
  rlimit old{};
  ::getrlimit(RLIMIT_AS, &old);
  rlimit tight = old;
  tight.rlim_cur = rlim_t(vm_size_kib() + 64) * 1024;
  if (::setrlimit(RLIMIT_AS, &tight) != 0) fail("cannot limit the address space");
  // Each waits on its pair, so each needs a stack of its own: the workers' pools hold few.
  for (auto& p : pairs) {
    const int fd = p->task_end;
    spawn_task(
        [&, fd] {
          ++started;
          read_once(fd);
        },
        [&] { ++unstarted; });
  }
  while (started.load() + unstarted.load() < TASKS) std::this_thread::sleep_for(1ms);
  ::setrlimit(RLIMIT_AS, &old);
  for (auto& p : pairs) ::send(p->test_end, "go", 2, MSG_NOSIGNAL);
  if (!tasks_end()) fail("the tasks did not end");
  if (unstarted.load() < TASKS / 2)
    fail("only " + std::to_string(unstarted.load()) + " of " + std::to_string(TASKS) + " tasks had no stack");
  if (open_descriptors() != before) fail("descriptors left behind");
  std::atomic<bool> served{false};
  if (!spawn_task([&] { served.store(true); }) || !tasks_end() || !served.load())
    fail("no task once stacks could be mapped");
  std::_Exit(0);
}

// A task whose stack cannot be mapped does not run, and its stand-in runs in its place; tasks run
// again once stacks can be mapped.
TEST(IoTasks, ATaskWithoutAStackHasItsStandInRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawns_while_no_stack_can_be_mapped(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::proxy
