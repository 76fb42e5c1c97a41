/*
 * Keeps two maps in step under one lock: the connections by id, and how many of them each peer
 * has. admit adds to both and drop takes from both; nothing else changes the counts. The gate
 * closes no socket: it hands the evicted id to its caller, and later calls with that id find
 * nothing and do nothing.
 */
#include "daemon/boot/connection_gate.hpp"

namespace halvorix::daemon {

void ConnectionGate::drop(Counts& c, std::map<uint64_t, Entry>::iterator it) {
  // The peer's count goes down before the entry is erased, since the peer's name is read from that
  // entry. A count that reaches zero is removed, so the map holds only peers with open
  // connections.
  auto peer = c.by_peer.find(it->second.peer);
  if (peer != c.by_peer.end() && --peer->second == 0) c.by_peer.erase(peer);
  c.by_id.erase(it);
}

std::map<uint64_t, ConnectionGate::Entry>::iterator ConnectionGate::oldest(Counts& c, State state,
                                                                           std::optional<std::string_view> peer) const {
  for (auto it = c.by_id.begin(); it != c.by_id.end(); ++it) {
    if (it->second.state != state || (peer && it->second.peer != *peer)) continue;
    // Without a probe, or with no socket given (fd -1), the connection counts as quiet and may be
    // taken.
    if (quiet_ && it->second.fd >= 0 && !quiet_(it->second.fd)) continue;
    return it;
  }
  return c.by_id.end();
}

ConnectionGate::Admission ConnectionGate::admit(std::string_view peer, int fd) {
  auto c = counts_.lock();
  Admission out;
  auto seen = c->by_peer.find(peer);
  const size_t from_peer = seen == c->by_peer.end() ? 0 : seen->second;
  const bool peer_full = from_peer >= per_peer_;
  if (peer_full || c->by_id.size() >= total_) {
    // A peer at its bound gives up one of its own kept connections; the
    // bound of all, a kept one of anybody's, else a fresh one.
    auto victim = oldest(*c, State::kept, peer_full ? std::optional(peer) : std::nullopt);
    if (victim == c->by_id.end() && !peer_full) victim = oldest(*c, State::fresh, std::nullopt);
    if (victim == c->by_id.end()) return out;
    out.evicted = victim->first;
    drop(*c, victim);
  }
  const uint64_t id = c->next++;
  c->by_id.emplace(id, Entry{std::string(peer), fd, State::fresh});
  c->by_peer[std::string(peer)] += 1;
  out.id = id;
  return out;
}

void ConnectionGate::answering(uint64_t id) {
  auto c = counts_.lock();
  if (auto it = c->by_id.find(id); it != c->by_id.end()) it->second.state = State::answering;
}

void ConnectionGate::waiting(uint64_t id) {
  auto c = counts_.lock();
  if (auto it = c->by_id.find(id); it != c->by_id.end()) it->second.state = State::kept;
}

void ConnectionGate::leave(uint64_t id) {
  auto c = counts_.lock();
  if (auto it = c->by_id.find(id); it != c->by_id.end()) drop(*c, it);
}

size_t ConnectionGate::open() const { return counts_.lock()->by_id.size(); }

size_t ConnectionGate::open_from(std::string_view peer) const {
  auto c = counts_.lock();
  auto it = c->by_peer.find(peer);
  return it == c->by_peer.end() ? 0 : it->second;
}

}  // namespace halvorix::daemon
