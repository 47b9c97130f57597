#pragma once
// A TCP socket as a synchronous stream for the HTTP parser and serializer.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "proxy/io_tasks.h"

namespace orvane::proxy {

class SocketStream {
 public:
  // `fd` is non-blocking: every wait goes through io_wait, so that a task waits, not its thread.
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  int fd() const { return fd_; }

  // Reads give up with `timed_out` once `deadline` has passed; nullopt: they wait for ever.
  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
    first_byte_by_.reset();
    stall_limit_.reset();
  }
  // Reads take as long as they take while bytes keep coming: each gives up with `timed_out`
  // once it has waited `limit` for its first byte.
  void set_read_stall_limit(std::chrono::milliseconds limit) {
    deadline_.reset();
    first_byte_by_.reset();
    stall_limit_ = limit;
  }
  // The next read waits at most `first_wait` for a first byte; from that byte on, reads give up
  // once `then_within` has passed.
  void set_read_deadline_after_first_byte(std::chrono::milliseconds first_wait, std::chrono::milliseconds then_within) {
    deadline_.reset();
    stall_limit_.reset();
    first_byte_by_ = std::chrono::steady_clock::now() + first_wait;
    then_within_ = then_within;
  }

  // The next read waits for the socket before it reads: what it reads has most likely not come
  // yet (the next request of a kept-alive client), and a read that finds nothing costs a call.
  // The wait reports data already there at once.
  void wait_before_next_read() { wait_first_ = true; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    bool read_now = !std::exchange(wait_first_, false);
    std::optional<std::chrono::steady_clock::time_point> stalled_by;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;; read_now = true) {
        ssize_t n = read_now ? ::recv(fd_, b.data(), b.size(), 0) : -1;
        if (!read_now) errno = EAGAIN;
        if (n > 0) {
          io_read_drained(fd_, size_t(n) < b.size());
          if (first_byte_by_) {
            deadline_ = std::chrono::steady_clock::now() + then_within_;
            first_byte_by_.reset();
          }
          task_progress(size_t(n));
          return size_t(n);
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
        if (read_now) io_read_drained(fd_, true);
        int timeout = -1;
        if (stall_limit_ && !stalled_by) stalled_by = std::chrono::steady_clock::now() + *stall_limit_;
        if (auto by = first_byte_by_ ? first_byte_by_ : deadline_ ? deadline_ : stalled_by) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*by - std::chrono::steady_clock::now()).count();
          if (left <= 0) {
            ec = boost::asio::error::timed_out;
            return 0;
          }
          timeout = int(std::min<long long>(left, 1 << 30));
        }
        pollfd p{fd_, POLLIN, 0};
        io_wait(&p, 1, timeout);
      }
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // One gathered send per call, so a chunk leaves as one segment. MSG_NOSIGNAL: a client that
  // has gone away gives EPIPE here, never SIGPIPE.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    iovec iov[16];
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) {
        task_progress(size_t(n));  // a stream that never has to wait still takes turns
        return size_t(n);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        io_wait(&p, 1, -1);
        continue;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  bool wait_first_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::time_point> first_byte_by_;
  std::chrono::milliseconds then_within_{0};
  std::optional<std::chrono::milliseconds> stall_limit_;
};

}  // namespace orvane::proxy
