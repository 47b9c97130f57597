#include "proxy/io_tasks.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/log_line.h"

namespace orvane::proxy {

namespace {

namespace bctx = boost::context;
using Clock = std::chrono::steady_clock;

// Room for the deepest path of a request (TLS set-up and certificate checks among it); only the
// pages a task touches are ever backed by memory.
constexpr size_t STACK_SIZE = 256 * 1024;
// Stacks kept by each worker for the next tasks, so that a new connection maps none.
constexpr size_t KEPT_STACKS = 64;
constexpr int MAX_EVENTS = 256;
constexpr size_t MAX_WORKERS = 16;
constexpr uint64_t WAKE_KEY = ~uint64_t(0);
constexpr size_t NOT_TIMED = ~size_t(0);

// Work a task may do between two looks at its worker's other tasks: about a third of a
// millisecond of a fast stream. Each call counts as this much at least, however little it moved.
constexpr size_t YIELD_SHARE = 256 * 1024;
constexpr size_t LEAST_PROGRESS = 1024;
// A worker that could not be made is tried again after this, not for every new task.
constexpr auto WORKER_RETRY_PAUSE = std::chrono::seconds(1);

constexpr std::string_view LOG_TASK_FAILED = "proxy: a connection's task failed: ";

LimitedLog& no_stack_log() {
  static auto* log = new LimitedLog;  // tasks may outlive static destruction
  return *log;
}
LimitedLog& no_worker_log() {
  static auto* log = new LimitedLog;
  return *log;
}
// What makes one task fail (memory out) makes the next fail alike.
LimitedLog& task_failed_log() {
  static auto* log = new LimitedLog;
  return *log;
}

size_t page_size() {
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  return page;
}

// Stacks with a guard page below each, kept for reuse. Used by its worker's thread only.
class StackPool {
 public:
  ~StackPool() {
    for (auto& s : free_) release(s);
  }

