/*
 * Takes a branch file from text, or from a commit in a git repository, to a checked BranchFile,
 * and also lists branch names from paths under `.ci/`. parse_branch_file parses once, looks at the
 * raw `on:` keys, does the typed read, then applies the rules that span several fields; the first
 * failure ends it. The order matters: unknown check names are refused before the waves are
 * computed. The commit readers check commit and branch names before they build git arguments, and
 * load_branch_file_at joins them to the parser.
 */
#include "config/branch_load.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "config/branch_queries.hpp"
#include "config/duration.hpp"
#include "config/names.hpp"
#include "config/reading.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::config {

namespace detail_branch_load {

constexpr std::string_view kLandedMessage =
    "`on.landed` lists steps run in order after each merge: check names, or one of release, push, run, notify "
    "(post-merge work never gates, so it takes no `blocks:`)";

std::string event_names_joined() {
  std::string out;
  for (size_t i = 0; i < kEventNames.size(); ++i) {
    if (i) out += ", ";
    out += kEventNames[i];
  }
  return out;
}

bool blank(std::string_view s) { return base::trim_unicode_space(s).empty(); }

}  // namespace detail_branch_load

namespace detail_branch_load {

// The typed read of a parsed text; a text with no document (empty, or
// comments only) is refused as the parse refused it.
Result<BranchFile> read_parsed(const Result<base::YamlDoc>& parsed) {
  if (!parsed) return std::unexpected(parsed.error());
  base::YamlCtx ctx(parsed->events());
  BranchFile f;
  Status st = base::yaml_read_into(parsed->root(), ctx, f);
  if (!st) return std::unexpected(ctx.finish(std::move(st).error(), parsed->root()));
  return f;
}

// Shapes it does not judge, such as an `on` that is no mapping or is empty, pass here and are left
// to the typed read. Tags on the values are looked through.
Status precheck_value(const base::YamlValue& doc) {
  const base::YamlValue& root = doc.untagged();
  if (!root.is_mapping()) return ok();
  const base::YamlValue* on_value = root.find("on");
  if (!on_value) return ok();
  const base::YamlValue& on = on_value->untagged();
  if (!on.is_mapping() || on.size() == 0) return ok();
  for (size_t i = 0; i < on.size(); ++i) {
    const base::YamlValue& k = on.key(i).untagged();
    // A key that is not text is refused too, and shows up as an empty name in the message.
    std::string_view key = k.is_string() ? std::string_view(k.str()) : std::string_view();
    if (!k.is_string() || std::find(kEventNames.begin(), kEventNames.end(), key) == kEventNames.end())
      return fail("`on.{}` is not an event ({})", key, event_names_joined());
    if (key != "landed") continue;
    const base::YamlValue& landed = on.value(i).untagged();
    if (!landed.is_sequence()) return fail(std::string(kLandedMessage));
    for (const auto& item : landed.items()) {
      const base::YamlValue& it = item.untagged();
      // Any text passes for now; parse_branch_file later hands the steps to validate_landed_steps
      // together with the file's checks.
      if (it.is_string()) continue;
      auto step = read_landed_step(it);
      if (!step || !*step) return fail(std::string(kLandedMessage));
    }
  }
  return ok();
}

// The first look at `on:` over an already parsed text: the text is read as
// a generic value, and a text that does not read so passes. The value of
// `on` alone is looked at first: when it passes, so does the whole text
// (or the whole text does not read as a value and passes anyway).
Status precheck_parsed(const base::YamlDoc& doc) {
  const base::YamlNode& root = doc.root();
  if (!root.is_mapping()) return ok();
  const base::YamlNode* on_node = nullptr;
  bool plain_keys = true;
  for (size_t i = 0; i < root.size(); ++i) {
    const base::YamlNode& k = root.key(i);
    // Comparing node text is only enough for untagged scalar keys; with any other key met, the
    // whole tree is read as a value instead.
    if (!k.is_scalar() || !k.tag().empty()) {
      plain_keys = false;
      break;
    }
    if (!on_node && k.text() == "on") on_node = &root.value(i);
  }
  if (plain_keys) {
    if (!on_node) return ok();
    base::YamlCtx ctx(doc.events());
    auto on_value = base::yaml_value_from_node(*on_node, ctx);
    if (on_value) {
      base::YamlValue top = base::YamlValue::mapping();
      top.insert(base::YamlValue::string("on"), std::move(*on_value));
      if (precheck_value(top)) return ok();
    }
  }
  // A failure found in `on` alone is not returned yet: if the whole text does not read as a value,
  // this look passes and leaves the verdict to the typed read.
  base::YamlCtx ctx(doc.events());
  auto value = base::yaml_value_from_node(root, ctx);
  if (!value) return ok();
  return precheck_value(*value);
}

}  // namespace detail_branch_load

