#pragma once
// One timestamped event of a tenant's facts log: what happened (`kind`), when
// (`at`), where it came from (`source`) and how sure that place is
// (`confidence`), with the kind's own details in `data`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::base {
class JsonOut;
}

namespace halvorix::core {

struct Fact {
  std::string id;
  uint64_t at = 0;
  std::string kind;
  std::string repo;    // "owner/name"; empty = none
  std::string change;  // head commit of the change; empty = none
  std::string actor;   // "engine", an operator, an agent; empty = none
  std::string source = "live";
  std::string confidence = "exact";  // "exact", "recorded", "reported", "inferred"
  nlohmann::json data;               // null = none
  std::optional<uint64_t> known_at;  // set for facts recorded late

  friend bool operator==(const Fact&, const Fact&) = default;
};

// A fact of `kind` at `at` with a fresh id "f-<unique id>", source "live" and
// confidence "exact".
Fact new_fact(std::string_view kind, uint64_t at);
Fact fact_with_repo(Fact f, std::string_view repo);
Fact fact_with_actor(Fact f, std::string_view actor);
Fact fact_with_change(Fact f, std::string_view change);
Fact fact_with_data(Fact f, nlohmann::json data);
Fact fact_with_provenance(Fact f, std::string_view source, std::string_view confidence);

// data[key] when it is a whole number >= 0 stored without fraction or
// exponent and within 64 bits; else none.
std::optional<uint64_t> fact_data_u64(const Fact& f, std::string_view key);
// data[key] when it is a string; else the empty text.
std::string fact_data_str(const Fact& f, std::string_view key);
// The later of `at` and `known_at` when `known_at` is set, else `at`.
uint64_t fact_known_time(const Fact& f);

// The fact's one compact JSON line (no newline).
std::string write_fact_line(const Fact& f);
// The same line with `data_json` (compact JSON text, objects in key order)
// written as the fact's data in place of `f.data`.
std::string write_fact_line_with_data(const Fact& f, std::string_view data_json);
// The same into `out` (cleared first; its room is kept for the next line).
void write_fact_line_with_data(const Fact& f, std::string_view data_json, std::string& out);
// One line back into a fact: the JSON reader's error when it does not read.
Result<Fact> parse_fact_line(std::string_view line);

}  // namespace halvorix::core

// Read through the record's shape; written by hand, since `data` is left out
// only when null (an empty object is a value).
template <>
struct halvorix::base::Codec<halvorix::core::Fact> {
  static void write_json(JsonOut& out, const halvorix::core::Fact& f);
};

template <>
struct halvorix::base::Shape<halvorix::core::Fact> {
  using F = halvorix::core::Fact;
  static constexpr std::string_view name = "Fact";
  static constexpr auto keys = KeyList{
      key("id", &F::id, must),
      key("at", &F::at, must),
      key("kind", &F::kind, must),
      key("repo", &F::repo, omit_empty),
      key("change", &F::change, omit_empty),
      key("actor", &F::actor, omit_empty),
      key("source", &F::source, must),
      key("confidence", &F::confidence, must),
      key("data", &F::data, omit_empty),
      key("known_at", &F::known_at, omit_empty)};
};