  bctx::stack_context allocate() {
    if (!free_.empty()) {
      bctx::stack_context s = free_.back();
      free_.pop_back();
      return s;
    }
    const size_t page = page_size();
    void* base = ::mmap(nullptr, STACK_SIZE + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (::mprotect(base, page, PROT_NONE) != 0) {
      ::munmap(base, STACK_SIZE + page);
      throw std::bad_alloc();
    }
    bctx::stack_context s;
    s.size = STACK_SIZE;
    s.sp = static_cast<char*>(base) + page + STACK_SIZE;
    return s;
  }

  void deallocate(bctx::stack_context& s) {
    if (free_.size() < KEPT_STACKS) {
      free_.push_back(s);
    } else {
      release(s);
    }
  }

 private:
  static void release(bctx::stack_context& s) {
    const size_t page = page_size();
    ::munmap(static_cast<char*>(s.sp) - s.size - page, s.size + page);
  }

  std::vector<bctx::stack_context> free_;
};

// What the fiber library copies: a handle on the worker's pool.
struct PooledStack {
  StackPool* pool;
  bctx::stack_context allocate() { return pool->allocate(); }
  void deallocate(bctx::stack_context& s) { pool->deallocate(s); }
};

// A task to start, and what runs in its place when it cannot be.
struct Job {
  std::function<void()> body;
  std::function<void()> unstarted;
  bool counted = true;  // among running_tasks
};

struct Task {
  std::function<void()> body;
  size_t progress = 0;  // work since it last gave up its worker
  bool counted = true;
  bctx::fiber fiber;  // the task, while another runs
  bctx::fiber sink;   // its worker, while the task runs
  // The wait it is parked in.
  uint32_t wait = 0;
  bool woken = false;
  pollfd* fds = nullptr;
  Clock::time_point deadline{};
  size_t heap_index = NOT_TIMED;
  uint64_t serial = 0;  // unique in its worker, unlike its address
  int kept_fd = -1;     // open until the task ends: its client
  uint64_t turns = 1;   // times it gave up its thread, and one
};

// A task parked on a descriptor, and which of its wait's descriptors it is.
struct Parked {
  Task* task;
  uint32_t wait;
  uint32_t index;
};

// Who waits on a descriptor in this worker's set, and how it is registered there. Most waits arm
// a one-shot registration, for what every task parked on the descriptor wants: each of them is
// woken by what it waits for. A task's kept descriptor (its client), while no other wait is
// parked on it, is registered once for data and a hang-up, edge-triggered, and stays so between
// its waits: what the set reports meanwhile is kept here for the next wait, and a read that took
// all there was lets the next wait for data park without a call, as any data after that read is
// reported anew.
struct Waiter {
  std::vector<Parked> parked;  // most often one; keeps its room between waits
  uint32_t key = 0;            // the wait whose key the registration carries
  uint64_t armed_serial = 0;   // the task that registered it
  bool lasting = false;        // the kept descriptor's lasting registration
  uint32_t seen = 0;           // lasting: events reported and not yet taken by a wait
  bool drained = false;        // lasting: the task's last read took all there was
};

// What the lasting registration watches.
constexpr uint32_t LASTING_EVENTS = EPOLLIN | EPOLLRDHUP;

// Takes what a wait for `want` reports of the events seen on a lasting registration. Data is
// taken (the read that follows says what is left); a hang-up stays, and makes the descriptor
// readable (its end) for as long as it is open.
uint32_t take_seen(Waiter& w, uint32_t want) {
  uint32_t seen = w.seen;
  if (seen & (EPOLLRDHUP | EPOLLHUP)) seen |= EPOLLIN;
  const uint32_t got = seen & (want | EPOLLHUP | EPOLLERR);
  if (got) {
    w.seen &= ~EPOLLIN;
    w.drained = false;
  }
  return got;
}

// The poll events and their epoll forms; a hang-up and an error are reported whether asked for
// or not, so only the first four are ever asked for.
constexpr std::pair<short, uint32_t> EVENT_FORMS[] = {{POLLIN, EPOLLIN},     {POLLPRI, EPOLLPRI}, {POLLOUT, EPOLLOUT},
                                                      {POLLRDHUP, EPOLLRDHUP}, {POLLHUP, EPOLLHUP}, {POLLERR, EPOLLERR}};

uint32_t to_epoll(short events) {
  uint32_t e = 0;
  for (size_t i = 0; i < 4; ++i)
    if (events & EVENT_FORMS[i].first) e |= EVENT_FORMS[i].second;
  return e;
}

short to_poll(uint32_t events) {
  short e = 0;
  for (const auto& [poll_form, epoll_form] : EVENT_FORMS)
    if (events & epoll_form) e = short(e | poll_form);
  return e;
}

// What stands in for a task that cannot start; it runs outside any task and must not wait.
void run_unstarted(const std::function<void()>& unstarted) {
  if (!unstarted) return;
  try {
    unstarted();
  } catch (const std::exception& e) {
    task_failed_log().log(std::string(LOG_TASK_FAILED) + e.what());
  }
}

class Worker;
thread_local Worker* CURRENT_WORKER = nullptr;
thread_local Task* CURRENT_TASK = nullptr;
std::atomic<size_t> RUNNING{0};

class Worker {
 public:
  Worker() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll");
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_KEY;
    if (wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      const int err = errno;
      close_descriptors();
      throw std::system_error(err, std::generic_category(), "eventfd");
    }
  }
  // Only a worker whose thread could not be started is ever destroyed.
  ~Worker() { close_descriptors(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Its connections' tasks, by which the least loaded is found (a service task is not one).
  std::atomic<size_t> tasks{0};
  size_t index = 0;  // among the workers

  void post(Job job) {
    {
      std::lock_guard lock(inbox_mutex_);
      inbox_.push_back(std::move(job));
      has_inbox_.store(true);
    }
    if (sleeping_.load()) {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
  }

  [[noreturn]] void run() {
    CURRENT_WORKER = this;
    epoll_event events[MAX_EVENTS];
    for (;;) {
      int timeout = ready_.empty() ? next_timeout() : 0;
      if (timeout != 0) {
        sleeping_.store(true);
        if (has_inbox_.load()) timeout = 0;
      }
      const int n = ::epoll_wait(epoll_, events, MAX_EVENTS, timeout);
      sleeping_.store(false, std::memory_order_relaxed);
      for (int i = 0; i < n; ++i) on_event(events[i]);
      expire_timers();
      take_inbox();
      // What is ready now runs; what these make ready waits for the next look at the set.
      for (size_t batch = ready_.size(); batch > 0 && !ready_.empty(); --batch) {
        Task* t = ready_.front();
        ready_.pop_front();
        resume(t);
      }
    }
  }

  // In a task of this worker: parks it until one of `fds` is ready or `timeout_ms` passes.
  int wait(Task* t, pollfd* fds, nfds_t count, int timeout_ms) {
    uint32_t id = ++waits_;
    if (id == 0) id = ++waits_;
    int at_once = 0;
    nfds_t registered = 0;
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = 0;
      const int fd = fds[i].fd;
      if (fd < 0) continue;
      if (size_t(fd) >= waiters_.size()) waiters_.resize(std::max<size_t>(size_t(fd) + 1, waiters_.size() * 2));
      Waiter& slot = waiters_[size_t(fd)];
      const uint32_t want = to_epoll(fds[i].events);
      bool watched = true;
      bool armed = false;
      if (fd == t->kept_fd && want && (want & ~LASTING_EVENTS) == 0) {
        const bool mine = slot.lasting && slot.armed_serial == t->serial;
        if (const uint32_t got = mine ? take_seen(slot, want) : 0) {
          fds[i].revents = to_poll(got);
          ++at_once;
          continue;
        }
        // Registered anew, or looked at again when data may be left from the last read: either
        // call reports what is there now.
        if (slot.parked.empty()) {
          if (!mine || ((want & EPOLLIN) && !slot.drained)) watched = arm(slot, fd, id, t->serial, LASTING_EVENTS | EPOLLET);
          armed = true;
        }
      }
      if (!armed) watched = arm(slot, fd, id, t->serial, want | parked_events(slot) | EPOLLONESHOT);
      if (!watched) {
        fds[i].revents = unwatchable(fds[i].events);
        if (fds[i].revents) ++at_once;
        continue;
      }
      slot.parked.push_back(Parked{t, id, uint32_t(i)});
      ++registered;
    }
    if (at_once == 0 && (registered > 0 || timeout_ms >= 0)) {
      t->wait = id;
      t->woken = false;
      t->fds = fds;
      if (timeout_ms >= 0) {
        t->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        heap_push(t);
      }
      t->progress = 0;
      ++t->turns;
      t->sink = std::move(t->sink).resume();
      if (t->heap_index != NOT_TIMED) heap_remove(t);
      t->fds = nullptr;
    }
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      const int fd = fds[i].fd;
      if (fd >= 0 && size_t(fd) < waiters_.size()) std::erase_if(waiters_[size_t(fd)].parked, [&](const Parked& p) { return p.wait == id; });
      if (fds[i].revents) ++ready;
    }
    return ready;
  }

  // The task's last read of its kept descriptor `fd` took all there was, or may not have.
  void note_drained(const Task* t, int fd, bool drained) {
    if (fd < 0 || size_t(fd) >= waiters_.size()) return;
    Waiter& slot = waiters_[size_t(fd)];
    if (slot.lasting && slot.armed_serial == t->serial) slot.drained = drained;
  }

  // In a task of this worker: it goes behind the tasks ready now, and those that become ready
  // before its worker looks at its set again.
  void yield(Task* t) {
    t->progress = 0;
    t->wait = 0;
    t->woken = true;
    ++t->turns;
    ready_.push_back(t);
    t->sink = std::move(t->sink).resume();
  }

  StackPool stacks;

 private:
  void close_descriptors() {
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
    wake_ = epoll_ = -1;
  }

  // Registers `fd` for `events`, keyed by the wait `id`. False when epoll cannot watch it.
  bool arm(Waiter& slot, int fd, uint32_t id, uint64_t serial, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (uint64_t(id) << 32) | uint32_t(fd);
    int r = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
    if (r != 0 && errno == ENOENT) r = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    slot.key = r == 0 ? id : 0;
    slot.armed_serial = serial;
    slot.lasting = r == 0 && !(events & EPOLLONESHOT);
    slot.seen = 0;
    slot.drained = false;
    return r == 0;
  }

  // What the tasks parked on `slot` wait for.
  static uint32_t parked_events(const Waiter& slot) {
    uint32_t events = 0;
    for (const Parked& p : slot.parked) events |= to_epoll(p.task->fds[p.index].events);
    return events;
  }

  static bool still_waits(const Parked& p) { return p.task->wait == p.wait && p.task->fds; }

  // What poll answers at once for what epoll cannot watch: a file is always ready, a closed
  // descriptor is invalid. Takes errno from the failed registration.
  static short unwatchable(short events) {
    return errno == EPERM ? short(events & (POLLIN | POLLOUT)) : short(POLLNVAL);
  }

  void on_event(const epoll_event& ev) {
    if (ev.data.u64 == WAKE_KEY) {
      uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      return;
    }
    const size_t fd = uint32_t(ev.data.u64);
    const uint32_t id = uint32_t(ev.data.u64 >> 32);
    if (fd >= waiters_.size()) return;
    Waiter& w = waiters_[fd];
    if (w.key != id) return;  // a registration of a descriptor closed since
    if (w.lasting) {
      w.seen |= ev.events & (LASTING_EVENTS | EPOLLHUP | EPOLLERR);
      // Only its task's waits park on it. Data while only the hang-up is watched stays seen, for
      // the task's next wait for data.
      for (const Parked& p : w.parked) {
        if (!still_waits(p)) continue;
        pollfd& f = p.task->fds[p.index];
        if (const uint32_t got = take_seen(w, to_epoll(f.events))) {
          f.revents = to_poll(got);
          wake(p.task);
        }
      }
      return;
    }
    w.key = 0;  // one-shot: it fired
    const bool alone = w.parked.size() == 1;
    uint32_t left = 0;  // what the waits not woken still want
    for (const Parked& p : w.parked) {
      if (!still_waits(p)) continue;
      pollfd& f = p.task->fds[p.index];
      short got = short(to_poll(ev.events) & (f.events | POLLHUP | POLLERR | POLLNVAL));
      if (!got && alone) got = to_poll(ev.events);
      if (got) {
        f.revents = got;
        wake(p.task);
      } else {
        left |= to_epoll(f.events);
      }
    }
    if (left) {
      uint32_t again = ++waits_;
      if (again == 0) again = ++waits_;
      arm(w, int(fd), again, w.armed_serial, left | EPOLLONESHOT);
    }
  }

  void wake(Task* t) {
    if (t->woken) return;
    t->woken = true;
    ready_.push_back(t);
  }

  int next_timeout() const {
    if (timers_.empty()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.front()->deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1 << 30));
  }

