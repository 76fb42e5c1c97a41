#include "daemon/web/wrong_tries.hpp"

#include <algorithm>

namespace halvorix::daemon {

namespace detail_wrong_tries {

void drop_old(std::vector<uint64_t>& list, uint64_t now) {
  std::erase_if(list, [&](uint64_t at) { return at + WrongTries::kWindowSecs <= now; });
}

}  // namespace detail_wrong_tries

std::string WrongTries::key(std::string_view tenant, std::string_view name) {
  // A tenant's name holds no line feed, so the pair is told apart.
  std::string out(tenant);
  out += '\n';
  out += name;
  return out;
}

bool WrongTries::allowed(const std::string& key, uint64_t now) {
  auto tries = tries_.lock();
  auto it = tries->find(key);
  if (it == tries->end()) return true;
  detail_wrong_tries::drop_old(it->second.wrong, now);
  return it->second.wrong.size() + it->second.in_flight < kMaxWrongTries;
}

bool WrongTries::begin(const std::string& key, uint64_t now) {
  auto tries = tries_.lock();
  Entry& e = (*tries)[key];
  detail_wrong_tries::drop_old(e.wrong, now);
  if (e.wrong.size() + e.in_flight >= kMaxWrongTries) return false;
  e.in_flight += 1;
  bound_keys(*tries, now);
  return true;
}

void WrongTries::finish(const std::string& key, Outcome outcome, uint64_t now) {
  auto tries = tries_.lock();
  Entry& e = (*tries)[key];
  if (e.in_flight > 0) e.in_flight -= 1;
  detail_wrong_tries::drop_old(e.wrong, now);
  if (outcome == Outcome::wrong) e.wrong.push_back(now);
  if (outcome == Outcome::right) e.wrong.clear();
  if (e.wrong.empty() && e.in_flight == 0) tries->erase(key);
  bound_keys(*tries, now);
}

void WrongTries::bound_keys(std::map<std::string, Entry>& tries, uint64_t now) const {
  if (tries.size() <= max_names_) return;
  // Over the bound: sweep every key's old tries, then, when still over, let
  // go of the keys whose last wrong try is oldest.
  for (auto i = tries.begin(); i != tries.end();) {
    detail_wrong_tries::drop_old(i->second.wrong, now);
    i = i->second.wrong.empty() && i->second.in_flight == 0 ? tries.erase(i) : std::next(i);
  }
  // A key held back, or being tried, goes last: otherwise made-up names by
  // the thousand would free it.
  const auto kept_back = [](const Entry& e) { return e.in_flight > 0 || e.wrong.size() >= kMaxWrongTries; };
  const auto last = [](const Entry& e) { return e.wrong.empty() ? uint64_t{0} : e.wrong.back(); };
  while (tries.size() > max_names_) {
    auto oldest = tries.end();
    bool oldest_held = true;
    for (auto i = tries.begin(); i != tries.end(); ++i) {
      const bool held = kept_back(i->second);
      if (oldest == tries.end() || (oldest_held && !held) ||
          (held == oldest_held && last(i->second) < last(oldest->second))) {
        oldest = i;
        oldest_held = held;
      }
    }
    tries.erase(oldest);
  }
}

size_t WrongTries::names() const { return tries_.lock()->size(); }

}  // namespace halvorix::daemon
