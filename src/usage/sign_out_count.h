#pragma once
// How many sign-outs this process has seen. Work begun on the account's behalf before a
// sign-out (a pasted key's check, a sign-in's poll) stores nothing after it: it takes the count
// when it begins and compares it again under STATE_LOCK, which a sign-out holds while it
// raises the count.
#include <cstdint>

namespace orvane {

uint64_t sign_out_count();
// Called by sign-out, under STATE_LOCK, once the keys are gone.
void count_sign_out();

}  // namespace orvane
