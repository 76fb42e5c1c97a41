#pragma once
// The memory of the program's own statuses that a forge client posted: per
// (repo, commit) the exact body it last sent, so that posting the same status
// again sends nothing. Both clients keep one. The key is "{repo in lower
// case}@{commit}"; past 10,000 entries the memory starts again empty. Its
// lock is held only around a look-up or a change, never across a request.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bound/checked_lock.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::forge {

class StatusMemory {
 public:
  // True when `body` is news for the commit: it is recorded and the caller
  // posts it; false when the memory holds exactly this body already.
  bool claim(std::string_view repo, std::string_view sha, const std::string& body);
  // The memory forgets the commit (a post failed, or the forge shows none).
  void forget(std::string_view repo, std::string_view sha);
  bool holds(std::string_view repo, std::string_view sha, std::string_view body);
  // The forge shows this body as the commit's own status (none: a state
  // this client does not post): a post of the same body would change
  // nothing there, so the memory holds it.
  void remember_shown(std::string_view repo, std::string_view sha, const std::optional<std::string>& body);
  // The forge shows `shown` on the commit: a remembered post of another
  // state (its body's "state") was changed by someone else, and is
  // forgotten so the next post of it reaches the forge again.
  void forget_drifted(std::string_view repo, std::string_view sha, std::optional<StatusState> shown);

  static std::string key(std::string_view repo, std::string_view sha);

 private:
  bound::CheckedMutex lock_{bound::leaf_lock_level};
  std::map<std::string, std::string> memory_;
};

}  // namespace halvorix::forge
