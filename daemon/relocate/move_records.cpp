#include "daemon/relocate/move_records.hpp"

namespace halvorix::daemon {

namespace detail_move_records {

nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

nlohmann::json array_of(const std::vector<nlohmann::json>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace detail_move_records

nlohmann::json staged_move_to_json(const StagedMove& move) {
  return nlohmann::json{{"repo", move.repo},
                        {"from", move.from},
                        {"to", move.to},
                        {"project", detail_move_records::or_null(move.project)},
                        {"title", detail_move_records::or_null(move.title)}};
}

nlohmann::json move_zazo_to_json(const MoveZazo& z) {
  nlohmann::json out = nlohmann::json::object();
  out["repo"] = z.repo;
  out["from"] = z.from;
  out["to"] = z.to;
  out["last"] = z.last;
  out["project"] = z.project;
  out["blockers"] = z.blockers.empty() ? nlohmann::json::array() : nlohmann::json(z.blockers);
  out["notes"] = z.notes.empty() ? nlohmann::json::array() : nlohmann::json(z.notes);
  out["secrets"] = detail_move_records::array_of(z.secrets);
  out["tokens"] = detail_move_records::array_of(z.tokens);
  out["runs"] = detail_move_records::array_of(z.runs);
  out["forge_token"] = z.forge_token;
  out["mirror"] = z.mirror;
  out["bytes"] = z.bytes;
  out["counts"] = z.counts.is_object() ? z.counts : nlohmann::json::object();
  out["keys"] = detail_move_records::array_of(z.keys);
  return out;
}

nlohmann::json key_fate_to_json(KeyFate fate) {
  switch (fate) {
    case KeyFate::move:
      return "move";
    case KeyFate::copy:
      return "copy";
    case KeyFate::split:
      return "split";
  }
  return "move";
}

bool all_names_are(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (!detail_move_records::ascii_ieq(n, name)) return false;
  return true;
}

bool any_key_stored(const std::vector<std::string>& keys, const seam::TenantStore& store) {
  for (const auto& k : keys) {
    auto got = seam::store_read(store, k);
    if (got && *got) return true;
  }
  return false;
}

std::optional<std::string> next_artifact_key(const std::vector<std::string>& keys, size_t& at) {
  while (at < keys.size()) {
    const std::string& k = keys[at++];
    if (k.starts_with("artifacts/") && !k.starts_with("artifacts/blob/")) return k;
  }
  return std::nullopt;
}

bool in_repo_area(std::string_view key) {
  for (std::string_view p : kRepoAreas)
    if (key.starts_with(p)) return true;
  return false;
}

}  // namespace halvorix::daemon
