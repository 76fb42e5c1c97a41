#pragma once
// The repo file `.ci/repo.yaml`: repo-wide settings read at a commit of the
// target branch (never from the change being judged): agents, failure
// ladders, published train refs, regenerated files, merge policy and merge
// drivers. Reading gives a checked, immutable RepoFile whose globs are
// compiled and whose durations are seconds.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/yaml_read.hpp"
#include "config/agents.hpp"
#include "config/merge_policy.hpp"

namespace halvorix::config {

// `merge_policy:` as written: a mapping of any nodes in file order (a key
// given twice refused), checked after reading.
struct RawPolicyMap {
  base::YamlValue entries = base::YamlValue::mapping();
};

// The file as read. Keys it does not know are skipped.
struct RawRepoFile {
  std::map<std::string, Agent> agents;
  RawLadder ladder;
  bool publish_train_refs = false;
  std::vector<RawRegenerate> regenerate;
  RawPolicyMap merge_policy;
  std::map<std::string, RawDriver> merge_drivers;
};

// The checked file. The value of an empty file is the defaults.
struct RepoFile {
  std::vector<RegenerateRule> regenerate;
  std::vector<MergeRule> merge_rules;
  Ladders ladders;
  std::map<std::string, Agent> agents;
  std::map<std::string, RepoDriver> merge_drivers;
  bool publish_train_refs = false;
};

// Reads and checks the whole text. A blank text gives the defaults; a YAML
// failure is the error ".ci/repo.yaml" caused by the reader's; a failed
// check is its own message, naming the entry at fault.
Result<RepoFile> parse_repo_file(std::string_view text);

// What a caller keeps of one reading: the file to act on (the defaults when
// the file is absent or bad) and the text of the configuration error to
// note for the repo and target (none when the file read or is absent).
struct RepoFileReading {
  RepoFile file;
  std::optional<std::string> error;
};
RepoFileReading read_repo_file_or_defaults(const std::optional<std::string>& text);

std::vector<Rung> ladder_rungs(const RepoFile& file, LadderKind kind);
// The merge rules as (glob, policy) pairs, in order.
std::vector<std::pair<std::string, MergePolicy>> merge_policy_rules(const RepoFile& file);
std::optional<RegenerateRule> regenerate_for_path(const RepoFile& file, std::string_view path);

}  // namespace halvorix::config

template <>
struct halvorix::base::Codec<halvorix::config::RawPolicyMap> {
  static halvorix::Result<halvorix::config::RawPolicyMap> read_yaml(const YamlNode& n, YamlCtx& ctx);
};

template <>
struct halvorix::base::Shape<halvorix::config::RawRepoFile> {
  using T = halvorix::config::RawRepoFile;
  static constexpr std::string_view name = "Raw";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{
      key("agents", &T::agents),         key("ladder", &T::ladder),
      key("publish_train_refs", &T::publish_train_refs), key("regenerate", &T::regenerate),
      key("merge_policy", &T::merge_policy), key("merge_drivers", &T::merge_drivers)};
};