  void expire_timers() {
    if (timers_.empty()) return;
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.front()->deadline <= now) {
      Task* t = timers_.front();
      heap_remove(t);
      wake(t);
    }
  }

  void take_inbox() {
    if (!has_inbox_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard lock(inbox_mutex_);
      taken_.swap(inbox_);  // both keep their room, so that posting allocates nothing
      has_inbox_.store(false);
    }
    for (auto& job : taken_) start(std::move(job));
    taken_.clear();
  }

  void start(Job job) {
    std::unique_ptr<Task> t;
    try {
      t = std::make_unique<Task>();
      t->counted = job.counted;
      t->body = std::move(job.body);
      t->serial = ++serials_;
      Task* raw = t.get();
      t->fiber = bctx::fiber(std::allocator_arg, PooledStack{&stacks}, [raw](bctx::fiber&& sink) {
        raw->sink = std::move(sink);
        try {
          raw->body();
        } catch (const bctx::detail::forced_unwind&) {
          throw;
        } catch (const std::exception& e) {
          task_failed_log().log(std::string(LOG_TASK_FAILED) + e.what());
        } catch (...) {
          task_failed_log().log(std::string(LOG_TASK_FAILED) + "unknown error");
        }
        raw->body = nullptr;  // what it holds goes while the task still runs
        return std::move(raw->sink);
      });
    } catch (const std::exception& e) {
      // No stack to be had (the address space or the memory is out): the body goes unrun, and
      // what it holds with it; what stands in for it runs in its place.
      job.body = nullptr;
      no_stack_log().log(std::string(LOG_TASK_FAILED) + "no stack: " + e.what());
      t.reset();
      run_unstarted(job.unstarted);
      if (job.counted) {
        tasks.fetch_sub(1);
        RUNNING.fetch_sub(1);
      }
      return;
    }
    ready_.push_back(t.release());
  }

