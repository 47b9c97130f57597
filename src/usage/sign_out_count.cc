#include "usage/sign_out_count.h"

#include <atomic>

namespace orvane {

namespace {

std::atomic<uint64_t> sign_outs{0};

}  // namespace

uint64_t sign_out_count() { return sign_outs.load(); }

void count_sign_out() { sign_outs.fetch_add(1); }

}  // namespace orvane
