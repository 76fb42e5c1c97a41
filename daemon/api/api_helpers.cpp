/*
 * Turns loose JSON, argument words and file contents into typed values, refusals and display text
 * through free functions that keep no state between calls. The update status text is built on two
 * tolerant readers, which replace a missing or wrongly typed member with a fallback, so a partial
 * status still renders. The backup state takes a file through a text reader and then a
 * non-throwing parse, and gives an empty optional when either step fails. Argument checks instead
 * return an error whose message quotes the rejected word.
 */
#include "daemon/api/api_helpers.hpp"

#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "daemon/api/list_args.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_answer.hpp"

namespace halvorix::daemon {

namespace detail_api_helpers {

std::string text_member(const nlohmann::json& v, std::string_view key, std::string_view fallback) {
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Unix seconds as an RFC 3339 UTC time; none for missing or 0.
std::optional<std::string> time_member(const nlohmann::json& v, std::string_view key) {
  // Text, fractional numbers and null also count as no time, so callers need only one fallback.
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  const auto secs = it->get<int64_t>();
  if (secs == 0) return std::nullopt;
  return format_utc_timestamp(secs);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened gives nullopt, while an empty one gives an empty text: inserting
  // zero characters sets the fail bit on `out`, not on `in`.
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace detail_api_helpers

Status check_reserved_prefix(std::string_view name) {
  // The match is case-sensitive, and a name equal to the bare prefix is refused too.
  if (name.size() >= kReservedPrefix.size() && name.starts_with(kReservedPrefix))
    return fail(op_invalid(
        fmt::format("`{}`: names starting `{}` are Halvorix compute's; choose another", name, kReservedPrefix)));
  return {};
}

// Accepts synonyms, but only in these exact lower-case spellings: `resume` gives active and
// `drain` gives draining. The error names just the three main words.
Result<HostState> parse_host_state(std::string_view word) {
  if (word == "on" || word == "active" || word == "resume") return HostState::active;
  if (word == "pause" || word == "paused") return HostState::paused;
  if (word == "drain" || word == "draining") return HostState::draining;
  return fail(op_invalid(fmt::format("`state` is active, paused or draining, not `{}`", word)));
}

std::vector<std::string> read_logins_arg(const nlohmann::json& args) {
  const auto* v = arg_value(args, "logins");
  // A missing argument and one of the wrong type both read as an empty list; the caller can't tell
  // them apart.
  if (!v || !v->is_string()) return {};
  return logins_list(v->get_ref<const std::string&>());
}

DeliveryRefusal delivery_error_500(const Error& error) { return {500, error.to_string()}; }
DeliveryRefusal delivery_error_no_id() { return {400, "no delivery id"}; }
DeliveryRefusal delivery_error_bad_signature() { return {401, "a bad signature"}; }

bool same_text_pair(const std::pair<std::string, std::string>& stored, std::string_view a, std::string_view b) {
  return stored.first == a && stored.second == b;
}

// The first four lines are present for any input: a status that isn't an object gives an empty
// mode, `v?` twice and `never`. Later lines depend on a key being present, not on its value, so a
// null `available` still adds its line.
std::vector<std::string> update_status_lines(const nlohmann::json& status) {
  using detail_api_helpers::text_member;
  using detail_api_helpers::time_member;
  std::vector<std::string> lines;
  // Named so that `row` can refer to it for the rest of the function when the status has no row.
  const nlohmann::json empty = nlohmann::json::object();
  const auto& row = status.is_object() && status.contains("row") ? status["row"] : empty;
  lines.push_back(fmt::format("Mode: {}", text_member(row, "says", "")));
  lines.push_back(fmt::format("Running: v{}", text_member(status, "current", "?")));
  lines.push_back(fmt::format("Latest: v{}", text_member(status, "latest", "?")));
  lines.push_back(fmt::format("Last check: {}", time_member(status, "last_check").value_or("never")));
  if (!status.is_object()) return lines;
  if (status.contains("check_error"))
    lines.push_back(fmt::format("The last check failed: {}", text_member(status, "check_error", "")));
  if (status.contains("available")) {
    const auto& a = status["available"];
    lines.push_back(fmt::format("Update available: v{} → v{} ({}); install it with `halvorix update now`",
                                text_member(status, "current", "?"), text_member(a, "version", "?"),
                                text_member(a, "changelog", "")));
  }
  if (status.contains("installing"))
    lines.push_back(fmt::format("Installing: v{}", text_member(status, "installing", "?")));
  if (status.contains("last_update")) {
    const auto& u = status["last_update"];
    const auto why = text_member(u, "why", "");
    // With from 1.2, to 1.3, result `failed`, no time and why `disk full` this reads `Last update:
    // v1.2 → v1.3, failed at never: disk full`; an empty why drops the colon as well.
    lines.push_back(fmt::format("Last update: v{} → v{}, {} at {}{}", text_member(u, "from", "?"),
                                text_member(u, "to", "?"), text_member(u, "result", ""),
                                time_member(u, "at").value_or("never"), why.empty() ? "" : ": " + why));
  }
  return lines;
}

std::optional<nlohmann::json> read_backup_state(const std::filesystem::path& home) {
  auto text = detail_api_helpers::read_text(home / "backup-state.json");
  if (!text) return std::nullopt;
  // The `false` turns off parse exceptions; malformed text, including an empty file, comes back as
  // a discarded value instead.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  // Any valid JSON passes, even a bare `null` or a list, so callers must check the kind before
  // reading members.
  return parsed;
}

// One pass over the input, so inserted text is never searched again: `a.b` with `.` replaced by
// `..` gives `a..b`. It works byte by byte, so `c` should be ASCII to keep UTF-8 characters whole.
std::string replace_char_with(std::string_view text, char c, std::string_view replacement) {
  std::string out;
  for (char ch : text) {
    if (ch == c) out += replacement;
    else out += ch;
  }
  return out;
}

// Texts in `value` must be valid UTF-8, because `dump` throws on anything else by default.
std::string pretty_json_line(const nlohmann::json& value) { return value.dump(2) + "\n"; }

}  // namespace halvorix::daemon