  void resume(Task* t) {
    CURRENT_TASK = t;
    t->fiber = std::move(t->fiber).resume();
    CURRENT_TASK = nullptr;
    if (!t->fiber) {
      if (t->counted) {
        RUNNING.fetch_sub(1);
        tasks.fetch_sub(1);
      }
      delete t;
    }
  }

  // A binary heap of the timed waits, earliest first; each task knows its place in it.
  void heap_push(Task* t) {
    t->heap_index = timers_.size();
    timers_.push_back(t);
    sift_up(t->heap_index);
  }
  void heap_remove(Task* t) {
    const size_t i = t->heap_index;
    t->heap_index = NOT_TIMED;
    Task* last = timers_.back();
    timers_.pop_back();
    if (last == t) return;
    timers_[i] = last;
    last->heap_index = i;
    sift_up(i);
    sift_down(last->heap_index);
  }
  void sift_up(size_t i) {
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!(timers_[i]->deadline < timers_[parent]->deadline)) break;
      swap_at(i, parent);
      i = parent;
    }
  }
  void sift_down(size_t i) {
    for (;;) {
      size_t least = i;
      for (size_t c = 2 * i + 1; c <= 2 * i + 2 && c < timers_.size(); ++c)
        if (timers_[c]->deadline < timers_[least]->deadline) least = c;
      if (least == i) return;
      swap_at(i, least);
      i = least;
    }
  }
  void swap_at(size_t a, size_t b) {
    std::swap(timers_[a], timers_[b]);
    timers_[a]->heap_index = a;
    timers_[b]->heap_index = b;
  }

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex inbox_mutex_;
  std::vector<Job> inbox_;
  std::vector<Job> taken_;  // the inbox's jobs being started
  std::atomic<bool> has_inbox_{false};
  std::atomic<bool> sleeping_{false};
  std::deque<Task*> ready_;
  std::vector<Waiter> waiters_;
  std::vector<Task*> timers_;
  uint32_t waits_ = 0;
  uint64_t serials_ = 0;
};

