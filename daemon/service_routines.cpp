/*
 * Turns arguments into answers for the daemon's other parts: whether an operation may run for a
 * cloud caller, where a move sorts, which day a date is, and how a failure, a set of issues or a
 * list of checks reads as text. The functions keep no state between calls, and only `channels_for`
 * reads the store. Input that does not fit comes back as an empty optional, a null pointer, an
 * error or the same text, so a caller has to look at what it got.
 */
#include "daemon/service_routines.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/clock.hpp"
#include "daemon/api/op_answer.hpp"

namespace halvorix::daemon {

namespace detail_service_routines {

constexpr std::string_view kNotFromCloud[] = {
    "secrets",          "set_secret",       "delete_secret",     "set_forge_token", "import_workflow",
    "branch_file",      "branch_files",     "save_branch_file",  "branch_file_check", "member_add",
    "member_remove",    "join_token",       "account_add",       "account_remove",  "account_password",
    "tenant_tokens",    "hub_bind",         "hub_unbind"};

bool digit(char c) { return c >= '0' && c <= '9'; }

// A field of `width` characters: all digits, or a sign and digits.
std::optional<int64_t> signed_field(std::string_view f) {
  // No overflow check is made, because `day_number` passes four characters at most. "-012" gives
  // -12, while a lone "+" gives none.
  if (f.empty()) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (f[0] == '+' || f[0] == '-') {
    negative = f[0] == '-';
    i = 1;
    if (f.size() == 1) return std::nullopt;
  }
  int64_t v = 0;
  for (; i < f.size(); ++i) {
    if (!digit(f[i])) return std::nullopt;
    v = v * 10 + (f[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace detail_service_routines

bool refused_from_cloud(std::string_view op) {
  namespace d = detail_service_routines;
  // The whole name has to match, letter case included.
  return std::find(std::begin(d::kNotFromCloud), std::end(d::kNotFromCloud), op) != std::end(d::kNotFromCloud);
}

Result<nlohmann::json> cloud_op_guard(std::string_view op, const nlohmann::json& args, const OpCaller& call) {
  // The refusal comes before `call`, so a refused operation has no effect at all.
  if (refused_from_cloud(op)) return fail(op_invalid(fmt::format("`{}` is not done from the cloud", op)));
  return call(op, args);
}

Error no_tenant_view_error(std::string_view op) {
  return op_not_found("not_found", fmt::format("`{}` has no reviewed view for a tenant", op));
}

Result<std::vector<notify::Channel>> channels_for(const seam::TenantStore& store, std::string_view person) {
  HX_ASSIGN(std::vector<notify::Channel> all, notify::read_channels(store));
  // A channel without an owner belongs to everyone and stays; only those owned by somebody else
  // go.
  std::erase_if(all, [&](const notify::Channel& c) { return c.owner && *c.owner != person; });
  return all;
}

MoveOrderKey move_order_key(uint8_t priority_class, const std::vector<std::string>& ordered,
                            const std::map<std::pair<std::string, std::string>, uint64_t>& recorded,
                            std::string_view repo, std::string_view key) {
  // The largest value also means "not found yet" in the loop condition. The `break` below leaves
  // only the loop over parts, so this condition is what keeps the first match: for "a@x", "b@a"
  // and the key "a" the place is 0, not 1.
  uint64_t place = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < ordered.size() && place == std::numeric_limits<uint64_t>::max(); ++i)
    for (std::string_view part : base::split_at(ordered[i], '@'))
      if (part == key) {
        place = i;
        break;
      }
  // An unrecorded move sorts after the recorded ones that share its class and place. The key comes
  // last, so two different keys never compare equal.
  uint64_t number = std::numeric_limits<uint64_t>::max();
  if (auto it = recorded.find({std::string(repo), std::string(key)}); it != recorded.end()) number = it->second;
  return {priority_class, place, number, std::string(key)};
}

std::optional<uint64_t> day_number(std::string_view text) {
  namespace d = detail_service_routines;
  // Ten characters keep every `substr` below in range. "1970-01-02T08:00" gives 1, as the tail is
  // not looked at.
  if (text.size() < 10) return std::nullopt;
  const auto year = d::signed_field(text.substr(0, 4));
  const auto month = d::signed_field(text.substr(5, 2));
  const auto day = d::signed_field(text.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  const int64_t days = core::days_from_civil(*year, *month, *day);
  // A day before 1970 has to stop here, since the cast would turn -1 into a huge number.
  if (days < 0) return std::nullopt;
  return static_cast<uint64_t>(days);
}

std::string explain_with_output(std::string_view output, std::string_view reason) {
  std::optional<std::string_view> last;
  for (std::string_view line : base::split_at(output, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode_space(line);
    if (line.empty() || line.starts_with("halvorix: ")) continue;
    // Each usable line replaces the one before, which leaves the last. It is a view into `output`,
    // so nothing is copied until the result is built.
    last = line;
  }
  // With the reason "fetch failed: no such ref" and the last line "no such ref", the reason is
  // returned alone instead of saying it twice.
  if (!last || reason.find(*last) != std::string_view::npos) return std::string(reason);
  return fmt::format("{}: {}", reason, *last);
}

std::string issue_refs_text(std::string_view repo, const std::vector<core::IssueRef>& refs) {
  if (refs.empty()) return "none";
  std::string out;
  for (const core::IssueRef& r : refs) {
    if (!out.empty()) out += ", ";
    // For the repo "a", the references a 3 and b 4 read "#3, b#4".
    out += r.repo == repo ? fmt::format("#{}", r.number) : fmt::format("{}#{}", r.repo, r.number);
  }
  return out;
}

Result<std::map<std::string, std::string>> scalar_texts(const nlohmann::json& values) {
  std::map<std::string, std::string> out;
  // Anything but an object, null included, gives an empty map and not an error.
  if (!values.is_object()) return out;
  for (const auto& [key, value] : values.items()) {
    if (value.is_null()) continue;
    // Text is taken directly because `dump` would put quotes around it.
    if (value.is_string()) out[key] = std::string(base::trim_unicode_space(value.get_ref<const std::string&>()));
    else if (value.is_boolean()) out[key] = value.get<bool>() ? "true" : "false";
    else if (value.is_number()) out[key] = value.dump();
    else return fail("field `{}` is a word or a number", key);
  }
  return out;
}

const nlohmann::json* oldest_item(std::span<const nlohmann::json* const> items) {
  const nlohmann::json* best = nullptr;
  uint64_t best_age = 0;
  for (const nlohmann::json* at : items) {
    const nlohmann::json& item = *at;
    if (!item.is_object()) continue;
    auto oldest = item.find("oldest");
    if (oldest == item.end() || !oldest->is_object()) continue;
    auto age = oldest->find("age_secs");
    // A whole number not below 0, however it was made.
    if (age == oldest->end() || !age->is_number_integer() || (!age->is_number_unsigned() && age->get<int64_t>() < 0))
      continue;
    // `>=` lets a later item win a tie: ages 5, 9, 9 return the third. The result points at the
    // caller's own object and lives only as long as that does.
    if (!best || age->get<uint64_t>() >= best_age) best = &item, best_age = age->get<uint64_t>();
  }
  return best;
}

std::string with_checks(std::string_view text, const std::vector<std::string>& checks) {
  if (checks.empty()) return std::string(text);
  if (checks.size() == 1) return fmt::format("{} (check {})", text, checks.front());
  const size_t shown = std::min<size_t>(checks.size(), 3);
  std::string list;
  // Up to three checks, the last is held back for the "and": a, b, c lists "a, b" and then adds
  // "and c". With five, the first three are listed and "and 2 more" follows.
  const size_t before_last = checks.size() <= 3 ? shown - 1 : shown;
  for (size_t i = 0; i < before_last; ++i) list += (i ? ", " : "") + checks[i];
  if (checks.size() <= 3) list = fmt::format("{} and {}", list, checks.back());
  else list = fmt::format("{} and {} more", list, checks.size() - 3);
  return fmt::format("{} (checks {})", text, list);
}

std::string lowercase_commit(std::string_view id) {
  // Only the length is tested, not that the characters are hex digits.
  if (id.size() != 40) return std::string(id);
  return base::ascii_lower(id);
}

std::string trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace halvorix::daemon
