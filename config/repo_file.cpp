// Reading and checking `.ci/repo.yaml`.

#include "config/repo_file.hpp"

#include "base/utf8.hpp"
#include "config/reading.hpp"

namespace halvorix::base {

// Settles only the outer form: an empty node keeps the default empty mapping, and any other node
// that is not a mapping is an error placed at that node. The entries themselves are left for
// `policy_pairs` to check.
Result<config::RawPolicyMap> Codec<config::RawPolicyMap>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  config::RawPolicyMap out;
  if (n.is_empty()) return out;
  if (!n.is_mapping()) return std::unexpected(ctx.at(n, yaml_invalid_type(yaml_describe(n), "a YAML mapping")));
  HX_ASSIGN(YamlValue v, yaml_value_from_node(n, ctx));
  out.entries = std::move(v);
  return out;
}

}  // namespace halvorix::base

namespace halvorix::config {

namespace detail_repo_file {

Result<std::vector<std::pair<std::string, std::string>>> policy_pairs(const base::YamlValue& raw) {
  const base::YamlValue& map = raw.untagged();
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(map.size());
  for (size_t i = 0; i < map.size(); ++i) {
    const auto& k = map.key(i).untagged();
    const auto& v = map.value(i).untagged();
    if (!k.is_string() || !v.is_string())
      return fail("merge_policy: each entry is `<glob>: target|ours|union|regenerate`");
    pairs.emplace_back(k.str(), v.str());
  }
  return pairs;
}

}  // namespace detail_repo_file

// The checks run in a fixed order (regenerate, merge policy, drivers, ladders) and the first
// failure returns, so a file with several faults reports one at a time.
Result<RepoFile> parse_repo_file(std::string_view text) {
  RepoFile file;
  // A blank text never reaches the YAML reader.
  if (base::trim_unicode_space(text).empty()) return file;
  auto raw = base::from_yaml<RawRepoFile>(text);
  if (!raw) return fail(config_file_error(std::move(raw).error(), kRepoFileLabel));

  file.regenerate.reserve(raw->regenerate.size());
  for (size_t i = 0; i < raw->regenerate.size(); ++i) {
    HX_ASSIGN(RegenerateRule rule, check_regenerate(i, raw->regenerate[i]));
    file.regenerate.push_back(std::move(rule));
  }

  HX_ASSIGN(auto pairs, detail_repo_file::policy_pairs(raw->merge_policy.entries));
  HX_ASSIGN(file.merge_rules, compile_merge_policy(pairs));

  // The map is sorted by name, so of two bad drivers the one first by name is reported, wherever
  // it stands in the file.
  for (const auto& [name, driver] : raw->merge_drivers) {
    HX_ASSIGN(RepoDriver d, check_merge_driver(name, driver));
    file.merge_drivers.emplace(name, std::move(d));
  }

  HX_ASSIGN(file.ladders.red, check_ladders(raw->agents, "red", raw->ladder.red));
  HX_ASSIGN(file.ladders.conflict, check_ladders(raw->agents, "conflict", raw->ladder.conflict));
  HX_ASSIGN(file.ladders.stale, check_ladders(raw->agents, "stale", raw->ladder.stale));

  // Moved only now, because the three ladder checks above read `raw->agents`.
  file.agents = std::move(raw->agents);
  file.publish_train_refs = raw->publish_train_refs;
  return file;
}

// Nothing of a bad file is kept: `file` stays at its defaults and `error` carries the text. An
// absent text gives the same defaults with no error, so `error` is what tells the two apart.
RepoFileReading read_repo_file_or_defaults(const std::optional<std::string>& text) {
  RepoFileReading out;
  if (!text) return out;
  auto file = parse_repo_file(*text);
  if (file) out.file = std::move(*file);
  else out.error = file.error().to_string();
  return out;
}

std::vector<Rung> ladder_rungs(const RepoFile& file, LadderKind kind) { return ladder_rungs(file.ladders, kind); }

std::vector<std::pair<std::string, MergePolicy>> merge_policy_rules(const RepoFile& file) {
  std::vector<std::pair<std::string, MergePolicy>> out;
  out.reserve(file.merge_rules.size());
  for (const auto& r : file.merge_rules) out.emplace_back(r.glob, r.policy);
  return out;
}

std::optional<RegenerateRule> regenerate_for_path(const RepoFile& file, std::string_view path) {
  return regenerate_for_path(file.regenerate, path);
}

}  // namespace halvorix::config
