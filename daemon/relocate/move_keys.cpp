#include "daemon/relocate/move_keys.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/gzip.hpp"
#include "daemon/relocate/move_records.hpp"
#include "daemon/relocate/move_texts.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_move_keys {

constexpr std::array<std::string_view, 14> kTenantLevel = {
    "tenant.json",        "config/repos.json",     "config/projects.json", "config/backends.yaml",
    "config/hooks.yaml",  "config/tasks.yaml",     "config/agents.json",   "config/webhook.json",
    "config/webhook-relay.json", "cloud.json",     "cloud-push.json",      "auth/tokens.json",
    "auth/owners.json",   "auth/accounts.json"};

store::RepoNames names_of(std::string_view repo, const std::vector<std::string>& forms) {
  return store::RepoNames{std::string(repo), forms};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

std::string pretty(const nlohmann::json& v) { return v.dump(2); }

// The repo's lines and the others of a JSON-lines text.
std::optional<SplitParts> split_lines(std::string_view text, const store::RepoNames& names) {
  std::vector<std::string> mine, rest;
  for (std::string& line : text_lines(text)) {
    nlohmann::json v = parse(line);
    if (!v.is_discarded() && store::json_names_repo(names, v)) mine.push_back(std::move(line));
    else rest.push_back(std::move(line));
  }
  if (mine.empty()) return std::nullopt;
  SplitParts out{joined_lines(mine), std::nullopt};
  if (!rest.empty()) out.rest = joined_lines(rest);
  return out;
}

std::optional<SplitParts> split_json(std::string_view text, const store::RepoNames& names) {
  nlohmann::json doc = parse(text);
  if (doc.is_discarded()) return std::nullopt;
  if (store::json_names_repo(names, doc)) return SplitParts{std::string(text), std::nullopt};
  if (doc.is_array()) {
    nlohmann::json mine = nlohmann::json::array(), rest = nlohmann::json::array();
    for (auto& e : doc) (store::json_names_repo(names, e) ? mine : rest).push_back(e);
    if (mine.empty()) return std::nullopt;
    SplitParts out{pretty(mine), std::nullopt};
    if (!rest.empty()) out.rest = pretty(rest);
    return out;
  }
  if (doc.is_object()) {
    nlohmann::json mine = nlohmann::json::object(), rest = nlohmann::json::object();
    for (auto& [k, v] : doc.items())
      (store::text_names_repo(names, k) || store::json_names_repo(names, v) ? mine : rest)[k] = v;
    if (mine.empty()) return std::nullopt;
    SplitParts out{pretty(mine), std::nullopt};
    if (!rest.empty()) out.rest = pretty(rest);
    return out;
  }
  return std::nullopt;
}

std::string count_name(std::string_view key) {
  size_t slash = key.find('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(0, slash));
}

bool under_data_prefix(std::string_view key) { return in_repo_area(key); }

}  // namespace detail_move_keys

std::string_view key_kind_word(KeyKind kind) {
  switch (kind) {
    case KeyKind::whole:
      return "whole";
    case KeyKind::referenced:
      return "referenced";
    case KeyKind::split:
      return "split";
  }
  return "whole";
}

std::vector<std::string> repo_key_forms(std::string_view repo) {
  std::string a, b, c;
  for (char ch : repo) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '.';
    a += plain ? ch : '_';
    b += ch == '/' ? std::string("__") : std::string(1, ch);
    c += ch == '/' ? '_' : ch;
  }
  std::vector<std::string> out{a, b, c};
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool key_names_repo(std::string_view repo, const std::vector<std::string>& forms, std::string_view key) {
  return store::key_names_repo(detail_move_keys::names_of(repo, forms), key, forms);
}

bool tenant_level_key(std::string_view key) {
  return std::find(detail_move_keys::kTenantLevel.begin(), detail_move_keys::kTenantLevel.end(), key) != detail_move_keys::kTenantLevel.end();
}

RecordKind record_kind(std::string_view key) {
  if (key.size() < 3) return RecordKind::none;
  if (key.ends_with(".gz")) return RecordKind::gz;
  if (key.ends_with(".ndjson") || key.ends_with(".jsonl")) return RecordKind::lines;
  if (key.ends_with(".json")) return RecordKind::json;
  return RecordKind::none;
}

std::string_view key_stem(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return last.substr(0, last.find('.'));
}

void collect_hex_ids(std::string_view text, std::set<std::string>& ids) {
  size_t i = 0;
  while (i < text.size()) {
    if (!detail_move_keys::is_hex(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && detail_move_keys::is_hex(text[j])) ++j;
    if (j - i >= 40 && j - i <= 64) {
      std::string id(text.substr(i, j - i));
      for (char& ch : id) ch = detail_move_keys::lower(ch);
      ids.insert(std::move(id));
    }
    i = j;
  }
}

Result<std::optional<SplitParts>> split_record(std::string_view key, std::string_view bytes, std::string_view repo,
                                               const std::vector<std::string>& forms) {
  const store::RepoNames names = detail_move_keys::names_of(repo, forms);
  switch (record_kind(key)) {
    case RecordKind::gz: {
      HX_ASSIGN(std::string plain, core::gunzip_bytes(bytes));
      auto parts = detail_move_keys::split_lines(plain, names);
      if (!parts) return std::optional<SplitParts>{};
      parts->repo = core::gzip_bytes(parts->repo);
      if (parts->rest) parts->rest = core::gzip_bytes(*parts->rest);
      return parts;
    }
    case RecordKind::lines:
      return detail_move_keys::split_lines(bytes, names);
    case RecordKind::json:
      return detail_move_keys::split_json(bytes, names);
    case RecordKind::none:
      break;
  }
  return std::optional<SplitParts>{};
}

Result<bool> record_holds_repo(const seam::TenantStore& store, std::string_view key, std::string_view repo,
                               const std::vector<std::string>& forms) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  if (!bytes) return false;
  HX_ASSIGN(auto parts, split_record(key, *bytes, repo, forms));
  return parts.has_value();
}

Result<MoveKeys> plan_move_keys(const seam::TenantStore& source, std::string_view repo, bool last) {
  const std::vector<std::string> forms = repo_key_forms(repo);
  HX_ASSIGN(std::vector<std::string> all, seam::store_list(source, ""));
  std::set<std::string> ids;
  if (!last) {
    for (const std::string& key : all) {
      if (tenant_level_key(key) || detail_move_keys::under_data_prefix(key)) continue;
      if (key_names_repo(repo, forms, key)) {
        HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(source, key));
        if (bytes) collect_hex_ids(*bytes, ids);
      } else if (record_kind(key) != RecordKind::none) {
        HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(source, key));
        if (!bytes) continue;
        HX_ASSIGN(auto parts, split_record(key, *bytes, repo, forms));
        if (parts) collect_hex_ids(record_kind(key) == RecordKind::gz ? *core::gunzip_bytes(parts->repo) : parts->repo,
                                   ids);
      }
    }
    const std::set<std::string> named = ids;
    size_t at = 0;
    while (auto key = next_artifact_key(all, at)) {
      if (!named.contains(std::string(key_stem(*key)))) continue;
      HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(source, *key));
      if (bytes) collect_hex_ids(*bytes, ids);
    }
  }
  MoveKeys out;
  for (const std::string& key : all) {
    if (tenant_level_key(key)) continue;
    std::optional<KeyKind> kind;
    if (key_names_repo(repo, forms, key)) kind = KeyKind::whole;
    else if (detail_move_keys::under_data_prefix(key)) {
      if (last) kind = KeyKind::whole;
      else if (ids.contains(std::string(key_stem(key)))) kind = KeyKind::referenced;
    } else if (last) {
      kind = KeyKind::split;
    } else if (record_kind(key) != RecordKind::none) {
      HX_ASSIGN(bool holds, record_holds_repo(source, key, repo, forms));
      if (holds) kind = KeyKind::split;
    }
    if (!kind) continue;
    out.keys.push_back({key, *kind});
  }
  for (const PlannedKey& k : out.keys) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(source, k.key));
    if (bytes) out.bytes += bytes->size();
    ++out.counts[detail_move_keys::count_name(k.key)];
  }
  return out;
}

