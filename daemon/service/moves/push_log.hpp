#pragma once
// The repo's push log, "pushes/<repo>.ndjson": one compact JSON object a
// line for each push the program made to a change's branch (a settled
// conflict), taken or refused, appended by the conflict step and only read
// back whole. Move judging looks up the push that made a branch's head; the
// move operations show a branch's pushes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One push, members in file order.
struct Push {
  uint64_t at = 0;
  std::string repo;
  std::string from;
  uint64_t number = 0;  // the change's number (written null, and read as 0, by earlier builds without one)
  std::string old;
  std::string new_;  // "new": the commit pushed
  std::string to;
  std::string onto;
  std::string by;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> files;
  std::string result;  // "pushed", or "refused: {why}"
  friend bool operator==(const Push&, const Push&) = default;
};

// "pushes/{repo dir}.ndjson".
std::string push_log_key(std::string_view repo);

// One log line read whole: the push, or the first reading error (every key
// is required, `files` a list of pairs of texts).
Result<Push> push_from_json(std::string_view line);

// The record as its line (compact JSON, no line feed), and back; a line that
// does not decode as a push gives none.
std::string push_line(const Push& push);
std::optional<Push> read_push_line(std::string_view line);
// The record as a JSON object, as the views show it.
nlohmann::json push_value(const Push& push);

// Appends the push's line to its repo's log.
Status append_push(const seam::TenantStore& store, const Push& push);
// The log's records in file order (invalid UTF-8 replaced, one carriage
// return before a line feed dropped); lines that do not decode are skipped,
// and a missing log reads as none. Only a store error fails.
Result<std::vector<Push>> read_pushes(const seam::TenantStore& store, std::string_view repo);

// The last record whose `from` is the branch, whose `new` is the commit and
// whose `result` is "pushed"; none when no record matches.
const Push* last_pushed_event(const std::vector<Push>& log, std::string_view from, std::string_view commit);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::Push> {
  using T = halvorix::daemon::Push;
  static constexpr std::string_view name = "Push";
  static constexpr auto keys =
      KeyList{key("at", &T::at, must),     key("repo", &T::repo, must),     key("from", &T::from, must),
              key("number", &T::number, must), key("old", &T::old, must),   key("new", &T::new_, must),
              key("to", &T::to, must),     key("onto", &T::onto, must),     key("by", &T::by, must),
              key("reason", &T::reason, must), key("files", &T::files, must), key("result", &T::result, must)};
};
