#pragma once
// The async runtime: the worker pool that the network commands (and the other
// background work of the shell) run on.
#include <boost/asio/thread_pool.hpp>

namespace orvane {

// Created on first use and never destroyed: a task still waiting on the gateway when
// the process ends must not hold up the exit (its call simply gets no answer).
boost::asio::thread_pool& async_runtime();

}  // namespace orvane