Result<std::string> retenant_record(std::string_view key, std::string_view bytes, std::string_view from,
                                    std::string_view to) {
  const RecordKind kind = record_kind(key);
  if (kind == RecordKind::gz) {
    HX_ASSIGN(std::string plain, core::gunzip_bytes(bytes));
    if (!names_tenant(plain, from)) return std::string(bytes);
    return core::gzip_bytes(joined_lines(retenant_json_lines(plain, from, to)));
  }
  if (!names_tenant(bytes, from)) return std::string(bytes);
  if (kind == RecordKind::lines) return joined_lines(retenant_json_lines(bytes, from, to));
  if (kind == RecordKind::json) {
    nlohmann::json doc = detail_move_keys::parse(bytes);
    if (doc.is_discarded()) return std::string(bytes);
    auto change = [&](nlohmann::json& o) {
      if (!o.is_object()) return;
      auto it = o.find("tenant");
      if (it != o.end() && it->is_string() && it->get_ref<const std::string&>() == from) *it = std::string(to);
    };
    if (doc.is_object()) change(doc);
    else if (doc.is_array())
      for (auto& e : doc) change(e);
    return detail_move_keys::pretty(doc);
  }
  return std::string(bytes);
}

Result<std::string> merge_record(std::string_view key, std::string_view target, std::string_view copied) {
  auto merge_lines = [](std::string_view base, std::string_view more) {
    std::vector<std::string> lines = text_lines(base);
    std::set<std::string> held(lines.begin(), lines.end());
    for (std::string& l : text_lines(more))
      if (held.insert(l).second) lines.push_back(std::move(l));
    return joined_lines(lines);
  };
  switch (record_kind(key)) {
    case RecordKind::gz: {
      HX_ASSIGN(std::string a, core::gunzip_bytes(target));
      HX_ASSIGN(std::string b, core::gunzip_bytes(copied));
      return core::gzip_bytes(merge_lines(a, b));
    }
    case RecordKind::lines:
      return merge_lines(target, copied);
    case RecordKind::json: {
      nlohmann::json a = detail_move_keys::parse(target), b = detail_move_keys::parse(copied);
      if (a.is_discarded() || b.is_discarded()) break;
      if (a.is_array() && b.is_array()) {
        nlohmann::json out = a;
        for (auto& e : b)
          if (std::find(a.begin(), a.end(), e) == a.end()) out.push_back(e);
        return detail_move_keys::pretty(out);
      }
      if (a.is_object() && b.is_object()) {
        nlohmann::json out = a;
        for (auto& [k, v] : b.items())
          if (!out.contains(k)) out[k] = v;
        return detail_move_keys::pretty(out);
      }
      break;
    }
    case RecordKind::none:
      break;
  }
  return std::string(target);
}

}  // namespace halvorix::daemon