Result<BranchFile> read_branch_file_yaml(std::string_view text) {
  auto parsed = base::yaml_parse(text);
  return detail_branch_load::read_parsed(parsed);
}

Status event_key_precheck(std::string_view text) {
  auto doc = base::yaml_value_from_text(text);
  if (!doc) return ok();
  return detail_branch_load::precheck_value(*doc);
}

// Repeatedly collects the checks whose prerequisites are all placed. With `build`, `lint` and
// `test`, where `test` needs `build`, the first pass gives {build, lint} and the second {test}. A
// file without checks gives no waves.
Result<CheckOrder> check_order(const BranchFile& f) {
  // Checks by their place in name order, and each one's prerequisites.
  std::vector<const std::string*> names;
  names.reserve(f.checks.size());
  // The views point into the keys of `f.checks`, which stay put while `f` is unchanged.
  std::unordered_map<std::string_view, size_t> index;
  for (const auto& [name, c] : f.checks) {
    index.emplace(name, names.size());
    names.push_back(&name);
  }
  // A name that is no check can never be placed, so it ends in the cycle error below.
  // parse_branch_file refuses such names beforehand, so from there the error means a real cycle.
  constexpr size_t kMissing = static_cast<size_t>(-1);
  std::vector<std::vector<size_t>> deps(names.size());
  size_t at = 0;
  for (const auto& [name, c] : f.checks) {
    for (const auto* list : {&c.needs, &c.after})
      for (const auto& d : *list) {
        auto it = index.find(d);
        deps[at].push_back(it == index.end() ? kMissing : it->second);
      }
    ++at;
  }
  std::vector<char> placed(names.size(), 0);
  size_t count = 0;
  CheckOrder waves;
  while (count < names.size()) {
    std::vector<size_t> wave;
    for (size_t i = 0; i < names.size(); ++i) {
      if (placed[i]) continue;
      // kMissing must be tested first, since it would index far outside `placed`.
      bool free = std::all_of(deps[i].begin(), deps[i].end(), [&](size_t d) { return d != kMissing && placed[d]; });
      if (free) wave.push_back(i);
    }
    // Unplaced checks remain but none is free, so another pass could not help; a check that needs
    // itself lands here too.
    if (wave.empty()) return fail("the checks' `needs` and `after` form a cycle");
    std::vector<std::string> wave_names;
    wave_names.reserve(wave.size());
    // Marked only after the scan is complete: marking during it would let `test` join the same
    // wave as `build`, because `build` comes first in name order.
    for (size_t i : wave) {
      placed[i] = 1;
      wave_names.push_back(*names[i]);
    }
    count += wave.size();
    waves.push_back(std::move(wave_names));
  }
  return waves;
}

