#include "desktop_login/pending_login.h"

#include <mutex>
#include <new>

#include "usage/sign_out_count.h"

namespace orvane {

namespace {

struct Slot {
  std::mutex mutex;
  std::optional<PendingLogin> login;
  uint64_t generation = 0;
};

// Never destroyed: a poll task may still run while the process exits.
Slot& slot() {
  alignas(Slot) static unsigned char storage[sizeof(Slot)];
  static Slot* s = ::new (storage) Slot();
  return *s;
}

}  // namespace

void set_pending_login(PendingLogin login) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.login = std::move(login);
  ++s.generation;
}

std::optional<PendingTicket> pending_login_ticket() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.login) return std::nullopt;
  return PendingTicket{*s.login, s.generation, sign_out_count()};
}

bool clear_pending_login_if_current(const PendingTicket& ticket) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.generation != ticket.generation) return false;
  s.login.reset();
  ++s.generation;
  return true;
}

bool signed_out_since(const PendingTicket& ticket) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return sign_out_count() != ticket.sign_outs;
}

void clear_pending_login(PendingClear why) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.login.reset();
  ++s.generation;
  if (why == PendingClear::SignOut) count_sign_out();
}

}  // namespace orvane
