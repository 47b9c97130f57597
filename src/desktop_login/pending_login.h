#pragma once
// PendingLogin: the process-wide slot of the sign-in in progress. Never written to disk.
//
// Every change of the slot raises its generation; a poll that started under one generation
// may empty the slot only while that generation is still current, so a sign-in started while
// the poll was under way survives it. The slot also keeps the sign-out mark taken when the
// sign-in began (core/sign_out_mark.h): its approval is not stored after a sign-out in any
// process.
//
// Lock order: STATE_LOCK, then the slot's lock (sign-out clears it under STATE_LOCK); the slot's
// lock is held only to read, copy, replace or empty the slot, never across a request.
#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

struct PendingLogin {
  std::string login_id;
  std::string poll_secret;  // sent only in the body of poll requests; never shown or logged
  std::string sign_out_mark;  // the sign-out mark when login_start began
};

// What a poll copies out of the slot before its request.
struct PendingTicket {
  PendingLogin login;
  uint64_t generation = 0;
};

// Fills the slot, replacing whatever it held.
void set_pending_login(PendingLogin login);
// A copy of the slot, or none when it is empty.
std::optional<PendingTicket> pending_login_ticket();
// Empties the slot when nothing changed it since `ticket` was taken; true when it did.
bool clear_pending_login_if_current(const PendingTicket& ticket);
// Empties the slot (login_cancel, sign-out).
void clear_pending_login();

}  // namespace orvane