std::vector<std::string> check_rule_globs(const BranchFile& f) {
  std::vector<std::string> out;
  for (const auto& [name, c] : f.checks) out.insert(out.end(), c.rules.begin(), c.rules.end());
  std::sort(out.begin(), out.end());
  // unique removes only neighbouring repeats, so it relies on the sort just above.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> guarded_globs(const BranchFile& f) {
  std::vector<std::string> out(kGuardedGlobs.begin(), kGuardedGlobs.end());
  out.insert(out.end(), f.guarded.begin(), f.guarded.end());
  auto rules = check_rule_globs(f);
  out.insert(out.end(), rules.begin(), rules.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Globs are compiled one by one only after the set fails, to find the culprit. For a list from
// guarded_globs, the first one is the first in byte order, not in file order.
Result<GlobSet> compile_path_globs(std::span<const std::string> globs) {
  auto set = GlobSet::compile(globs);
  if (set) return set;
  // Name the first glob that does not compile.
  for (const auto& g : globs) {
    auto one = Glob::compile(g);
    if (!one) return fail(std::move(one.error()).context(fmt::format("`{}` is not a path glob", g)));
  }
  // Reached when each glob compiles alone but the set does not; the set's own error is then
  // returned.
  return set;
}

Status check_event_coverage(const BranchFile& f) {
  // Without `on` every check runs on a move, so none can be left uncovered.
  if (!f.on) return ok();
  const On& on = *f.on;
  HX_TRY(validate_event_entries(on));
  auto labels = event_entry_labels(on);
  for (const auto& e : labels)
    for (const auto& name : e.entry.checks)
      if (!f.checks.contains(name)) return fail("`on` {} names `{}`, which is not a check", e.label, name);
  bool move_runs = std::any_of(on.move.begin(), on.move.end(), [](const Hook& h) { return h.has_checks(); });
  if (!move_runs) return fail("no check runs on `move`: a PR would merge untested");
  // The closure of the names all the entries' events run is the union of
  // each event's closure.
  std::vector<std::string> seeds;
  for (const Event& ev : event_triggers(on)) {
    auto names = checks_for_event(on, ev).checks;
    seeds.insert(seeds.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  }
  // A check that no entry names still counts if a named one pulls it in: with `test` listed and
  // needing `build`, both are in `closed`.
  std::vector<std::string> closed = close_over_needs(f, std::move(seeds));
  // `run` holds views into `closed`, which must therefore outlive it unchanged.
  std::unordered_set<std::string_view> run(closed.begin(), closed.end());
  for (const auto& [name, c] : f.checks)
    if (!run.contains(name)) return fail("check `{}` runs on no event (name it under `on:`)", name);
  return ok();
}

Result<BranchFile> parse_branch_file(std::string_view text) {
  using detail_branch_load::blank;
  // One parse serves the first look at `on:` and the typed read.
  auto parsed = base::yaml_parse(text);
  // A text that failed to parse skips this look; read_parsed then returns the parse error, which
  // gets the branch file label. An error from this look is returned without that label.
  if (parsed) HX_TRY(detail_branch_load::precheck_parsed(*parsed));
  auto read = detail_branch_load::read_parsed(parsed);
  if (!read) return fail(config_file_error(std::move(read).error(), kBranchFileLabel));
  BranchFile f = std::move(*read);

  if (blank(f.to)) return fail("`to:` names no branch");
  if (f.checks.empty()) return fail("no checks");
  HX_TRY(check_alone_paths(f.alone));
  for (const auto& cmd : f.setup)
    if (blank(cmd)) return fail("`setup` lists an empty command");
  for (const auto& [name, c] : f.checks)
    if (c.setup && c.setup->form == CheckSetup::Form::commands)
      for (const auto& cmd : c.setup->commands)
        if (blank(cmd)) return fail("check `{}`: `setup` lists an empty command", name);
  // Runs over all checks before the finer rules below, so an unknown name in any check is reported
  // ahead of, say, a bad image in an earlier one.
  for (const auto& [name, c] : f.checks) {
    for (const auto& n : c.needs)
      if (!f.checks.contains(n))
        return fail(
            "check `{}` needs `{}`, which is not a check (capabilities of the machine, like docker, go under "
            "`requires:`)",
            name, n);
    for (const auto& a : c.after)
      if (!f.checks.contains(a)) return fail("check `{}` runs after `{}`, which is not a check", name, a);
  }
  for (const auto& [name, c] : f.checks) {
    for (const auto& cmd : c.commands)
      if (!is_plain_name(cmd)) return fail("check `{}`: `{}` is not a command name", name, cmd);
    for (const auto& out : c.outputs)
      if (!is_tree_path(out)) return fail("check `{}`: output `{}` is not a path inside the tree", name, out);
    // An absent image is fine, but one that is given must hold no Unicode space at all.
    if (c.image && (blank(*c.image) || base::has_unicode_space(*c.image)))
      return fail("check `{}`: image `{}` is not an image name", name, *c.image);
    for (const auto& cap : c.requires_) {
      // Tested before the form of the name, so that a check put under the wrong key gets the
      // message that points to `needs:`.
      if (f.checks.contains(cap))
        return fail(
            "check `{}` requires `{}`, which is a check: `requires:` names capabilities of the machine (docker, "
            "python3-venv); the checks it comes after go under `needs:`",
            name, cap);
      if (!is_plain_name(cap)) return fail("check `{}`: `{}` is not a capability name", name, cap);
    }
  }
  for (const auto& [key, value] : f.env) {
    if (!is_env_var_name(key)) return fail("`{}` is not an environment variable name", key);
    if (key.starts_with("HALVORIX_")) return fail("`{}`: HALVORIX_ variables are set by Halvorix", key);
  }
  if (f.checks.contains("on_landed"))
    return fail("`{}` is not a check name: it marks secrets for post-merge (`on.landed`) steps alone", "on_landed");
  if (f.on) HX_TRY(validate_landed_steps(*f.on, f.checks));
  // The seconds are discarded: the call only proves that the text reads as a deadline. The waves
  // and the compiled globs of the next two calls are dropped in the same way.
  HX_TRY(parse_deadline_secs(f.deadline));
  HX_TRY(check_order(f));
  HX_TRY(compile_path_globs(guarded_globs(f)));
  HX_TRY(check_event_coverage(f));
  return f;
}

// ---------------------------------------------------------------------------
// Branch files at a commit.

std::string branch_file_path(std::string_view branch) { return fmt::format(".ci/{}.yaml", branch); }

namespace detail_branch_load {

// A branch name that stays inside `.ci/` and reads as a path of one tree.
bool safe_branch(std::string_view b) {
  if (b.empty() || b.front() == '/' || b.back() == '/') return false;
  if (b.find('\0') != std::string_view::npos || b.find('\n') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    // Checks each part between slashes, so `release/1.2` passes while `a//b` and `a/../b` fail;
    // the last part has no slash after it and ends the loop.
    size_t slash = b.find('/', start);
    std::string_view part = b.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace detail_branch_load

Result<std::optional<std::string>> branch_file_text_at(const std::filesystem::path& repo_dir, std::string_view commit,
                                                        std::string_view branch) {
  // A leading `-` would be taken by git as an option, and a `:` would move the split in
  // `<commit>:<path>`, as git would read only the part before the first one as the commit.
  if (commit.empty() || commit.front() == '-' || commit.find(':') != std::string_view::npos)
    return fail("`{}` is not a commit", commit);
  // branch_file_path does no checking of its own, so the name must be judged before the path is
  // built.
  if (!detail_branch_load::safe_branch(branch)) return fail("`{}` is not a branch name", branch);
  std::vector<std::string> args{"cat-file", "blob", fmt::format("{}:{}", commit, branch_file_path(branch))};
  HX_ASSIGN(zazo::GitExit run, zazo::git_run_context(zazo::spawn_git(repo_dir, args), args));
  if (run.success()) return std::optional<std::string>(std::move(run.out));
  // Tell a file that is not there from a commit that is not there.
  std::vector<std::string> probe{"rev-parse", "--verify", "--quiet", fmt::format("{}^{{commit}}", commit)};
  // The `^{commit}` suffix accepts a tag that leads to a commit and refuses an object that does
  // not.
  HX_ASSIGN(zazo::GitExit commit_run, zazo::git_run_context(zazo::spawn_git(repo_dir, probe), probe));
  if (commit_run.success()) return std::optional<std::string>();
  // The error reported is that of the first command, `cat-file`, not that of the probe.
  return zazo::git_failed("git {} failed: {}", zazo::join_git_args(args), zazo::trim_zazo_text(zazo::lossy_text(run.err)));
}

std::vector<std::optional<std::string>> branch_file_texts_at(const std::filesystem::path& repo_dir,
                                                             std::string_view commit,
                                                             const std::vector<std::string>& branches) {
  // One slot for each branch asked for, filled or not, so the results line up with `branches`; a
  // refused commit leaves all of them none.
  std::vector<std::optional<std::string>> out(branches.size());
  if (commit.empty() || commit.front() == '-' || commit.find(':') != std::string_view::npos) return out;
  std::vector<std::string> paths;
  std::vector<size_t> at;
  for (size_t i = 0; i < branches.size(); ++i) {
    if (!detail_branch_load::safe_branch(branches[i])) continue;
    paths.push_back(branch_file_path(branches[i]));
    // `at` maps the packed paths back to the caller's places: for `main`, `../x` and `dev` it
    // holds 0 and 2, so the second text goes to slot 2.
    at.push_back(i);
  }
  std::vector<std::optional<std::string>> texts = zazo::git_show_files(repo_dir, commit, paths);
  for (size_t k = 0; k < texts.size() && k < at.size(); ++k) out[at[k]] = std::move(texts[k]);
  return out;
}

Result<BranchFile> load_branch_file_at(const std::filesystem::path& repo_dir, std::string_view commit,
                                       std::string_view branch) {
  HX_ASSIGN(std::optional<std::string> text, branch_file_text_at(repo_dir, commit, branch));
  if (!text) return fail("{} has no {}", commit, branch_file_path(branch));
  auto f = parse_branch_file(*text);
  if (!f) return fail(std::move(f.error()).context(fmt::format("{}:{}", commit, branch_file_path(branch))));
  return f;
}

namespace detail_ci_listing {

// The branch name of one listed path, the "\r" git may leave cut first.
std::optional<std::string_view> ci_listed_name(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // 9 is the length of `.ci/` (4) plus that of `.yaml` (5), so the subtraction below cannot wrap.
  // `.ci/main.yaml` has 13 characters and gives the 4 from position 4, `main`.
  if (line.size() < 9 || !line.starts_with(".ci/") || !line.ends_with(".yaml")) return std::nullopt;
  return line.substr(4, line.size() - 9);
}

// The names are copied out, so the result does not depend on the lifetime of the listing. Only the
// exact name `repo` is filtered; `repo/x` stays.
template <class Lines>
std::vector<std::string> listed_names(const Lines& lines, bool keep_repo) {
  std::vector<std::string> out;
  for (std::string_view line : lines)
    if (auto name = ci_listed_name(line); name && (keep_repo || *name != "repo")) out.emplace_back(*name);
  return out;
}

std::vector<std::string_view> listing_lines(std::string_view listing) {
  std::vector<std::string_view> out;
  // A final newline adds no empty last line, and a last line without a newline still counts; an
  // empty line in the middle is kept as an empty view, which ci_listed_name then refuses.
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    out.push_back(listing.substr(0, nl));
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
  }
  return out;
}

}  // namespace detail_ci_listing

std::vector<std::string> ci_branch_names(std::string_view listing) {
  return detail_ci_listing::listed_names(detail_ci_listing::listing_lines(listing), false);
}

// Each path is one line already, so no cutting at newlines happens here.
std::vector<std::string> ci_branch_names(const std::vector<std::string>& paths) {
  return detail_ci_listing::listed_names(paths, false);
}

std::vector<std::string> ci_paths_branch_names(std::string_view listing) {
  return detail_ci_listing::listed_names(detail_ci_listing::listing_lines(listing), true);
}

}  // namespace halvorix::config
