/*
 * Derives answers from a read branch file and leaves it unchanged. Questions about an event start
 * from the file's own `on`, or from the fallback of effective_on, and go through checks_for_event;
 * the names it gives can then be closed over dependencies and used to cut the file down. Questions
 * about a machine turn a check's fields into capability names, and the script question puts cache
 * and setup lines before the run text.
 */
#include "config/branch_queries.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/utf8.hpp"
#include "config/check_setup.hpp"

namespace halvorix::config {

// Only `move` gets an entry; the other events keep what a default On holds. A file with no checks
// still gets one entry, with an empty list.
On effective_on(const BranchFile& f) {
  if (f.on) return *f.on;
  On on;
  Hook all;
  all.checks.reserve(f.checks.size());
  for (const auto& [name, c] : f.checks) all.checks.push_back(name);
  on.move.push_back(std::move(all));
  return on;
}

std::vector<std::string> close_over_needs(const BranchFile& f, std::vector<std::string> names) {
  std::unordered_set<std::string> seen(names.begin(), names.end());
  // `names` is both the result and the work list, so names appended below are visited in turn; the
  // loop goes by index because push_back may move the storage. With `test` needing `build` and
  // coming after `lint`, and `build` needing `gen`, {test} becomes test, build, lint, gen. `seen`
  // makes a cycle end.
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = f.checks.find(names[i]);
    if (it == f.checks.end()) continue;
    for (const auto* deps : {&it->second.needs, &it->second.after})
      for (const auto& d : *deps)
        if (seen.insert(d).second) names.push_back(d);
  }
  return names;
}

std::vector<std::string> event_check_closure(const BranchFile& f, const Event& event) {
  if (f.on) return close_over_needs(f, checks_for_event(*f.on, event).checks);
  return close_over_needs(f, checks_for_event(effective_on(f), event).checks);
}

// Copied field by field: a field added to BranchFile but not here would come out with its default
// value. `on` is kept whole, so it may still list checks that were dropped.
BranchFile branch_file_for_event(const BranchFile& f, const Event& event) {
  std::vector<std::string> keep = event_check_closure(f, event);
  BranchFile out;
  out.to = f.to;
  out.approve = f.approve;
  out.on_green = f.on_green;
  out.promote = f.promote;
  out.deadline = f.deadline;
  out.guarded = f.guarded;
  out.env = f.env;
  out.setup = f.setup;
  out.on = f.on;
  out.supersede = f.supersede;
  out.debounce = f.debounce;
  out.build_cache = f.build_cache;
  out.complete_red = f.complete_red;
  out.fix_lane = f.fix_lane;
  out.alone = f.alone;
  out.screen = f.screen;
  out.compile_probe = f.compile_probe;
  for (const auto& name : keep)
    if (auto it = f.checks.find(name); it != f.checks.end()) out.checks.insert(*it);
  return out;
}

bool event_blocks(const BranchFile& f, const Event& event) {
  if (f.on) return checks_for_event(*f.on, event).gates;
  return checks_for_event(effective_on(f), event).gates;
}

std::map<std::string, std::vector<std::string>> check_event_labels(const BranchFile& f) {
  std::map<std::string, std::vector<std::string>> out;
  // Seeds each check with an empty list, so one that no entry lists still shows up, even if it
  // runs only because another check needs it.
  for (const auto& [name, c] : f.checks) out[name];
  On fallback;
  // Binds without a copy; `fallback` is declared outside the expression so the reference stays
  // valid through the loop.
  const On& on = f.on ? *f.on : (fallback = effective_on(f));
  for (const auto& e : event_entry_labels(on)) {
    for (const auto& name : e.entry.checks) {
      auto it = out.find(name);
      if (it == out.end()) continue;
      if (std::find(it->second.begin(), it->second.end(), e.label) == it->second.end())
        it->second.push_back(e.label);
    }
  }
  return out;
}

std::vector<std::string> check_requirements(const Check& c) {
  std::vector<std::string> caps = c.requires_;
  auto add = [&](std::string_view cap) {
    if (std::find(caps.begin(), caps.end(), cap) == caps.end()) caps.emplace_back(cap);
  };
  if (c.image) add(kDockerCapability);
  if (c.history == History::all) add(kGitHistoryCapability);
  return caps;
}

std::vector<std::string> check_capabilities(const BranchFile& f, std::string_view check) {
  std::vector<std::string> caps;
  auto it = f.checks.find(std::string(check));
  if (it != f.checks.end()) caps = check_requirements(it->second);
  if (f.on) {
    auto release = first_release_step(*f.on);
    // Only the first target counts. A name that is not a check starts with no requirements but can
    // still get the target here.
    if (release && release->check && *release->check == check && !release->targets.empty())
      caps.push_back(target_capability(release->targets.front()));
  }
  return caps;
}

