#pragma once
// The count of a listener's open connections, by peer address, and the rule
// that keeps one peer (or a crowd of them) from holding every place: at most
// `per_peer` connections from one address and `total` in all.
//
// A connection is fresh until its first request comes, answering from the
// first byte of a request until its answer is out, and kept (alive, idle)
// while it waits for its next request. A new connection over its peer's
// bound takes the place of that peer's oldest kept connection; over the
// total, of the oldest kept connection of any peer, else of the oldest fresh
// one. A connection whose socket holds bytes not yet read is never taken
// (its request is on its way). When none may be taken, the new connection is
// turned away: its caller answers it 503 with Retry-After.
//
// Thread-safe: the listener admits on its accepting thread and connections
// leave from wherever they end.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

class ConnectionGate {
 public:
  // Whether a connection's socket has nothing waiting to be read; asked
  // under the gate's lock, so it must take no lock itself.
  using Quiet = bool (*)(int fd);

  ConnectionGate(size_t per_peer, size_t total, Quiet quiet = nullptr)
      : per_peer_(per_peer), total_(total), quiet_(quiet) {}

  struct Admission {
    // The new connection's id; none: turn it away.
    std::optional<uint64_t> id;
    // A connection to close now, whose place the new one takes; it has
    // already left the count.
    std::optional<uint64_t> evicted;
  };

  // A new connection from `peer` (its address without the port) on socket
  // `fd`, which stays open while the connection is counted.
  Admission admit(std::string_view peer, int fd = -1);
  // A request of the connection is coming in or being answered: it is not
  // evicted.
  void answering(uint64_t id);
  // Its answer is out: it is kept alive for its next request, and may be
  // evicted.
  void waiting(uint64_t id);
  // The connection ended (a no-op for one that was evicted or already left).
  void leave(uint64_t id);

  // Connections counted now: all of them, and those of one peer.
  size_t open() const;
  size_t open_from(std::string_view peer) const;

 private:
  enum class State : uint8_t { fresh, answering, kept };
  struct Entry {
    std::string peer;
    int fd = -1;
    State state = State::fresh;
  };
  struct Counts {
    std::map<uint64_t, Entry> by_id;  // ids rise with time: the first of a kind is the oldest
    std::map<std::string, size_t, std::less<>> by_peer;
    uint64_t next = 1;
  };
  static void drop(Counts& c, std::map<uint64_t, Entry>::iterator it);
  // The oldest connection in `state` (of `peer` when given) that may be
  // taken; end() when none.
  std::map<uint64_t, Entry>::iterator oldest(Counts& c, State state, std::optional<std::string_view> peer) const;

  size_t per_peer_;
  size_t total_;
  Quiet quiet_;
  mutable bound::Guarded<Counts> counts_{bound::leaf_lock_level};
};

}  // namespace halvorix::daemon
