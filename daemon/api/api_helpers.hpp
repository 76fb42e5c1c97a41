#pragma once
// Small helpers of the tenant ops that other parts of the daemon call too:
// name and state readers, the webhook intake's refusal answers, texts of the
// update status, readers of two files of the home.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/record_words.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kReservedPrefix = "halvorix-";

// Refuses a member, account or host name beginning "halvorix-".
Status check_reserved_prefix(std::string_view name);

// A host state as an op's argument names it (with the op's own spellings).
using HostState = core::HostState;
Result<HostState> parse_host_state(std::string_view word);

// Walks a map of stamped records on from `it`: the records stamped before
// `bound` are passed over (and left behind), the next one stamped at or after
// it is given as its view, with `it` left just past it. None at the end.
template <class It, class StampOf, class ViewOf>
auto newest_entry_since(It& it, It end, uint64_t bound, StampOf stamp_of, ViewOf view_of)
    -> std::optional<std::invoke_result_t<ViewOf, decltype(*it)>> {
  for (; it != end; ++it) {
    if (stamp_of(*it) < bound) continue;
    auto view = view_of(*it);
    ++it;
    return view;
  }
  return std::nullopt;
}

// `logins` as a text of logins separated by commas or spaces; anything else
// empty.
std::vector<std::string> read_logins_arg(const nlohmann::json& args);

// A refusal of a forge delivery: status and body text.
struct DeliveryRefusal {
  uint16_t status = 0;
  std::string body;
};
DeliveryRefusal delivery_error_500(const Error& error);
DeliveryRefusal delivery_error_no_id();
DeliveryRefusal delivery_error_bad_signature();
bool same_text_pair(const std::pair<std::string, std::string>& stored, std::string_view a, std::string_view b);

// The name of a repo's own forge-token secret: "HALVORIX_FORGE_TOKEN_" and
// 16 upper-case hex digits of the SHA-256 of the name in lower case.
std::string repo_forge_token_name(std::string_view repo);

// The host's update status as lines.
std::vector<std::string> update_status_lines(const nlohmann::json& status);
// The last backup run's record; none when missing or unreadable.
std::optional<nlohmann::json> read_backup_state(const std::filesystem::path& home);
std::string replace_char_with(std::string_view text, char c, std::string_view replacement);
// Indented JSON and one newline.
std::string pretty_json_line(const nlohmann::json& value);

}  // namespace halvorix::daemon