// Half the CPUs the calling thread may run on now, as a count of workers: the proxy's clients and
// the gateway's answers need CPUs of the same machine, and more workers than CPUs left free for
// them only wake more often for fewer events each, at more CPU a request. At least two, so that a
// task that does wait in a call holds up only its own worker's share.
size_t workers_wanted() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const size_t cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? size_t(CPU_COUNT(&set)) : 2;
  return std::clamp<size_t>(cpus / 2, 2, MAX_WORKERS);
}

// The workers, made as they are first wanted and kept for the process's life. New tasks go to
// as many of them as `workers_wanted` gives now, so that a process confined to fewer CPUs later
// (taskset, a CPU set) does not spread its connections over more threads than it can run.
class Workers {
 public:
  // The worker for a new task; nullptr when none can be had.
  Worker* pick() {
    const size_t wanted = workers_wanted();
    size_t made = made_.load();
    if (made < wanted && Clock::now().time_since_epoch().count() >= retry_at_.load(std::memory_order_relaxed))
      made = grow(wanted);
    const size_t usable = std::min(made, wanted);
    if (usable == 0) return nullptr;
    // The least loaded, from a turning start so that ties spread.
    const size_t first = turn_.fetch_add(1, std::memory_order_relaxed) % usable;
    Worker* best = all_[first].load();
    for (size_t k = 1; k < usable; ++k) {
      Worker* w = all_[(first + k) % usable].load();
      if (w->tasks.load(std::memory_order_relaxed) < best->tasks.load(std::memory_order_relaxed)) best = w;
    }
    // A task started from a task (a connection from the accept loop) stays on its worker when
    // that one is as little loaded: handing it to another would wake that thread.
    Worker* here = CURRENT_WORKER;
    if (here && here->index < usable &&
        here->tasks.load(std::memory_order_relaxed) <= best->tasks.load(std::memory_order_relaxed))
      return here;
    return best;
  }

