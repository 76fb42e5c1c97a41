/*
 * Small decisions about work and blocked checks, made from the values passed in without keeping
 * state.
 */
#include "daemon/service/judging/work_helpers.hpp"

#include <algorithm>

#include "core/text_helpers.hpp"

namespace halvorix::daemon {

std::string short_commit(std::string_view commit) { return core::first_chars(commit, 10); }

bool work_still_red(const Work& work, const std::vector<OpenItem>& open) {
  if (work.whose == core::Whose::us) return true;
  // Without a head there is nothing to compare with the open items, so the work is taken to be red
  // still.
  if (work.head.empty()) return true;
  // Repo, source branch and head must all match; an open item without a head never does.
  return std::any_of(open.begin(), open.end(), [&](const OpenItem& i) {
    return i.repo == work.repo && i.from == work.from && (i.kind == "red" || i.kind == "conflict") && i.head &&
           *i.head == work.head;
  });
}

BlockedChecks split_blocked_checks(const std::vector<std::pair<std::string, std::string>>& checks) {
  BlockedChecks out;
  // Names keep their input order, and a word not listed below, such as "green", puts its check in
  // no group.
  for (const auto& [name, word] : checks) {
    if (word == "red" || word == "standing" || word == "as on the target" || word == "blocked by target" ||
        word == "blocked behind target")
      out.standing.push_back(name);
    else if (word == "blocked")
      out.blocked.push_back(name);
    else if (word == "judged nothing")
      out.infra.push_back(name);
  }
  return out;
}

}  // namespace halvorix::daemon
