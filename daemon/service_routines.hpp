#pragma once
// Small routines of the daemon that serve its other parts: the operations
// refused through the cloud link, the error of an operation without a view
// for a tenant, the channels a person sees, the order of a repo's moves in
// its pass, the day number of a date, the line that explains a failed
// command, a diff hunk's range and the text of linked issues.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/issue_work.hpp"
#include "daemon/notify/channels.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// An operation called through the cloud link: the eighteen that handle
// secrets, branch files, members, accounts, tenant tokens and the hub link
// fail with "`{op}` is not done from the cloud" and nothing runs; any other
// is answered by `call`.
using OpCaller = std::function<Result<nlohmann::json>(std::string_view op, const nlohmann::json& args)>;
bool refused_from_cloud(std::string_view op);
Result<nlohmann::json> cloud_op_guard(std::string_view op, const nlohmann::json& args, const OpCaller& call);

// not_found: "`{op}` has no reviewed view for a tenant".
Error no_tenant_view_error(std::string_view op);

// The store's notification channels without an owner or owned by the
// person, in file order.
Result<std::vector<notify::Channel>> channels_for(const seam::TenantStore& store, std::string_view person);

// Where a move stands in its repo's pass, compared ascending: its priority
// class, the index of the first entry of the repo's ordered list with an
// `@`-separated part equal to the key, the number recorded for (repo, key),
// then the key's bytes. A move absent from the list or the table takes the
// largest value there.
using MoveOrderKey = std::tuple<uint8_t, uint64_t, uint64_t, std::string>;
MoveOrderKey move_order_key(uint8_t priority_class, const std::vector<std::string>& ordered,
                            const std::map<std::pair<std::string, std::string>, uint64_t>& recorded,
                            std::string_view repo, std::string_view key);

// Days since 1970-01-01 of a text beginning "YYYY-MM-DD" (year: four digits,
// or a sign and three; month and day: two digits, or a sign and one; the
// separators unread, the rest ignored); none before 1970 or for a text that
// breaks these rules.
std::optional<uint64_t> day_number(std::string_view text);

// The reason, with ": {line}" of the output's last line that is not blank
// and does not begin "halvorix: ", unless the reason holds that line already.
std::string explain_with_output(std::string_view output, std::string_view reason);

// The references joined by ", ": "#{n}" in `repo`, "{repo}#{n}" elsewhere;
// "none" for none.
std::string issue_refs_text(std::string_view repo, const std::vector<core::IssueRef>& refs);

// Every value of a JSON object as text: a boolean "true" or "false", a
// number as written, a text trimmed; a null is left out; a list or an object
// stops with "field `{}` is a word or a number".
Result<std::map<std::string, std::string>> scalar_texts(const nlohmann::json& values);

// The object whose `oldest` object has the largest unsigned `age_secs`, a
// later one winning a tie; objects without that number are passed over.
const nlohmann::json* oldest_item(std::span<const nlohmann::json* const> items);

// The first result `parse` gives for a line of the text that does not begin
// with "-"; those lines are never handed to it.
template <class F>
auto first_parsed_line(std::string_view text, F&& parse) -> decltype(parse(text)) {
  for (;;) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.starts_with('-'))
      if (auto got = parse(line)) return got;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// Maps keyed by two texts whose values are maps: the entries whose first
// key is `first` and whose second begins with `prefix` match, in key order
// (a prefix longer than an entry's second key does not match it). Of a
// match, the entries of its inner map that `keep` keeps are collected.
template <class Inner>
using StackedMap = std::map<std::pair<std::string, std::string>, Inner>;

// The first non-empty collection, with the second key of its entry.
template <class Inner>
struct Stacked {
  std::string second;
  Inner entries;
};
template <class Inner, class Keep>
std::optional<Stacked<Inner>> stacked_first(const StackedMap<Inner>& map, std::string_view first,
                                            std::string_view prefix, Keep&& keep) {
  for (auto it = map.lower_bound({std::string(first), std::string(prefix)});
       it != map.end() && it->first.first == first && it->first.second.starts_with(prefix); ++it) {
    Inner kept;
    for (const auto& [k, v] : it->second)
      if (keep(v)) kept.emplace_hint(kept.end(), k, v);
    if (!kept.empty()) return Stacked<Inner>{it->first.second, std::move(kept)};
  }
  return std::nullopt;
}

// The collection whose largest `time_of` is greatest, a later entry winning
// a tie; none when nothing matches (or nothing is kept).
template <class Inner, class Keep, class TimeOf>
std::optional<Inner> stacked_latest(const StackedMap<Inner>& map, std::string_view first, std::string_view prefix,
                                    Keep&& keep, TimeOf&& time_of) {
  std::optional<Inner> best;
  uint64_t best_time = 0;
  for (auto it = map.lower_bound({std::string(first), std::string(prefix)});
       it != map.end() && it->first.first == first && it->first.second.starts_with(prefix); ++it) {
    Inner kept;
    std::optional<uint64_t> latest;
    for (const auto& [k, v] : it->second)
      if (keep(v)) {
        kept.emplace_hint(kept.end(), k, v);
        const uint64_t t = time_of(v);
        if (!latest || t > *latest) latest = t;
      }
    if (latest && (!best || *latest >= best_time)) {
      best = std::move(kept);
      best_time = *latest;
    }
  }
  return best;
}

// A reason followed by the checks it concerns: unchanged for none, "{} (check
// {})" for one, "{} (checks a and b)" / "(checks a, b and c)" for two or
// three, "{} (checks a, b, c and {n} more)" beyond.
std::string with_checks(std::string_view text, const std::vector<std::string>& checks);
// A 40-character commit id with its ASCII letters lower-cased (any other text
// as it is).
std::string lowercase_commit(std::string_view id);
// The text without any "/" at its end ("a/b//" is "a/b"; "///" is "").
std::string trim_trailing_slashes(std::string_view text);

}  // namespace halvorix::daemon
