#pragma once
// How a conflicted file is settled without a person, as the repo file says:
// `merge_policy` (globs to a policy word, the first match deciding),
// `merge_drivers` (commands taking the three versions as git's merge drivers
// do) and `regenerate` (files a command derives from the rest of the tree).
//
// Globs here match paths relative to the repo's root; `*` and `?` stay
// within one path part, `**` crosses parts, and case counts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "config/glob.hpp"

namespace halvorix::config {

enum class MergePolicy : uint8_t { target = 0, ours = 1, union_lines = 2, regenerate = 3 };

// One checked `merge_policy` entry.
struct MergeRule {
  std::string glob;  // trimmed
  MergePolicy policy = MergePolicy::target;
  Glob compiled;
};

// A merge driver as written.
struct RawDriver {
  std::string run;
  std::optional<std::string> timeout;
};

// A checked merge driver.
struct RepoDriver {
  std::string name;
  std::string run;  // trimmed
  uint64_t timeout_secs = 300;
  friend bool operator==(const RepoDriver&, const RepoDriver&) = default;
};

// A regenerate entry as written.
struct RawRegenerate {
  std::vector<std::string> files;
  std::string run;
  std::optional<std::string> timeout;
};

// A checked regenerate entry.
struct RegenerateRule {
  std::vector<std::string> files;  // the globs as written
  std::string run;                 // trimmed
  GlobSet globs;
  uint64_t timeout_secs = 1800;
};

inline constexpr uint64_t kDriverTimeoutSecs = 300;
inline constexpr uint64_t kRegenerateTimeoutSecs = 1800;

// The policy word, trimmed: target, ours, union or regenerate; else
// "`{}`: a merge policy is target, ours, union or regenerate".
Result<MergePolicy> parse_merge_policy_word(std::string_view word);
std::string_view merge_policy_word(MergePolicy p);

// (glob, word) pairs, in order, checked and compiled.
Result<std::vector<MergeRule>> compile_merge_policy(const std::vector<std::pair<std::string, std::string>>& pairs);

// A one-shot policy text: `glob=take` (or `glob:take`) pieces separated by
// commas or line breaks; empty pieces skipped.
Result<std::vector<MergeRule>> parse_policy_text(std::string_view text);

// The one-shot `policy` argument as a JSON value: a text (blank: none), an
// object of glob to take (key order), or null (none); anything else is
// refused.
Result<std::vector<MergeRule>> parse_policy_value(const nlohmann::json& policy);

// The policy of the first rule whose glob matches the path.
std::optional<MergePolicy> merge_policy_for_path(const std::vector<MergeRule>& rules, std::string_view path);

// Checks the driver `name` (labelled "merge_drivers.<name>").
Result<RepoDriver> check_merge_driver(std::string_view name, const RawDriver& raw);
// Checks regenerate entry `index` (labelled "regenerate[<index>]").
Result<RegenerateRule> check_regenerate(size_t index, const RawRegenerate& raw);

bool regenerate_matches(const RegenerateRule& rule, std::string_view path);
// Same files (in order), run and timeout; the compiled sets are not compared.
bool regenerate_equal(const RegenerateRule& a, const RegenerateRule& b);
// "<run> [<glob>, <glob>]".
std::string describe_regenerate(const RegenerateRule& rule);
// The first rule matching the path, copied.
std::optional<RegenerateRule> regenerate_for_path(const std::vector<RegenerateRule>& rules, std::string_view path);

}  // namespace halvorix::config

template <>
struct halvorix::base::Words<halvorix::config::MergePolicy> {
  using E = halvorix::config::MergePolicy;
  static constexpr std::string_view name = "MergePolicy";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words{
      {{E::target, "target"}, {E::ours, "ours"}, {E::union_lines, "union"}, {E::regenerate, "regenerate"}}};
};

template <>
struct halvorix::base::Shape<halvorix::config::RawDriver> {
  using T = halvorix::config::RawDriver;
  static constexpr std::string_view name = "RawDriver";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("run", &T::run, must), key("timeout", &T::timeout)};
};

template <>
struct halvorix::base::Shape<halvorix::config::RawRegenerate> {
  using T = halvorix::config::RawRegenerate;
  static constexpr std::string_view name = "RawRegenerate";
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("files", &T::files, must), key("run", &T::run, must), key("timeout", &T::timeout)};
};
