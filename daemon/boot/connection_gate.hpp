#pragma once
// The count of a listener's open connections, by peer address, and the rule
// that keeps one peer (or a crowd of them) from holding every place: at most
// `per_peer` connections from one address and `total` in all. A connection
// over a bound takes the place of the oldest connection that is still
// waiting for its request (of the same peer when that peer is at its bound),
// so idle and slow clients yield to fresh ones; when every counted
// connection is already being answered, the new one is turned away.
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
  ConnectionGate(size_t per_peer, size_t total) : per_peer_(per_peer), total_(total) {}

  struct Admission {
    // The new connection's id; none: turn it away.
    std::optional<uint64_t> id;
    // A connection to close now, whose place the new one takes; it has
    // already left the count.
    std::optional<uint64_t> evicted;
  };

  // A new connection from `peer` (its address without the port).
  Admission admit(std::string_view peer);
  // The connection's request is in: it is answered, no longer evicted.
  void answering(uint64_t id);
  // Its answer is out: it waits for its next request, and may be evicted.
  void waiting(uint64_t id);
  // The connection ended (a no-op for one that was evicted or already left).
  void leave(uint64_t id);

  // Connections counted now: all of them, and those of one peer.
  size_t open() const;
  size_t open_from(std::string_view peer) const;

 private:
  struct Entry {
    std::string peer;
    bool answering = false;
  };
  struct Counts {
    std::map<uint64_t, Entry> by_id;  // ids rise with time: the first waiting one is the oldest
    std::map<std::string, size_t, std::less<>> by_peer;
    uint64_t next = 1;
  };
  static void drop(Counts& c, std::map<uint64_t, Entry>::iterator it);

  size_t per_peer_;
  size_t total_;
  mutable bound::Guarded<Counts> counts_{bound::leaf_lock_level};
};

}  // namespace halvorix::daemon
