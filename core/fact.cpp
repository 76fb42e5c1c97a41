/*
 * Builds facts, reads typed values out of their data and turns them into JSON lines and back. Both
 * line writers end in write_fact_members, so a line has one key order whether its data comes from
 * the fact or from ready-made text. Reading takes the other road, through the key list of the
 * record's Shape, so a member added to Fact has to be added in both places.
 */
#include "core/fact.hpp"

#include <algorithm>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/clock.hpp"

namespace halvorix::base {

namespace detail_fact {

// The one writer of a fact's members; `data_json`, when given, is written as
// the data in place of `f.data`.
void write_fact_members(JsonOut& out, const core::Fact& f, const std::string_view* data_json) {
  out.begin_object();
  json_write_entry_str(out, "id", f.id);
  json_write_entry_u64(out, "at", f.at);
  json_write_entry_str(out, "kind", f.kind);
  if (!f.repo.empty()) json_write_entry_str(out, "repo", f.repo);
  if (!f.change.empty()) json_write_entry_str(out, "change", f.change);
  if (!f.actor.empty()) json_write_entry_str(out, "actor", f.actor);
  json_write_entry_str(out, "source", f.source);
  json_write_entry_str(out, "confidence", f.confidence);
  if (data_json) {
    out.key("data");
    // Goes in as it stands, even when the text is "null"; the caller answers for it being one
    // complete JSON value.
    out.raw(*data_json);
  } else if (!f.data.is_null()) {
    json_write_entry_value(out, "data", f.data);
  }
  if (f.known_at) json_write_entry_u64(out, "known_at", *f.known_at);
  out.end_object();
}

}  // namespace detail_fact

void Codec<core::Fact>::write_json(JsonOut& out, const core::Fact& f) {
  detail_fact::write_fact_members(out, f, nullptr);
}

}  // namespace halvorix::base

namespace halvorix::core {

Fact new_fact(std::string_view kind, uint64_t at) {
  Fact f;
  // Source and confidence keep the member defaults until fact_with_provenance replaces them.
  f.id = "f-" + new_unique_id();
  f.at = at;
  f.kind = std::string(kind);
  return f;
}

Fact fact_with_repo(Fact f, std::string_view repo) {
  f.repo = std::string(repo);
  return f;
}

Fact fact_with_actor(Fact f, std::string_view actor) {
  f.actor = std::string(actor);
  return f;
}

Fact fact_with_change(Fact f, std::string_view change) {
  f.change = std::string(change);
  return f;
}

Fact fact_with_data(Fact f, nlohmann::json data) {
  f.data = std::move(data);
  return f;
}

Fact fact_with_provenance(Fact f, std::string_view source, std::string_view confidence) {
  f.source = std::string(source);
  f.confidence = std::string(confidence);
  return f;
}

std::optional<uint64_t> fact_data_u64(const Fact& f, std::string_view key) {
  if (!f.data.is_object()) return std::nullopt;
  auto it = f.data.find(key);
  if (it == f.data.end()) return std::nullopt;
  // Must come before the signed test: is_number_integer also holds for unsigned values, and one
  // above 2^63-1 read as int64_t would turn negative and be lost.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A value built in memory from a signed integer counts when it is not negative.
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::string fact_data_str(const Fact& f, std::string_view key) {
  if (!f.data.is_object()) return {};
  auto it = f.data.find(key);
  if (it == f.data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// With at 100, a known_at of 160 gives 160, while a known_at of 40 gives 100.
uint64_t fact_known_time(const Fact& f) {
  return f.known_at ? std::max(f.at, *f.known_at) : f.at;
}

std::string write_fact_line(const Fact& f) {
  std::string buf;
  buf.reserve(128);
  base::JsonOut out(buf);
  base::json_write(out, f);
  return buf;
}

std::string write_fact_line_with_data(const Fact& f, std::string_view data_json) {
  std::string buf;
  write_fact_line_with_data(f, data_json, buf);
  return buf;
}

void write_fact_line_with_data(const Fact& f, std::string_view data_json, std::string& buf) {
  // Clearing first means data_json must not point into buf.
  buf.clear();
  buf.reserve(256 + data_json.size());
  base::JsonOut out(buf);
  base::detail_fact::write_fact_members(out, f, &data_json);
}

Result<Fact> parse_fact_line(std::string_view line) { return base::from_json<Fact>(line); }

}  // namespace halvorix::core