 private:
  size_t grow(size_t wanted) {
    std::lock_guard lock(mutex_);
    size_t made = made_.load();
    while (made < wanted) {
      try {
        auto w = std::make_unique<Worker>();
        Worker* raw = w.get();
        raw->index = made;
        std::thread([raw] { raw->run(); }).detach();
        all_[made].store(w.release());
        made_.store(++made);
      } catch (const std::exception& e) {
        // Its descriptors went with it; the next attempt waits, so that connections coming
        // while no thread can be made cost no attempt each.
        retry_at_.store((Clock::now() + WORKER_RETRY_PAUSE).time_since_epoch().count());
        no_worker_log().log(std::string(LOG_TASK_FAILED) + "no worker thread: " + e.what());
        break;
      }
    }
    return made;
  }

  std::mutex mutex_;
  std::array<std::atomic<Worker*>, MAX_WORKERS> all_{};
  std::atomic<size_t> made_{0};
  std::atomic<size_t> turn_{0};
  std::atomic<Clock::rep> retry_at_{0};
};

Workers& workers() {
  static auto* all = new Workers;  // its threads outlive static destruction
  return *all;
}

// A fixed number of threads for blocking calls, made as they are first wanted and kept; a call
// that finds none free waits in the queue for the next one, however many arrive.
class BlockingThreads {
 public:
  // False when the call cannot be run at all: no thread is there and none can be made.
  bool run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return true;
    }
    if (threads_ < BLOCKING_THREADS) {
      try {
        std::thread([this] { serve(); }).detach();
        ++threads_;
        return true;
      } catch (const std::system_error&) {
      }
    }
    if (threads_ > 0) return true;  // the next one free takes it
    queue_.pop_back();
    return false;
  }

  size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

BlockingThreads& blocking_threads() {
  static auto* threads = new BlockingThreads;  // its threads may outlive static destruction
  return *threads;
}

}  // namespace

namespace {

bool spawn(Job job) {
  Worker* w = workers().pick();
  if (!w) {
    job.body = nullptr;
    run_unstarted(job.unstarted);
    return false;
  }
  if (job.counted) {
    w->tasks.fetch_add(1);
    RUNNING.fetch_add(1);
  }
  w->post(std::move(job));
  return true;
}

}  // namespace

bool spawn_task(std::function<void()> task, std::function<void()> unstarted) {
  return spawn(Job{std::move(task), std::move(unstarted), true});
}

bool spawn_service_task(std::function<void()> task) { return spawn(Job{std::move(task), {}, false}); }

void task_progress(size_t bytes) {
  Task* t = CURRENT_TASK;
  if (!t) return;
  t->progress += std::max(bytes, LEAST_PROGRESS);
  if (t->progress >= YIELD_SHARE) CURRENT_WORKER->yield(t);
}

bool in_task() { return CURRENT_TASK != nullptr; }

int io_wait(pollfd* fds, nfds_t count, int timeout_ms) {
  Task* t = CURRENT_TASK;
  if (!t || timeout_ms == 0) return ::poll(fds, count, timeout_ms);
  return CURRENT_WORKER->wait(t, fds, count, timeout_ms < 0 ? -1 : timeout_ms);
}

void io_kept_open(int fd) {
  if (CURRENT_TASK) CURRENT_TASK->kept_fd = fd;
}

void io_read_drained(int fd, bool drained) {
  Task* t = CURRENT_TASK;
  if (t && fd == t->kept_fd) CURRENT_WORKER->note_drained(t, fd, drained);
}

uint64_t io_turns() {
  Task* t = CURRENT_TASK;
  return t ? t->turns : 0;
}

bool run_blocking(const std::function<void()>& work) {
  if (!in_task()) {
    work();
    return true;
  }
  const int done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done_fd < 0) return false;
  std::atomic<bool> done{false};
  const bool handed = blocking_threads().run([&work, &done, done_fd] {
    work();
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(done_fd, &one, sizeof one);
    done.store(true, std::memory_order_release);  // the last touch of this task's state
  });
  while (handed && !done.load(std::memory_order_acquire)) {
    pollfd p{done_fd, POLLIN, 0};
    io_wait(&p, 1, -1);
  }
  ::close(done_fd);
  return handed;
}

size_t blocking_threads_made() { return blocking_threads().threads(); }

size_t running_tasks() { return RUNNING.load(); }

}  // namespace orvane::proxy
