#pragma once
// A branch file, `.ci/<branch>.yaml`: the target branch, the checks, the
// events that run them and the merge-queue settings of one branch; its small
// records, its word lists and its written YAML form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/record_members.hpp"
#include "config/alone.hpp"
#include "config/check.hpp"
#include "config/events.hpp"

namespace halvorix::config {

// What a green move does.
enum class OnGreen : uint8_t { merge, none };
// Whether a branch is promoted into its target on its own.
enum class Promote : uint8_t { off, auto_ };

// What declares a change a fix for the pipeline.
struct FixLane {
  std::vector<std::string> labels;
  friend bool operator==(const FixLane&, const FixLane&) = default;
};

// The build cache's opt-outs; both are on unless the file turns them off.
struct BuildCacheOpts {
  bool layers = true;
  bool slots = true;
  friend bool operator==(const BuildCacheOpts&, const BuildCacheOpts&) = default;
};

// The default `deadline` of a branch file.
inline constexpr std::string_view kDefaultDeadline = "60m";

struct BranchFile {
  HALVORIX_MEMBERS_OUT_OF_LINE(BranchFile);

  std::string to;
  bool approve = false;
  OnGreen on_green = OnGreen::merge;
  Promote promote = Promote::off;
  std::string deadline = std::string(kDefaultDeadline);
  std::vector<std::string> guarded;
  std::map<std::string, std::string> env;
  std::vector<std::string> setup;
  std::map<std::string, Check> checks;  // by name, in byte order
  std::optional<On> on;                 // none: every check runs on a move
  std::optional<Supersede> supersede;
  std::optional<Ns> debounce;
  BuildCacheOpts build_cache;
  std::optional<bool> complete_red;
  FixLane fix_lane;
  Alone alone;
  bool screen = false;
  bool compile_probe = true;
  friend bool operator==(const BranchFile&, const BranchFile&) = default;
};

// The written form of a branch file: `to`, `approve`, `on_green`,
// `promote`, `deadline`, `env` and `checks` always, every other key only
// when it differs from its default. Read back, it gives an equal record (a
// debounce read from a duration text comes back as its seconds).
base::YamlValue branch_file_to_yaml(const BranchFile& f);
// The same as YAML text.
std::string branch_file_yaml_text(const BranchFile& f);

// Seconds of the file's `deadline` (a duration text).
Result<uint64_t> branch_file_deadline_secs(const BranchFile& f);

}  // namespace halvorix::config

template <>
struct halvorix::base::Words<halvorix::config::OnGreen> {
  using E = halvorix::config::OnGreen;
  static constexpr std::string_view name = "OnGreen";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{
      {{E::merge, "merge"}, {E::none, "none"}}};
};
template <>
struct halvorix::base::Words<halvorix::config::Promote> {
  using E = halvorix::config::Promote;
  static constexpr std::string_view name = "Promote";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{
      {{E::off, "off"}, {E::auto_, "auto"}}};
};

template <>
struct halvorix::base::Shape<halvorix::config::FixLane> {
  using T = halvorix::config::FixLane;
  static constexpr std::string_view name = "FixLane";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("labels", &T::labels)};
};

template <>
struct halvorix::base::Shape<halvorix::config::BuildCacheOpts> {
  using T = halvorix::config::BuildCacheOpts;
  static constexpr std::string_view name = "BuildCacheOpts";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("layers", &T::layers), key("slots", &T::slots)};
};

template <>
struct halvorix::base::Shape<halvorix::config::BranchFile> {
  using T = halvorix::config::BranchFile;
  static constexpr std::string_view name = "BranchFile";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{
      key("to", &T::to, must),
      key("approve", &T::approve),
      key("on_green", &T::on_green),
      key("promote", &T::promote),
      key("deadline", &T::deadline),
      key("guarded", &T::guarded),
      key("env", &T::env),
      key("setup", &T::setup),
      key("checks", &T::checks, must),
      key("on", &T::on),
      key("supersede", &T::supersede),
      key("debounce", &T::debounce),
      key("build_cache", &T::build_cache),
      key("complete_red", &T::complete_red),
      key("fix_lane", &T::fix_lane),
      key("alone", &T::alone),
      key("screen", &T::screen),
      key("compile_probe", &T::compile_probe)};
};

// The written YAML form of a branch file (branch_file_to_yaml).
template <>
struct halvorix::base::Codec<halvorix::config::BranchFile> {
  static YamlValue write_yaml(const halvorix::config::BranchFile& f);
};