// `history: all` and `requires: [git-history]` count the same, so check_key_inputs adds the
// history input for either spelling.
bool check_needs_history(const Check& c) {
  return c.history == History::all ||
         std::find(c.requires_.begin(), c.requires_.end(), kGitHistoryCapability) != c.requires_.end();
}

std::vector<std::string> check_key_inputs(const Check& c, std::vector<std::string> inputs) {
  if (check_needs_history(c)) inputs.emplace_back(kHistoryAllInput);
  return inputs;
}

bool summary_withholds_secrets(const Check& c) {
  return std::find(c.inputs.begin(), c.inputs.end(), kWithheldSecretsNote) != c.inputs.end();
}

std::vector<std::pair<std::string, std::string>> env_entries_with_cache(const std::map<std::string, std::string>& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : env)
    if (v.find(kCacheRef) != std::string::npos) out.emplace_back(k, v);
  return out;
}

// Example: `${cache}/it's` becomes ''"$cache"'/it'\''s'. Empty pieces still give '', so an empty
// text becomes one empty shell word.
std::string quote_cache_placeholder(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  auto quote_piece = [&](std::string_view piece) {
    out += '\'';
    for (char c : piece) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  };
  size_t pos = 0;
  while (true) {
    size_t at = text.find(kCacheRef, pos);
    if (at == std::string_view::npos) break;
    quote_piece(text.substr(pos, at - pos));
    out += "\"$cache\"";
    pos = at + kCacheRef.size();
  }
  quote_piece(text.substr(pos));
  return out;
}

std::string check_script_prologue(const BranchFile& f, std::string_view check, std::string_view run) {
  std::vector<std::string> setup;
  if (auto it = f.checks.find(std::string(check)); it != f.checks.end())
    setup = check_setup_commands(f.setup, it->second.setup);
  else
    setup = f.setup;
  auto cache_entries = env_entries_with_cache(f.env);
  auto names_cache = [](std::string_view s) { return s.find(kCacheRef) != std::string_view::npos; };
  bool cache = !cache_entries.empty() || names_cache(run) ||
               std::any_of(setup.begin(), setup.end(), [&](const std::string& s) { return names_cache(s); });
  if (!cache && setup.empty()) return std::string(run);
  std::string script;
  if (cache) {
    constexpr std::string_view var = "HALVORIX_CACHE";
    // A directory given by the environment keeps its contents; the fallback under .git is emptied
    // first, so nothing carries over from an earlier run.
    script += fmt::format("if [ -z \"${{{0}:-}}\" ]; then {0}=\"$PWD/.git/halvorix-cache\"; rm -rf \"${0}\"; fi\n", var);
    script += fmt::format("mkdir -p \"${}\"\n", var);
    script += fmt::format("cache=${}\n", var);
    // Must come after the `cache=` line, since the shell expands "$cache" in these values as it
    // reads each export.
    for (const auto& [name, value] : cache_entries)
      script += fmt::format("export {}={}\n", name, quote_cache_placeholder(value));
  }
  for (const auto& cmd : setup) {
    script += base::trim_unicode_space_end(cmd);
    script += '\n';
  }
  script += run;
  return script;
}

Priority highest_check_priority(const BranchFile& f) {
  if (f.checks.empty()) return Priority::normal;
  // Starting from `low` lets a file with only low checks answer `low`. The comparison needs the
  // enum's numeric values to rise with urgency.
  Priority best = Priority::low;
  for (const auto& [name, c] : f.checks)
    if (static_cast<int>(c.priority) > static_cast<int>(best)) best = c.priority;
  return best;
}

namespace detail_branch_queries {

// Lowers ASCII letters only, whatever the locale; other UTF-8 bytes pass unchanged.
std::string lower_trimmed(std::string_view s) {
  std::string out(base::trim_unicode_space(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace detail_branch_queries

// Folds aliases so that different spellings match: ` Darwin ` gives os-macos, while an unlisted
// name such as `Linux` passes through as os-linux.
std::string os_capability(std::string_view os) {
  std::string name = detail_branch_queries::lower_trimmed(os);
  if (name == "mac" || name == "osx" || name == "darwin") name = "macos";
  else if (name == "win") name = "windows";
  return "os-" + name;
}

std::string arch_capability(std::string_view arch) {
  std::string name = detail_branch_queries::lower_trimmed(arch);
  if (name == "x64" || name == "amd64") name = "x86_64";
  else if (name == "arm64") name = "aarch64";
  return "arch-" + name;
}

std::string target_capability(std::string_view target) { return std::string(kRustTargetPrefix) + std::string(target); }

// The bare prefix with no target after it counts as no match.
std::optional<std::string> strip_rust_target_prefix(std::string_view capability) {
  if (!capability.starts_with(kRustTargetPrefix) || capability.size() == kRustTargetPrefix.size()) return std::nullopt;
  return std::string(capability.substr(kRustTargetPrefix.size()));
}

}  // namespace halvorix::config
