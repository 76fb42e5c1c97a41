#pragma once
// Wrong password tries, for the sign-in's brake: ten wrong tries of one key
// (a tenant and an account name) within five minutes hold the key back
// until the oldest of them is five minutes old. A try counts from the
// moment it starts: tries still being checked take their place under the
// ten, so tries sent at once are never all checked. The keys kept are
// bounded: tries older than the window are swept, and past the bound the
// key tried least lately goes (a key held back, or with tries in flight,
// only when every key kept is), so keys made up by the thousand can neither
// grow it without end nor free a held key.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

class WrongTries {
 public:
  static constexpr size_t kMaxWrongTries = 10;
  static constexpr uint64_t kWindowSecs = 300;
  static constexpr size_t kMaxNames = 10000;

  // How a try that began ended: the password was right (the key's wrong
  // tries are forgotten), wrong (one more), or nothing was checked.
  enum class Outcome : uint8_t { right, wrong, unchecked };

  explicit WrongTries(size_t max_names = kMaxNames) : max_names_(max_names) {}

  // The key of an account name in a tenant.
  static std::string key(std::string_view tenant, std::string_view name);

  // Whether a try of the key may start now (its wrong tries in the window
  // and its tries in flight are fewer than ten); a try that may is in
  // flight until finish().
  bool begin(const std::string& key, uint64_t now);
  void finish(const std::string& key, Outcome outcome, uint64_t now);
  // Whether a try could start now, starting none.
  bool allowed(const std::string& key, uint64_t now);
  // The keys kept now.
  size_t names() const;

 private:
  struct Entry {
    std::vector<uint64_t> wrong;
    size_t in_flight = 0;
  };
  void bound_keys(std::map<std::string, Entry>& tries, uint64_t now) const;

  size_t max_names_;
  mutable bound::Guarded<std::map<std::string, Entry>> tries_{bound::leaf_lock_level};
};

}  // namespace halvorix::daemon
