#pragma once
// One row of the `usage` answer, made from a stored usage record. The answer
// is built as a JSON value, so a row's keys come out in byte order. Absent
// values are written as null, except `rekeyed`, `commit`, `head`, `tree`,
// `superseded_by` and `source`, which are left out. How the derived fields
// (`day`, `vcpu_seconds`, `cost`, `cost_basis`, `cache`, `superseded`) are
// worked out belongs to the cost reports that fill them.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "core/usage_parts.hpp"
#include "core/usage_words.hpp"

namespace halvorix::core {

// A row's supersession: the cause word, and `by` (null when absent).
struct RowSupersededBy {
  SupersessionCause cause = SupersessionCause::push;
  std::optional<std::string> by;
  friend bool operator==(const RowSupersededBy&, const RowSupersededBy&) = default;
};

struct UsageRow {
  std::string id;
  std::string tenant;
  std::string repo;
  std::string move;
  std::string check;
  std::string kind;
  std::string backend;
  std::string backend_owner;
  std::string size;
  uint64_t started = 0;
  uint64_t ended = 0;
  std::string day;  // the ledger day of the record
  uint64_t minutes = 0;
  std::optional<uint64_t> seconds;
  uint64_t saved_minutes = 0;
  std::optional<uint64_t> vcpu_seconds;
  uint64_t cost = 0;
  std::string cost_basis;
  std::string outcome;
  std::optional<std::string> waste;
  std::optional<std::string> cache;
  std::optional<std::string> key;
  std::optional<std::string> picker;
  bool superseded = false;
  std::optional<bool> speculative;
  std::string engine;
  std::optional<std::string> corrects;
  std::optional<uint64_t> price_ceiling;
  std::optional<std::string> rekeyed;
  std::optional<std::string> commit;
  std::optional<std::string> head;
  std::optional<std::string> tree;
  std::optional<RowSupersededBy> superseded_by;
  std::optional<std::string> source;
  friend bool operator==(const UsageRow&, const UsageRow&) = default;
};

nlohmann::json usage_row_value(const UsageRow& row);
Result<UsageRow> parse_usage_row(std::string_view text);

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Shape<core::RowSupersededBy> {
  using R = core::RowSupersededBy;
  static constexpr std::string_view name = "SupersededBy";
  static constexpr auto keys = KeyList{key("cause", &R::cause, must), key("by", &R::by)};
};

template <>
struct Shape<core::UsageRow> {
  using R = core::UsageRow;
  static constexpr std::string_view name = "UsageRow";
  static constexpr auto keys = key_list_cat(usage_identity_keys<R>(), KeyList{
      key("day", &R::day, must),
      key("minutes", &R::minutes, must),
      key("seconds", &R::seconds),
      key("saved_minutes", &R::saved_minutes, must),
      key("vcpu_seconds", &R::vcpu_seconds),
      key("cost", &R::cost, must),
      key("cost_basis", &R::cost_basis, must),
      key("outcome", &R::outcome, must),
      key("waste", &R::waste),
      key("cache", &R::cache),
      key("key", &R::key),
      key("picker", &R::picker),
      key("superseded", &R::superseded, must),
      key("speculative", &R::speculative),
      key("engine", &R::engine, must),
      key("corrects", &R::corrects),
      key("price_ceiling", &R::price_ceiling),
      key("rekeyed", &R::rekeyed, omit_empty),
      key("commit", &R::commit, omit_empty),
      key("head", &R::head, omit_empty),
      key("tree", &R::tree, omit_empty),
      key("superseded_by", &R::superseded_by, omit_empty),
      key("source", &R::source, omit_empty)});
};

}  // namespace halvorix::base
