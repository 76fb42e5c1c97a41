/*
 * Gathers the update state scattered over the home into one JSON object. Both the full and the
 * quick entry point work out a held release and a version being installed, then hand them to
 * `update_view`, which adds the channel's state and the last swap. They differ in how much they
 * verify before that call.
 */
#include "daemon/supervise/update_view.hpp"

#include <ctime>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/file_read.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/supervise/update_candidates.hpp"

namespace halvorix::daemon {

namespace detail_update_view {

using json = nlohmann::json;

// The first ten characters of the time in RFC 3339 UTC: the date.
std::string date_of(uint64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from 0, so 0 seconds gives 70 + 1900 and 0 + 1, that
  // is 1970-01-01.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

json last_update(const std::filesystem::path& home) {
  auto text = base::read_file_if_exists(home / "update.json");
  if (!text || !*text) return nullptr;
  auto record = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
  if (!record.is_object()) return nullptr;
  // Absent members become null, so a record that reads as an object always yields the same five
  // keys.
  const auto member = [&](const char* k) { return record.contains(k) ? record[k] : json(nullptr); };
  // Comparing with `true` instead of converting means a value of another type counts as false and
  // does not throw.
  const bool rolled = record.contains("rolled_back") && record["rolled_back"] == true;
  const bool refused = record.contains("refused") && record["refused"] == true;
  // A rollback outranks a refusal: with both flags set the result is "rolled back", and with
  // neither it is "installed".
  return json{{"from", member("from")},
              {"to", member("to")},
              {"at", member("at")},
              {"result", rolled ? "rolled back" : refused ? "refused" : "installed"},
              {"why", member("why")}};
}

// The repo a channel follows, an empty text for a download site, null
// when there is no channel or it does not read.
json channel_of(const std::filesystem::path& home) {
  auto channel = read_update_channel(home);
  if (!channel || !*channel) return nullptr;
  return (*channel)->url ? std::string() : (*channel)->repo;
}

}  // namespace detail_update_view

nlohmann::json update_view(const std::filesystem::path& home, std::string_view running, const UpdateMode& mode,
                           const std::optional<HeldRelease>& held, const std::optional<std::string>& installing) {
  namespace d = detail_update_view;
  using json = nlohmann::json;
  // Starts at the running version and only moves up. With 1.4.0 running, 1.6.0 held and 1.5.0
  // installing, it becomes 1.6.0 and stays there. If the running version does not parse, the first
  // candidate that does replaces it.
  std::string latest(running);
  for (const auto& v : {held ? std::optional<std::string>(held->version) : std::nullopt, installing}) {
    if (!v) continue;
    auto a = parse_release_version(*v);
    auto b = parse_release_version(latest);
    if (a && (!b || compare_release_versions(*a, *b) > 0)) latest = *v;
  }
  json view = json::object();
  view["mode"] = std::string(update_mode_name(mode.mode));
  view["current"] = std::string(running);
  view["latest"] = latest;
  // Set to null first so that the key is present even when nothing is held.
  view["available"] = nullptr;
  if (held)
    view["available"] = {{"version", held->version},
                         {"released_at", held->released_at ? json(*held->released_at) : json(nullptr)},
                         {"released", held->released_at ? json(d::date_of(*held->released_at)) : json(nullptr)},
                         {"changelog", held->changelog}};
  view["installing"] = installing ? json(*installing) : json(nullptr);
  // Read once, so the time of the last look and its error come from the same state.
  const ChannelState seen = read_channel_state(home);
  view["last_check"] = seen.looked_at;
  view["check_error"] = seen.error ? json(*seen.error) : json(nullptr);
  view["channel"] = d::channel_of(home);
  view["last_update"] = d::last_update(home);
  view["row"] = mode_view(mode.mode);
  return view;
}

nlohmann::json current_update_view(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                   std::string_view running) {
  const auto held = newest_held_release(home, keys, running);
  auto next = newest_good_update(home, keys, running);
  const std::optional<std::string> installing =
      next && *next ? std::optional<std::string>((*next)->name) : std::nullopt;
  return update_view(home, running, read_update_mode(home), held, installing);
}

nlohmann::json quick_update_view(const std::filesystem::path& home, std::string_view running) {
  std::optional<HeldRelease> held;
  // The list runs oldest first, so the back is the newest. Its name still carries the
  // ten-character prefix: `available-1.6.0` is cut to `1.6.0`.
  const auto listed = list_available_releases(home, running);
  if (!listed.empty())
    held = HeldRelease{listed.back().second.substr(10), home / "updates" / listed.back().second,
                       std::string(changelog_page()), std::nullopt};
  return update_view(home, running, read_update_mode(home), held, std::nullopt);
}

}  // namespace halvorix::daemon
