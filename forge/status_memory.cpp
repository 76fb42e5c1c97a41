/*
 * Keeps, per repository and commit, the last status body posted or shown, so that an unchanged
 * status is not sent twice. A caller claims a body before posting it and forgets the commit if the
 * post fails; what the forge shows then confirms or drops the entry. The methods that touch the
 * map take the lock after building the key.
 */
#include "forge/status_memory.hpp"

#include <nlohmann/json.hpp>

#include "base/json_member.hpp"

namespace halvorix::forge {

namespace detail_status_memory {

constexpr size_t bound = 10'000;

// The state of a remembered body, or none when it does not read.
std::optional<StatusState> remembered_state(const std::string& body) {
  // With exceptions off, broken JSON gives a discarded value, which is no object and so yields
  // none.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return read_status_state(base::json_text(base::json_member(parsed, "state")));
}

}  // namespace detail_status_memory

std::string StatusMemory::key(std::string_view repo, std::string_view sha) {
  std::string k(repo);
  // Only ASCII letters of the repository are lowered; the commit stays as given: "Acme/App" and
  // "3F" give "acme/app@3F".
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  k += '@';
  k += sha;
  return k;
}

bool StatusMemory::claim(std::string_view repo, std::string_view sha, const std::string& body) {
  const std::string k = key(repo, sha);
  auto guard = lock_.lock();
  auto it = memory_.find(k);
  // Look-up and record share one lock, so of two threads claiming the same new body only one gets
  // true.
  if (it != memory_.end() && it->second == body) return false;
  if (memory_.size() > detail_status_memory::bound) memory_.clear();
  memory_.insert_or_assign(k, body);
  return true;
}

void StatusMemory::forget(std::string_view repo, std::string_view sha) {
  const std::string k = key(repo, sha);
  auto guard = lock_.lock();
  memory_.erase(k);
}

bool StatusMemory::holds(std::string_view repo, std::string_view sha, std::string_view body) {
  const std::string k = key(repo, sha);
  auto guard = lock_.lock();
  auto it = memory_.find(k);
  return it != memory_.end() && it->second == body;
}

void StatusMemory::remember_shown(std::string_view repo, std::string_view sha, const std::optional<std::string>& body) {
  if (sha.empty()) return;
  const std::string k = key(repo, sha);
  auto guard = lock_.lock();
  if (!body) {
    memory_.erase(k);
    return;
  }
  if (memory_.size() > detail_status_memory::bound) memory_.clear();
  memory_.insert_or_assign(k, *body);
}

void StatusMemory::forget_drifted(std::string_view repo, std::string_view sha, std::optional<StatusState> shown) {
  if (!shown || sha.empty()) return;
  const std::string k = key(repo, sha);
  auto guard = lock_.lock();
  auto it = memory_.find(k);
  // An unreadable body has no state, differs from `shown` and is dropped too.
  if (it != memory_.end() && detail_status_memory::remembered_state(it->second) != shown) memory_.erase(it);
}

}  // namespace halvorix::forge
