#pragma once
// Who opened a loopback TCP connection: the user owning the socket at its other end, as the
// kernel records it. The proxy signs what it forwards with its own user's key, so it serves
// that user's programs only.
#include <sys/types.h>

#include <string>

#include "core/result.h"

namespace orvane::proxy {

// Where the owner is looked for, in this order; tests turn one off or point the tables elsewhere.
struct PeerOwnerSources {
  bool socket_diag = true;            // the kernel's socket diagnostics over netlink
  std::string proc_net = "/proc/net";  // the folder of the tcp and tcp6 tables; empty: not read
};

// Why the owner is not known.
struct PeerOwnerError {
  // The peer socket is no process's any more (closed, or in TIME_WAIT, where the kernel keeps
  // no owner): nobody is left to answer.
  bool gone = false;
  std::string text;  // one line naming both ends
};

// The uid owning the socket at the other end of the connected TCP socket `fd`.
[[nodiscard]] Result<uid_t, PeerOwnerError> peer_owner(int fd, const PeerOwnerSources& sources = {});

}  // namespace orvane::proxy
