// Merge policy, merge drivers and regenerated files of the repo file.

#include "config/merge_policy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "config/duration.hpp"

namespace halvorix::config {

namespace detail_merge_policy {

// Empty, absolute, or with a ".." part: not a path inside the repo.
bool outside_repo(std::string_view glob) {
  if (glob.empty() || glob.front() == '/') return true;
  size_t start = 0;
  for (;;) {
    size_t end = glob.find('/', start);
    // Whole parts are compared, so "a/../b" is refused while "a..b" passes.
    if (glob.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
      return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

constexpr GlobOptions kRepoGlobs{.literal_separator = true};

bool is_driver_name(std::string_view name) {
  // Without this the loop below would let an empty name through.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace detail_merge_policy

std::string_view merge_policy_word(MergePolicy p) { return base::to_word(p); }

Result<MergePolicy> parse_merge_policy_word(std::string_view word) {
  std::string_view w = base::trim_unicode_space(word);
  if (auto p = base::from_word<MergePolicy>(w)) return *p;
  return fail("`{}`: a merge policy is target, ours, union or regenerate", w);
}

// Keeps the rules in the order of the pairs, which decides between overlapping globs in
// merge_policy_for_path. The first bad pair fails the whole list, so a caller never gets part of a
// policy.
Result<std::vector<MergeRule>> compile_merge_policy(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<MergeRule> rules;
  rules.reserve(pairs.size());
  for (const auto& [raw_glob, word] : pairs) {
    std::string glob(base::trim_unicode_space(raw_glob));
    if (detail_merge_policy::outside_repo(glob))
      return fail("merge_policy: `{}` is not a path inside the repo", glob);
    auto compiled = Glob::compile(glob, detail_merge_policy::kRepoGlobs);
    if (!compiled)
      return fail(std::move(compiled).error().context(fmt::format("merge_policy: `{}` is not a glob", glob)));
    HX_ASSIGN(MergePolicy policy, parse_merge_policy_word(word));
    rules.push_back(MergeRule{std::move(glob), policy, std::move(*compiled)});
  }
  return rules;
}

// Splits the text at commas and newlines, then each piece into glob and word. Blank pieces are
// skipped, so a trailing comma or an empty line does no harm, and a text of nothing else gives no
// rules.
Result<std::vector<MergeRule>> parse_policy_text(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // The last piece sets `start` to size + 1, which ends the loop. After a trailing comma `start`
  // equals the size, and one more round sees an empty piece.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = base::trim_unicode_space(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    size_t cut = piece.find('=');
    // The colon counts only when the piece has no "=", so "a:b=ours" gives the glob "a:b".
    if (cut == std::string_view::npos) cut = piece.find(':');
    if (cut == std::string_view::npos) return fail("`{}`: write glob=target|ours|union|regenerate", piece);
    pairs.emplace_back(std::string(piece.substr(0, cut)), std::string(piece.substr(cut + 1)));
  }
  return compile_merge_policy(pairs);
}

// Null and blank text both mean no rules. Text and objects end in compile_merge_policy, so both
// forms meet the same checks.
Result<std::vector<MergeRule>> parse_policy_value(const nlohmann::json& policy) {
  if (policy.is_null()) return std::vector<MergeRule>{};
  if (policy.is_string()) {
    const auto& text = policy.get_ref<const std::string&>();
    if (base::trim_unicode_space(text).empty()) return std::vector<MergeRule>{};
    return parse_policy_text(text);
  }
  if (policy.is_object()) {
    // The default nlohmann object iterates in sorted key order, so the rules take that order and
    // not the one written. A value that is not a string goes on as an empty word, left to
    // parse_merge_policy_word.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto it = policy.begin(); it != policy.end(); ++it)
      pairs.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : std::string());
    return compile_merge_policy(pairs);
  }
  return fail("`policy` is `glob=take,\u2026` or an object of glob \u2192 take");
}

std::optional<MergePolicy> merge_policy_for_path(const std::vector<MergeRule>& rules, std::string_view path) {
  for (const auto& r : rules)
    if (r.compiled.matches(path)) return r.policy;
  return std::nullopt;
}

// Checks the name, then the command, then the timeout, and reports the first fault under the label
// `merge_drivers.<name>`.
Result<RepoDriver> check_merge_driver(std::string_view name, const RawDriver& raw) {
  const std::string label = fmt::format("merge_drivers.{}", name);
  if (!detail_merge_policy::is_driver_name(name))
    return fail("{}: a driver's name is letters, digits, `-`, `_` and `.`", label);
  if (raw.run.find("%A") == std::string::npos)
    return fail("{}: `run` writes the merged file to %A (it gets %O %A %B %P %L)", label);
  // The default timeout stands unless the raw entry gives one that parses; a bad one is an error
  // and does not fall back to the default.
  RepoDriver d{std::string(name), std::string(base::trim_unicode_space(raw.run)), kDriverTimeoutSecs};
  if (raw.timeout) {
    auto secs = parse_deadline_secs(*raw.timeout);
    if (!secs) return fail(std::move(secs).error().context(fmt::format("{}: timeout", label)));
    d.timeout_secs = *secs;
  }
  return d;
}

// Turns a raw entry into a rule only once its paths, command, timeout and globs have all passed.
// The index serves only to label errors, as in `regenerate[0]`.
Result<RegenerateRule> check_regenerate(size_t index, const RawRegenerate& raw) {
  const std::string label = fmt::format("regenerate[{}]", index);
  // An empty list is blank from the start, and one blank entry among good ones is enough to refuse
  // the list.
  bool blank = raw.files.empty();
  for (const auto& f : raw.files) blank = blank || base::trim_unicode_space(f).empty();
  if (blank) return fail("{}: `files` names at least one path or glob", label);
  for (const auto& f : raw.files)
    if (detail_merge_policy::outside_repo(f)) return fail("{}: `files` are paths inside the repo", label);
  std::string run(base::trim_unicode_space(raw.run));
  if (run.empty()) return fail("{}: `run` is the command that regenerates the files", label);
  RegenerateRule rule;
  if (raw.timeout) {
    auto secs = parse_deadline_secs(*raw.timeout);
    if (!secs) return fail(std::move(secs).error().context(fmt::format("{}: timeout", label)));
    rule.timeout_secs = *secs;
  }
  // Each glob alone first, so the one at fault is named.
  for (const auto& f : raw.files) {
    auto g = Glob::compile(f, detail_merge_policy::kRepoGlobs);
    if (!g) return fail(std::move(g).error().context(fmt::format("`{}` is not a glob", f)).context(label));
  }
  // Compiles the same globs again, this time as the set that the rule keeps for matching.
  auto set = GlobSet::compile(raw.files, detail_merge_policy::kRepoGlobs);
  if (!set) return fail(std::move(set).error().context(label));
  // The files stay as written, for comparing and describing the rule; the command is stored
  // trimmed.
  rule.files = raw.files;
  rule.run = std::move(run);
  rule.globs = std::move(*set);
  return rule;
}

bool regenerate_matches(const RegenerateRule& rule, std::string_view path) { return rule.globs.matches(path); }

// The compiled globs are left out because they follow from `files`. The order of the files counts:
// the same globs listed differently make unequal rules.
bool regenerate_equal(const RegenerateRule& a, const RegenerateRule& b) {
  return a.files == b.files && a.run == b.run && a.timeout_secs == b.timeout_secs;
}

// Gives the command and then its files, such as `make gen [a.txt, b.txt]`.
std::string describe_regenerate(const RegenerateRule& rule) {
  return fmt::format("{} [{}]", rule.run, fmt::join(rule.files, ", "));
}

// The first matching rule wins here too. It is returned as a copy, so it stays valid after the
// list is gone.
std::optional<RegenerateRule> regenerate_for_path(const std::vector<RegenerateRule>& rules, std::string_view path) {
  for (const auto& r : rules)
    if (regenerate_matches(r, path)) return r;
  return std::nullopt;
}

}  // namespace halvorix::config
