/*
 * Guards one optional login with a mutex and pairs each copy handed out with a counter that
 * decides whether its holder may still empty the slot.
 */
#include "desktop_login/pending_login.h"

#include <mutex>
#include <new>

namespace orvane {

namespace {

struct Slot {
  std::mutex mutex;
  std::optional<PendingLogin> login;
  uint64_t generation = 0;
};

// Never destroyed: a poll task may still run while the process exits.
Slot& slot() {
  // Placement new into static bytes registers no destructor at exit.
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
  return PendingTicket{*s.login, s.generation};
}

bool clear_pending_login_if_current(const PendingTicket& ticket) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // A ticket taken at generation 1 fails once another set makes it 2, even if both logins are
  // identical.
  if (s.generation != ticket.generation) return false;
  s.login.reset();
  ++s.generation;
  return true;
}

void clear_pending_login() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.login.reset();
  // Raised even when the slot was already empty.
  ++s.generation;
}

}  // namespace orvane
