/*
 * Writes a branch file's settings as YAML, as a tree or as text, and reads its deadline as
 * seconds. Both the text function and the codec go through branch_file_to_yaml, so the two cannot
 * drift apart. Some keys are always written and others only when they say something, which keeps
 * the output short.
 */
#include "config/branch_file.hpp"

#include "base/yaml_read.hpp"
#include "config/duration.hpp"

namespace halvorix::config {

namespace detail_branch_file {

base::YamlValue texts(const std::vector<std::string>& items) {
  base::YamlValue s = base::YamlValue::sequence();
  for (const auto& i : items) s.push(base::YamlValue::string(i));
  return s;
}

}  // namespace detail_branch_file

base::YamlValue branch_file_to_yaml(const BranchFile& f) {
  using base::YamlValue;
  using detail_branch_file::texts;
  YamlValue m = YamlValue::mapping();
  auto put = [&](std::string_view k, YamlValue v) { m.insert(YamlValue::string(std::string(k)), std::move(v)); };
  // Takes any enum that base::to_word accepts, so one helper serves on_green, promote and
  // supersede.
  auto word = [](auto e) { return YamlValue::string(std::string(base::to_word(e))); };
  put("to", YamlValue::string(f.to));
  put("approve", YamlValue::boolean(f.approve));
  put("on_green", word(f.on_green));
  put("promote", word(f.promote));
  put("deadline", YamlValue::string(f.deadline));
  if (!f.guarded.empty()) put("guarded", texts(f.guarded));
  YamlValue env = YamlValue::mapping();
  for (const auto& [k, v] : f.env) env.insert(YamlValue::string(k), YamlValue::string(v));
  // `env` and `checks` are written even when empty, unlike the lists around them.
  put("env", std::move(env));
  if (!f.setup.empty()) put("setup", texts(f.setup));
  YamlValue checks = YamlValue::mapping();
  for (const auto& [name, c] : f.checks) checks.insert(YamlValue::string(name), write_check(c));
  put("checks", std::move(checks));
  if (f.on) put("on", write_on(*f.on));
  if (f.supersede) put("supersede", word(*f.supersede));
  // Written as a plain count of seconds, so a debounce of 90 seconds comes out as 90.
  if (f.debounce) put("debounce", YamlValue::u64(f.debounce->secs));
  // If either switch is off, both are written: with layers off and slots on, the block holds
  // `layers: false` and `slots: true`. With both on it is left out.
  if (!f.build_cache.layers || !f.build_cache.slots) {
    YamlValue bc = YamlValue::mapping();
    bc.insert(YamlValue::string("layers"), YamlValue::boolean(f.build_cache.layers));
    bc.insert(YamlValue::string("slots"), YamlValue::boolean(f.build_cache.slots));
    put("build_cache", std::move(bc));
  }
  // This tests whether a value was set, not what it is, so an explicit false is kept.
  if (f.complete_red) put("complete_red", YamlValue::boolean(*f.complete_red));
  if (!f.fix_lane.labels.empty()) {
    YamlValue fl = YamlValue::mapping();
    fl.insert(YamlValue::string("labels"), texts(f.fix_lane.labels));
    put("fix_lane", std::move(fl));
  }
  if (!f.alone.labels.empty() || !f.alone.paths.empty()) {
    YamlValue a = YamlValue::mapping();
    if (!f.alone.labels.empty()) a.insert(YamlValue::string("labels"), texts(f.alone.labels));
    if (!f.alone.paths.empty()) a.insert(YamlValue::string("paths"), texts(f.alone.paths));
    put("alone", std::move(a));
  }
  // These two run opposite ways: `screen` appears only when true and `compile_probe` only when
  // false.
  if (f.screen) put("screen", YamlValue::boolean(true));
  if (!f.compile_probe) put("compile_probe", YamlValue::boolean(false));
  return m;
}

std::string branch_file_yaml_text(const BranchFile& f) { return base::yaml_text(branch_file_to_yaml(f)); }

// The deadline stays text in the record and is parsed on each call, so a malformed one shows up
// here and not while writing.
Result<uint64_t> branch_file_deadline_secs(const BranchFile& f) { return parse_deadline_secs(f.deadline); }

}  // namespace halvorix::config

namespace halvorix::base {

YamlValue Codec<config::BranchFile>::write_yaml(const config::BranchFile& f) { return config::branch_file_to_yaml(f); }

}  // namespace halvorix::base

namespace halvorix::config {

HALVORIX_MEMBERS_DEFAULTED(BranchFile)

}  // namespace halvorix::config
