#include "daemon/web/wrong_tries.hpp"

#include <algorithm>

namespace halvorix::daemon {

namespace detail_wrong_tries {

void drop_old(std::vector<uint64_t>& list, uint64_t now) {
  std::erase_if(list, [&](uint64_t at) { return at + WrongTries::kWindowSecs <= now; });
}

}  // namespace detail_wrong_tries

bool WrongTries::allowed(const std::string& name, uint64_t now) {
  auto tries = tries_.lock();
  auto it = tries->find(name);
  if (it == tries->end()) return true;
  detail_wrong_tries::drop_old(it->second, now);
  if (it->second.empty()) {
    tries->erase(it);
    return true;
  }
  return it->second.size() < kMaxWrongTries;
}

void WrongTries::failed(const std::string& name, uint64_t now) {
  auto tries = tries_.lock();
  auto& list = (*tries)[name];
  detail_wrong_tries::drop_old(list, now);
  list.push_back(now);
  if (tries->size() <= max_names_) return;
  // Over the bound: sweep every name's old tries, then, when still over,
  // let go of the names whose last wrong try is oldest.
  for (auto i = tries->begin(); i != tries->end();) {
    detail_wrong_tries::drop_old(i->second, now);
    i = i->second.empty() ? tries->erase(i) : std::next(i);
  }
  // A name held back goes last: otherwise made-up names by the thousand
  // would free it.
  while (tries->size() > max_names_) {
    auto oldest = tries->end();
    bool oldest_held = true;
    for (auto i = tries->begin(); i != tries->end(); ++i) {
      const bool held = i->second.size() >= kMaxWrongTries;
      if (oldest == tries->end() || (oldest_held && !held) ||
          (held == oldest_held && i->second.back() < oldest->second.back())) {
        oldest = i;
        oldest_held = held;
      }
    }
    tries->erase(oldest);
  }
}

void WrongTries::succeeded(const std::string& name) { tries_.lock()->erase(name); }

size_t WrongTries::names() const { return tries_.lock()->size(); }

}  // namespace halvorix::daemon
