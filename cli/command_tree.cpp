/*
 * Turns the argument list into one filled command record, or into the text and code to end with.
 * Each call builds a tree of CLI11 commands whose options are bound to fields of scratch records.
 * A walk over the words comes first: it answers `help` and unknown commands, notes the deepest
 * command and sets aside words meant for another program or operation. CLI11 parses the rest,
 * relations it cannot express are checked, and the chosen record is copied out. Declaring, copying
 * and naming go by the same command names, so a new command has to be added to each.
 */
#include "cli/command_tree.hpp"

#include "base/build_version.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "base/utf8.hpp"
#include "cli/help_text.hpp"
#include "cli/unbuilt.hpp"


namespace halvorix::cli {

std::string version_line() { return std::string("halvorix ") + std::string(base::build_version()); }

// Takes decimal digits with at most one leading `+`: "+5" gives 5, while "-5", "0x10" and " 5" are
// refused. On success `out` is set and `why` is left alone; on failure it is the other way round,
// so a caller's starting value survives. whole_check and whole both rest on this one rule.
bool parse_whole_number(const std::string& text, std::uint64_t& out, std::string& why) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Told apart from a lone sign by looking at `text`, since `digits` is empty in both cases.
  if (text.empty()) {
    why = "cannot parse a whole number from an empty text";
    return false;
  }
  if (digits.empty()) {
    why = "a sign alone is not a whole number";
    return false;
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      why = fmt::format("`{}` is not a whole number (decimal digits only)", text);
      return false;
    }
    auto d = static_cast<std::uint64_t>(c - '0');
    // Asked before multiplying, because unsigned arithmetic would wrap silently. The maximum is
    // 18446744073709551615: with a value of 1844674407370955161, a next digit of 5 gives a limit
    // of 1844674407370955161 and passes, while a 6 gives 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      why = fmt::format("`{}` is too large for a whole number", text);
      return false;
    }
    value = value * 10 + d;
  }
  out = value;
  return true;
}

namespace detail_tree {

bool valid_utf8(std::string_view s) { return base::utf8_valid(s); }

// Follows CLI11's convention for validators: an empty string means the value is accepted, any
// other text is the error message.
std::string utf8_check(const std::string& value) {
  return valid_utf8(value) ? std::string() : std::string("invalid UTF-8 was detected");
}

std::string whole_check(const std::string& value) {
  std::uint64_t n = 0;
  std::string why;
  return parse_whole_number(value, n, why) ? std::string() : why;
}

// Converts after the parse. Its inputs have passed whole_check or are the defaults held in
// Scratch, so the 0 that a failed conversion would give does not come up for them.
std::uint64_t whole(const std::string& value) {
  std::uint64_t n = 0;
  std::string why;
  parse_whole_number(value, n, why);
  return n;
}

// Goes through unsigned char, because std::toupper is undefined for negative values other than
// EOF. Underscores stay: `token_file` becomes `TOKEN_FILE`, which CLI11 gets as a type name or as
// the name of a positional.
std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Damerau (optimal string alignment) distance, for "a similar subcommand".
size_t edit_distance(std::string_view a, std::string_view b) {
  // `d[i][j]` is the distance between the first i bytes of `a` and the first j bytes of `b`. The
  // first row and column are pure insertions and deletions, hence the one extra row and column.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of two neighbours counts as one step and not two, so "stauts" is 1 away from
      // "status". The guard on i and j keeps the indices minus two in range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The filter that accepts everything makes CLI11 list the declared subcommands; without an
// argument it would list those met in the last parse. Names have to match exactly, case included;
// null when there is none.
CLI::App* find_sub(CLI::App* app, const std::string& name) {
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// A lone `-` is an ordinary word, as it stands for stdin in some arguments; a negative number such
// as `-5` counts as an option.
bool option_like(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

constexpr const char* kCaHelp =
    "Trust this CA for the login `HALVORIX_URL` and `HALVORIX_TOKEN` name (an install on its "
    "own CA): a PEM file (one certificate), or its SHA-256 fingerprint (`sha256:…`). Also "
    "`HALVORIX_CA`; `HALVORIX_CA_FP` pins by fingerprint. For `host join`, the install's CA by "
    "fingerprint. One flag for both: the command-line parser refuses a global flag and a "
    "subcommand flag of one name";

constexpr const char* kJsonHelp =
    "Print what the install answers as JSON, one object a line, in place of its text (a run's or a "
    "log's own output is printed as it is)";

// Every record the parser fills, one per command and subcommand. Whole
// numbers are held as their text until the parse is over.
struct Scratch {
  // One variable for `--ca` on all commands, because add_ca binds every copy of the option to it.
  std::optional<std::string> ca;
  bool json = false;
  cmd::Ci ci;
  cmd::Daemon daemon;
  cmd::Supervise supervise;
  cmd::SiteBuild site_build;
  cmd::SiteDeploy site_deploy;
  cmd::SiteSmoke site_smoke;
  cmd::ServiceInstall service_install;
  cmd::Install install;
  cmd::Setup setup;
  cmd::UpdateMode update_mode;
  cmd::Stage stage;
  cmd::Keeps keeps;
  cmd::HostJoin host_join;
  // The same number as the default in cmd::HostJoin and in the help. make_command overwrites the
  // record's integer from this text on every `host join`, so a change to the record's default
  // alone has no effect on a parsed line.
  std::string host_join_timeout = "60";
  cmd::HostRun host_run;
  cmd::HostLeave host_leave;
  cmd::HostShell host_shell;
  cmd::HostReap host_reap;
  cmd::Tenant tenant;
  cmd::Token token;
  cmd::Secret secret;
  cmd::ReleaseKeygen release_keygen;
  cmd::ReleaseSign release_sign;
  cmd::ReleaseVerify release_verify;
  cmd::ForgeToken forge_token;
  cmd::Run run;
  cmd::Runs runs;
  std::string runs_limit = "20";
  cmd::Logs logs;
  cmd::Cancel cancel;
  cmd::Call call;
  cmd::FactsImport facts_import;
  std::string facts_column = "0";
  // Has no default: absent has to stay apart from 0.
  std::optional<std::string> facts_moves_at;
  cmd::Watch watch;
  cmd::Init init;
  cmd::Restore restore;
  cmd::Mcp mcp;
  cmd::BackendAdd backend_add;
  cmd::BackendEdit backend_edit;
  cmd::BackendRemove backend_remove;
  cmd::BackendTest backend_test;
  cmd::CloudConnect cloud_connect;
  cmd::CloudDisconnect cloud_disconnect;
  cmd::CloudLink cloud_link;
  cmd::CloudAccessSetup cloud_access_setup;
  cmd::Import import;
  cmd::Done done;
  cmd::Poke poke;
};

// What the walk over the words found before the parser proper runs.
struct Walk {
  // In the order typed, command names included; for ci and call the positionals are moved behind a
  // `--`.
  std::vector<std::string> tokens;     // handed to the parser
  // Also holds the words that follow the op of `call`.
  std::vector<std::string> trailing;   // the words after `--` of ci and run
  const CLI::App* deepest = nullptr;   // the last command named
  bool bare = false;                   // nothing followed that command's name
  std::optional<ParseEnd> end;         // help asked for, or a wrong command word
};

// Owns the CLI11 commands and the storage their options write to. The helpers from command() to
// positional() give options of one sort the same checks; walk and its parts read the raw words;
// parse ties the steps together. It is meant for one parse: what was set stays in the scratch
// records, so a second parse could see values of the first.
class Tree {
 public:
  Tree();
  // The options hold references into s_, and the containers below hold addresses of commands, so a
  // copy would still point into the first object.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  ParseResult parse(const std::vector<std::string>& args);

 private:
  CLI::App* command(CLI::App* parent, const char* name, std::string about, bool hidden = false);
  template <class T>
  CLI::Option* text(CLI::App* a, const std::string& names, std::string_view id, T& var,
                    std::string help);
  template <class T>
  CLI::Option* path(CLI::App* a, const std::string& names, std::string_view id, T& var,
                    std::string help);
  CLI::Option* flag(CLI::App* a, const std::string& names, bool& var, std::string help);
  template <class T>
  CLI::Option* number(CLI::App* a, const std::string& names, std::string_view id, T& var,
                      std::string help);
  template <class T>
  CLI::Option* positional(CLI::App* a, std::string_view id, T& var, std::string help,
                          bool is_text = true);

  void build();
  void add_ca(CLI::App* app);
  void add_json(CLI::App* app);
  void mark_unbuilt();

  HelpFacts facts_of(const CLI::App& app) const;
  std::string help_of(const CLI::App& app) const { return render_help(app, facts_of(app)); }
  ParseEnd usage_error(const CLI::App& app, const std::string& message,
                       const std::string& tip = {}) const;

  bool takes_value(CLI::App* app, const std::string& word) const;
  bool names_option(CLI::App* app, const std::string& word) const;
  Walk walk(const std::vector<std::string>& args);
  void walk_ci(CLI::App* ci, const std::vector<std::string>& args, size_t i, Walk& w);
  void walk_call(CLI::App* call, const std::vector<std::string>& args, size_t i, Walk& w);
  std::optional<ParseEnd> walk_help(CLI::App* from, const std::vector<std::string>& args,
                                    size_t i);
  ParseEnd unknown_command(const CLI::App& app, const std::string& word) const;

  std::optional<ParseEnd> check_relations(const std::vector<CLI::App*>& path, const Walk& w);
  Command make_command(const std::vector<std::string>& names, Walk& w);

  CLI::App root_;
  Scratch s_;
  CLI::App* ci_ = nullptr;
  CLI::App* run_ = nullptr;
  CLI::App* call_ = nullptr;
  CLI::App* cloud_link_ = nullptr;
  // Commands whose words after `--` are kept from the parser, with the name and the text that the
  // help gets for them.
  std::map<const CLI::App*, std::pair<std::string, std::string>> trailing_;
  // Commands that cannot stand alone. CLI11 is told that zero subcommands are fine, so this set is
  // enforced by check_relations and by the bare case in parse.
  std::set<const CLI::App*> needs_subcommand_;
};

// build runs in the body, when s_ and the lookup containers already exist, since it binds to the
// first and fills the others.
Tree::Tree() : root_("Self-hosted CI: one command per pushed branch.", "halvorix") { build(); }

CLI::App* Tree::command(CLI::App* parent, const char* name, std::string about, bool hidden) {
  CLI::App* app = parent->add_subcommand(name, std::move(about));
  // CLI11 treats an empty group name as hidden; the command still parses.
  if (hidden) app->group("");
  return app;
}

template <class T>
CLI::Option* Tree::text(CLI::App* a, const std::string& names, std::string_view id, T& var,
                        std::string help) {
  CLI::Option* o = a->add_option(names, var, std::move(help));
  o->type_name(upper(id));
  // Checked by CLI11 while it parses, so a bad byte becomes a usage error before any command
  // record is handed out.
  o->check(CLI::Validator(utf8_check, "", "utf8"));
  // True for a vector of strings only: std::string has a push_back too, but for a char. Without
  // this a repeatable option would go on to take the words after its first value, and `--label a=1
  // <url>` would lose the url. It also agrees with the walks, which count one word as the value of
  // an option.
  if constexpr (requires { var.push_back(std::string()); }) o->allow_extra_args(false);
  return o;
}

// Like text() but without the UTF-8 check, because a file name may hold other bytes on POSIX
// systems.
template <class T>
CLI::Option* Tree::path(CLI::App* a, const std::string& names, std::string_view id, T& var,
                        std::string help) {
  CLI::Option* o = a->add_option(names, var, std::move(help));
  o->type_name(upper(id));
  return o;
}

CLI::Option* Tree::flag(CLI::App* a, const std::string& names, bool& var, std::string help) {
  CLI::Option* o = a->add_flag(names, var, std::move(help));
  // Refuses `--flag=value`, so a flag can be switched on but not be given `=false`.
  o->disable_flag_override();
  return o;
}

// `var` is a text or an optional text, not an integer: whole_check alone decides what a number is,
// and whole converts it later in make_command. CLI11's own reading of integers is not used.
template <class T>
CLI::Option* Tree::number(CLI::App* a, const std::string& names, std::string_view id, T& var,
                          std::string help) {
  CLI::Option* o = a->add_option(names, var, std::move(help));
  o->type_name(upper(id));
  o->check(CLI::Validator(whole_check, "", "whole"));
  return o;
}

// A name without dashes is a positional for CLI11, and positionals are filled in the order they
// are declared. A vector takes all the words that are left, so callers declare it last. `is_text`
// is false for file names, which need not be UTF-8.
template <class T>
CLI::Option* Tree::positional(CLI::App* a, std::string_view id, T& var, std::string help,
                              bool is_text) {
  CLI::Option* o = a->add_option(upper(id), var, std::move(help));
  if (is_text) o->check(CLI::Validator(utf8_check, "", "utf8"));
  return o;
}

void Tree::add_ca(CLI::App* app) {
  // Declared again on each command so that the flag may stand after any command name: behind a
  // subcommand CLI11 does not try the parent's options unless it is told to fall through.
  CLI::Option* o = app->add_option("--ca", s_.ca, kCaHelp);
  o->type_name("PEM_FILE|sha256:FP");
  for (CLI::App* sub : app->get_subcommands({})) add_ca(sub);
}

// `--json` on every command that has none of its own (`runs` and `watch`
// keep theirs, which mean the same).
void Tree::add_json(CLI::App* app) {
  // The root is left out, so `--json` is only taken behind a command name. Declaring a name twice
  // on one command makes CLI11 throw, hence the lookup first.
  if (app != &root_ && !app->get_option_no_throw("--json")) flag(app, "--json", s_.json, kJsonHelp);
  for (CLI::App* sub : app->get_subcommands({})) add_json(sub);
}

// The help of what this build does not do yet says so (unbuilt.hpp).
void Tree::mark_unbuilt() {
  std::set<const CLI::App*> whole;
  for (const UnbuiltCommand& row : unbuilt_commands()) {
    CLI::App* app = &root_;
    std::string_view rest = row.path;
    // Follows a path such as "cloud access setup" one word at a time from the root; an empty path
    // stays on the root. A word that names no command makes `app` null, and the row is skipped.
    while (app && !rest.empty()) {
      const size_t blank = rest.find(' ');
      const std::string_view word = rest.substr(0, blank);
      CLI::App* found = nullptr;
      for (CLI::App* sub : app->get_subcommands({}))
        if (sub->get_name() == word) found = sub;
      app = found;
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    if (!app) continue;
    if (row.option.empty()) {
      app->description(app->get_description() + ". Not in this build yet");
      whole.insert(app);
    } else if (CLI::Option* o = app->get_option_no_throw(std::string(row.option))) {
      // Both texts are extended in place, so several options of one command each add their own
      // sentence. A row with an option name that does not exist changes nothing.
      o->description(o->get_description() + " (not in this build yet)");
      app->description(fmt::format("{}. `{}` is not in this build yet", app->get_description(), row.option));
    }
  }
  // A group none of whose commands is built is not in this build either.
  for (CLI::App* group : root_.get_subcommands({})) {
    const auto subs = group->get_subcommands({});
    // An empty list has to be ruled out first, since all_of is true for it and would mark every
    // command without subcommands. Only groups directly under the root are looked at, not `cloud
    // access`.
    if (!subs.empty() && std::all_of(subs.begin(), subs.end(), [&](const CLI::App* s) { return whole.contains(s); }))
      group->description(group->get_description() + ". Not in this build yet");
  }
}

// Declares each command in a block of its own. default_str only sets the text shown as the
// default; the value itself is the initial value in the record, so the two have to be changed
// together. Relations that CLI11 can state (needs, excludes, required) are set here, the others
// are in check_relations.
void Tree::build() {
  auto& s = s_;
  // Set before the first command, because a CLI11 subcommand copies the help flag of its parent
  // when it is created. The version flag is not copied and belongs to the root alone.
  root_.set_help_flag("-h,--help", "Print help");
  root_.set_version_flag("-V,--version", std::string(base::build_version()), "Print version");
  // One command at most at every level; the subcommands inherit this.
  root_.require_subcommand(0, 1);
  // `halvorix` alone gives the help with code 2; `halvorix --ca x` gets a usage error instead, as
  // something followed the name.
  needs_subcommand_.insert(&root_);

  // ci
  ci_ = command(&root_, "ci",
                "Test a branch against its target: open the pull request, run "
                "`.ci/<branch>.yaml`, mark it green or red. It never merges: a green change "
                "merges through the daemon's merge queue (`halvorix done`), exactly as tested. "
                "With `--no-pr`, the checks only, run by the daemon you are logged in to "
                "(`halvorix init`) on its backends, no pull request needed: without `--from`, on "
                "the working tree as it is (uncommitted changes uploaded; nothing is committed or "
                "pushed). `halvorix ci --no-pr test` runs one check, `halvorix ci --no-pr test "
                "my_test --exact` passes a test filter to it, `halvorix ci --no-pr -- cargo test "
                "-p x` runs a command. The log streams, and the exit code is the run's: 0 green, "
                "the failing command's code red, 130 cancelled, 2 an error");
  {
    auto* a = ci_;
    text(a, "--from", "from", s.ci.from,
         "The branch being merged (its file is `.ci/<branch>.yaml`, else `.ci/default.yaml`); "
         "with `--no-pr`, that branch as pushed instead of the working tree");
    text(a, "--backend", "backend", s.ci.backend,
         "A backend by name, or `auto`: the cheapest that finishes in time")
        ->default_str("auto");
    auto* no_pr = flag(a, "--no-pr", s.ci.no_pr,
                       "Run the checks only, on the daemon's backends: no pull request, no "
                       "status, no merge");
    auto* check = positional(a, "check", s.ci.check,
                             "With `--no-pr`: one check of the branch's `.ci` file (default: all "
                             "of them)");
    // Without `--no-pr` a check name is refused by the parser. The same rule for words after `--`
    // is in check_relations, since CLI11 never sees those.
    check->needs(no_pr);
    auto* filter =
        positional(a, "filter", s.ci.filter, "Words passed through to the check (a test filter)");
    filter->needs(check);
    // Gives the help its part about the words after `--`. The words themselves are collected by
    // walk_ci and not by an option.
    trailing_[a] = {"COMMAND", "With `--no-pr`: a command to run instead of a check"};
    path(a, "--dir", "dir", s.ci.dir, "The repo's local clone")->default_str(".");
    text(a, "--repo", "repo", s.ci.repo, "`owner/name` (default: from the clone's `origin`)");
    text(a, "--config-branch", "config_branch", s.ci.config_branch, "The branch holding `.ci/`")
        ->default_str("ci-config");
  }

  // daemon
  {
    auto* a = command(&root_, "daemon",
                      "The always-on daemon: every tenant's loop and the web face, over https to "
                      "everyone but this machine (who reaches it, its port and its certificate are "
                      "set once: `ui_setup`)");
    text(a, "--bind", "bind", s.daemon.bind,
         "Address to listen on when setup has placed the UI nowhere")
        ->default_str("127.0.0.1:7171");
    text(a, "--domain", "domain", s.daemon.domain, "Hosts `<tenant>.<domain>` name their tenant");
    // An empty group hides an option as it does a command; it is still parsed into the record.
    flag(a, "--secure", s.daemon.secure,
         "Gone: the UI is always https. Accepted so an old unit still starts")
        ->group("");
  }

  // supervise
  {
    auto* a = command(&root_, "supervise",
                      "Run the daemon under a supervisor that applies staged releases at once: "
                      "pause new starts, swap, and resume, the new daemon adopting every job still "
                      "running (none is waited for); roll back to the previous version if the new "
                      "one is not healthy within 5 minutes");
    text(a, "--bind", "bind", s.supervise.bind, "")->default_str("127.0.0.1:7171");
    text(a, "--domain", "domain", s.supervise.domain, "");
    flag(a, "--secure", s.supervise.secure,
         "Gone: the UI is always https. Accepted so an old unit still starts")
        ->group("");
  }

  // site
  {
    auto* a = command(&root_, "site",
                      "The public site, built from the product (its pages and its docs): `build` "
                      "writes the files; `deploy` publishes them as a static deployment");
    needs_subcommand_.insert(a);
    auto* b = command(a, "build", "Write the site's files into a directory");
    // The name has no dashes, so path() makes a positional here, and get_option finds it under the
    // same upper-case name.
    path(b, "OUT", "out", s.site_build.out, "Where");
    b->get_option("OUT")->default_str("site-out");
    auto* d = command(a, "deploy",
                      "Build the site and publish it as a deployment of a Pages project. The "
                      "host's account and API token come from `CLOUDFLARE_ACCOUNT_ID` and "
                      "`CLOUDFLARE_API_TOKEN`, or from the env file in `SITE_DEPLOY_ENV`; with "
                      "none, only checks that the site builds");
    text(d, "--project", "project", s.site_deploy.project, "The project")->default_str("halvorix");
    path(d, "--keep", "keep", s.site_deploy.keep, "Also write the files here");
    auto* m = command(a, "smoke",
                      "From the live site's home, follow \"Sign in\" (and the old `/app/signin`) "
                      "one redirect at a time: fails on a loop, on more than three redirects, or "
                      "on an end that is not a page");
    positional(m, "home", s.site_smoke.home, "The site's home")->default_str(kSiteHome);
  }

  // service
  {
    auto* a = command(&root_, "service",
                      "Keep the supervisor running under this host's service manager (a systemd "
                      "user unit, a launchd agent): it restarts if it dies and runs from "
                      "`bin/current`, the current release");
    needs_subcommand_.insert(a);
    auto* i = command(a, "install", "Write the unit, enable it and start it. Safe to run again");
    text(i, "--bind", "bind", s.service_install.bind, "")->default_str("127.0.0.1:7171");
    text(i, "--domain", "domain", s.service_install.domain, "");
    flag(i, "--secure", s.service_install.secure,
         "Gone: the UI is always https (setup: `ui_setup`). Accepted so an old unit still starts")
        ->group("");
    flag(i, "--no-start", s.service_install.no_start, "Write and enable it, but do not start it");
    // Takes no arguments of its own, so it has nothing in Scratch: make_command makes the empty
    // record from the name alone.
    command(a, "uninstall", "Stop and remove the unit. The release stays");
    command(a, "status", "Installed, running, and which release it runs");
  }

  // install
  {
    auto* a = command(&root_, "install",
                      "Make this machine a Halvorix host: put this release where the service "
                      "manager runs it, install and start the service, and say where setup is (its "
                      "address and the one-time code that claims the install). Safe to run again");
    text(a, "--bind", "bind", s.install.bind,
         "Where the daemon listens once the install is claimed, until setup places the UI. "
         "Before the claim it listens on 127.0.0.1 alone (same port) unless --setup-on-lan")
        ->default_str("0.0.0.0:7171");
    text(a, "--domain", "domain", s.install.domain, "");
    flag(a, "--no-start", s.install.no_start, "Write and enable the service, but do not start it");
    flag(a, "--require-signature", s.install.require_signature,
         "Refuse unless this binary has a signature (`<binary>.sig`) that verifies");
    text(a, "--release-key", "release_key", s.install.release_key,
         "Verify against this release public key (hex) instead of the one built in");
    flag(a, "--setup-on-lan", s.install.setup_on_lan,
         "Open setup to the network before the install is claimed. Risky: anyone who can reach "
         "this machine can try the code, and anyone between your browser and it can pose as it; "
         "compare the certificate's fingerprint before typing the code. Without it, claim on "
         "this machine, through `ssh -L`, or with `halvorix setup --here`");
  }

  // setup
  {
    auto* a = command(&root_, "setup",
                      "First-run setup: where it stands and how to finish (the web setup, with a "
                      "code), or with `--here` finish it on this console: address, tenants, "
                      "compute, forge, repos, webhooks, updates, cloud and your agent, each asked "
                      "once");
    flag(a, "--here", s.setup.here, "");
  }

  // update
  {
    // Not put in needs_subcommand_, so `halvorix update` alone goes through and leaves `sub`
    // empty. A subcommand added here has to go into update_has_subcommand too, or make_command
    // drops it.
    auto* a = command(&root_, "update",
                      "This install's updates: `status` (the default), `check` now, update `now`, "
                      "or set the `mode` (auto, notify or off). The operator's (`update_status`, "
                      "`update_check`, `update_now`, `update_settings`)");
    command(a, "status", "The mode, the version running, the newest release, the last check and "
                         "the last update");
    command(a, "check", "Check the release channel now and say what is available");
    command(a, "now", "Install the available verified release now");
    auto* m = command(a, "mode", "How new releases are taken: auto (default), notify or off");
    // Any UTF-8 word is taken here; the parser does not compare it with the modes named in the
    // help.
    positional(m, "mode", s.update_mode.mode, "")->required();
  }

  // stage
  {
    auto* a = command(&root_, "stage",
                      "Stage a release binary for the supervisor (`updates/<version>/`, with its "
                      "checksum), which swaps it in at once: the host operation `update_stage`. The "
                      "operator's legacy path; releases arrive through the release channel");
    // The `false` keeps the UTF-8 check off, as this is a file name.
    positional(a, "binary", s.stage.binary, "The new `halvorix` binary", false)->required();
  }

  // keeps (hidden)
  {
    auto* a = command(&root_, "keeps",
                      "What this release keeps of an engine's check results and results: `all`, "
                      "`greens` or `none` (a running daemon asks a staged release whether to start "
                      "work it would redo)",
                      true);
    positional(a, "engine", s.keeps.engine, "")->required();
  }

  // host
  {
    auto* a = command(&root_, "host",
                      "Join this machine to an install: as a backend (a compute join token, "
                      "`hvj_…`: `sudo halvorix host join <url> --ca sha256:<fingerprint>`), or as "
                      "an agent host that takes work items (an agent token)");
    needs_subcommand_.insert(a);
    auto* j = command(
        a, "join",
        "Join the install at `url`. With a compute join token (`hvj_…`) this machine becomes a "
        "backend: run as root, it also makes the runner's user, the check users' group, the "
        "sudoers rule and the service, and the service runs it from then on. The token is read "
        "from `--token-file` (`-`: stdin), `$HALVORIX_JOIN_TOKEN`, stdin, or a prompt; never a "
        "flag. With an agent token (`--token-file` or `$HALVORIX_TOKEN`, or the login `init` "
        "saved) it takes work items, one at a time. The install's CA is `--ca "
        "sha256:<fingerprint>` (shown where the token was minted): required unless its "
        "certificate chains to a public root");
    // Not marked required: without it the parse succeeds and the record comes out with an empty
    // `url`.
    positional(j, "url", s.host_join.url, "");
    path(j, "--token-file", "token_file", s.host_join.token_file,
         "A file holding the token (`-`: stdin)");
    // Each `--label` takes one value, so `--label a=1 --label b=2` gives two entries and the url
    // may follow.
    text(j, "--label", "labels", s.host_join.labels,
         "A label for this machine (`key=value`, repeatable): facts placement cannot probe");
    text(j, "--machine-name", "machine_name", s.host_join.machine_name,
         "The name this machine goes by on the install (default: its host name)");
    path(j, "--state", "state", s.host_join.state,
         "Where a backend keeps its key and the install's address (default: "
         "/var/lib/halvorix-host as root, else ~/.halvorix/host-compute)");
    flag(j, "--no-setup", s.host_join.no_setup,
         "As root, join without making users, the sudoers rule or the service");
    text(j, "--runtime", "runtime", s.host_join.runtime,
         "`claude`, `codex`, or a command line the prompt is appended to")
        ->default_str("claude");
    text(j, "--repos", "repos", s.host_join.repos, "Only these repos (comma-separated)");
    path(j, "--workdir", "workdir", s.host_join.workdir, "Where checkouts live");
    text(j, "--clone-base", "clone_base", s.host_join.clone_base, "Clone URL prefix")
        ->default_str(kGithubWebRoot);
    text(j, "--name", "name", s.host_join.name,
         "The identity every pushed commit carries; without them, the repo's configured "
         "`user.name` and `user.email`, and with none of those, required");
    text(j, "--email", "email", s.host_join.email, "");
    // Written to a text of its own in Scratch; the record's integer is filled from it after the
    // parse.
    number(j, "--timeout-minutes", "timeout_minutes", s.host_join_timeout,
           "The longest one attempt may run, in minutes")
        ->default_str("60");
    auto* r = command(a, "run",
                      "Run this joined backend: connect out to the install and take work until "
                      "removed or left (what the service runs)");
    path(r, "--state", "state", s.host_run.state, "");
    flag(r, "--root-helper", s.host_run.root_helper,
         "Run each check through the root helpers `host join` set up as root (`host shell`, "
         "`host reap`): the tenant's own user, made the first time, jailed with its own /tmp");
    auto* l = command(a, "leave",
                      "Drain this backend and disconnect: what runs finishes, nothing new starts. "
                      "It stays joined; start it again to take work");
    path(l, "--state", "state", s.host_leave.state, "");
    flag(l, "--wait", s.host_leave.wait, "Wait until it has drained and ended");
    auto* sh = command(a, "shell",
                       "Run a tenant's check shell as its own user, jailed (root; what the runner "
                       "asks through sudo, the program on stdin)",
                       true);
    positional(sh, "tenant", s.host_shell.tenant, "")->required();
    auto* rp = command(a, "reap",
                       "Kill what a tenant's checks left running (root; what the runner asks "
                       "through sudo once none of that tenant's jobs runs)",
                       true);
    positional(rp, "tenant", s.host_reap.tenant, "")->required();
  }

  // tenant
  {
    auto* a = command(&root_, "tenant", "Create a tenant on this daemon host (`tenant_add`)");
    positional(a, "name", s.tenant.name, "Its name (a DNS label)")->required();
  }

  // token
  {
    auto* a = command(&root_, "token",
                      "Mint a token for a person or an agent host, printed once (`token_mint`). "
                      "Without `--tenant`, a host token (scope admin) for the host's own "
                      "operations");
    text(a, "--tenant", "tenant", s.token.tenant, "");
    // A missing `--who` is refused by CLI11 itself, and parse wraps that message in a usage error.
    text(a, "--who", "who", s.token.who, "Who it is for")->required();
    text(a, "--scope", "scope", s.token.scope,
         "read, operate, manage, agent (comma-separated); admin for a host token");
  }

  // secret (hidden)
  {
    auto* a = command(&root_, "secret",
                      "Set a tenant secret, its value read from stdin, never argv (`set_secret`). "
                      "A release signing key: `--checks on_landed`, so only `on.landed` steps can "
                      "read it. The operator's",
                      true);
    text(a, "--tenant", "tenant", s.secret.tenant, "")->required();
    text(a, "--name", "name", s.secret.name, "")->required();
    text(a, "--repos", "repos", s.secret.repos, "Repo globs (comma-separated); none: every repo");
    text(a, "--checks", "checks", s.secret.checks,
         "Check names (comma-separated); `on_landed` alone: `on.landed` steps only");
  }

  // release (hidden)
  {
    auto* a = command(&root_, "release",
                      "Release signing keys and signatures (Ed25519): the release signer's, never "
                      "a customer's");
    needs_subcommand_.insert(a);
    auto* k = command(a, "keygen",
                      "Make a signing key pair: the secret seed to `<secret>` (0600, never "
                      "overwritten), the public key to `<secret>.pub`. Prints the public key only");
    positional(k, "secret", s.release_keygen.secret, "", false)->required();
    auto* g = command(a, "sign",
                      "Sign a release binary with the key in `--key`: writes `<binary>.sig`");
    path(g, "--key", "key", s.release_sign.key, "")->required();
    positional(g, "binary", s.release_sign.binary, "", false)->required();
    auto* v = command(a, "verify",
                      "Check a release binary's `<binary>.sig` against the release keys built "
                      "into this binary. Exits 0 when it verifies and 1 when it does not (an "
                      "install script asks an installed release to check the next one)");
    positional(v, "binary", s.release_verify.binary, "", false)->required();
    // Hidden only once its commands are declared: a command takes its parent's group.
    a->group("");
  }

  // forge-token
  {
    auto* a = command(&root_, "forge-token",
                      "Set a tenant's forge token, read from stdin, never argv (`set_forge_token`)");
    text(a, "--tenant", "tenant", s.forge_token.tenant, "")->required();
  }

  // run
  {
    auto* a = run_ = command(
        &root_, "run",
        "Run a command, or a stored task, where Halvorix places it: the same placement, "
        "admission, capabilities and backends as a check (`halvorix run --requires docker -- make "
        "test`). Its output streams here and its exit code is this command's (130 cancelled, 124 "
        "past its timeout, 75 Halvorix could not run it, 2 it failed before its command ran: a "
        "secret that does not read, say). `--detach` prints the run's id instead. "
        "A client runs as its tenant; on the daemon's host, `--tenant` names the tenant and "
        "`--operator` makes it the operator's own (never implied)");
    // One word at most: `halvorix run make test` fails on `test`, because a command has to stand
    // behind `--`.
    positional(a, "task", s.run.task,
               "A stored task (the tasks file's) instead of, or as well as, a command");
    text(a, "--tenant", "tenant", s.run.tenant, "");
    flag(a, "--operator", s.run.operator_,
         "The operator's own run: the install's backends, volumes and secrets. Host token only");
    text(a, "--requires", "requires", s.run.requires_,
         "Capabilities its backend must have (comma-separated), probed as a check's are");
    text(a, "--os", "os", s.run.os,
         "The operating system it runs on (linux, macos, windows), probed");
    text(a, "--arch", "arch", s.run.arch, "The CPU architecture it runs on (x86_64, aarch64), probed");
    text(a, "--priority", "priority", s.run.priority,
         "idle (capacity nothing else wants; gives way), normal or high");
    // Taken as typed; nothing here splits `NAME=VAR`, nor the `K=V` of `--env`, and each
    // occurrence adds one entry.
    text(a, "--secret", "secrets", s.run.secrets,
         "`NAME[=VAR]`: the secret as an environment variable (never argv). Repeatable");
    text(a, "--env", "env", s.run.env, "`K=V`: a plain environment variable. Repeatable");
    text(a, "--forge-budget", "forge_budget", s.run.forge_budget,
         "`<secret>@<forge API URL>`: a share of that account's spare API calls, as `{budget}`");
    text(a, "--volume", "volume", s.run.volume,
         "A directory on its backend that persists between runs, as `{volume}` (the operator's)");
    text(a, "--timeout", "timeout", s.run.timeout,
         "The longest it may run: seconds, or 90s, 30m, 2h");
    flag(a, "--continuous", s.run.continuous,
         "Keep it running: started again whenever a run ends (a backoff after a failure), until "
         "`halvorix cancel <name>`. Stored as a task; a command needs `--name`");
    text(a, "--name", "name", s.run.name,
         "The name a continuous or scheduled command is stored under");
    text(a, "--schedule", "schedule", s.run.schedule,
         "Run it on a schedule: cron's five fields in UTC (`\"0 3 * * *\"`), as GitHub Actions' "
         "`schedule: cron`. Saved as a job of the tasks file under `--name` (a stored task's "
         "schedule changes when it is named instead); it shows on the Jobs page. `continuous` or "
         "`manual` change how a stored task is started");
    flag(a, "--detach", s.run.detach, "Print the run's id and leave it running");
    // Being listed here is what makes walk put the words behind `--` into Walk::trailing instead
    // of handing them to CLI11. An argument such as `-p` therefore reaches the command unread.
    trailing_[a] = {"ARGV", "The command and its arguments (no shell: `-- bash -c '…'` for one)"};
  }

  // runs
  {
    auto* a = command(&root_, "runs",
                      "Runs, newest first: state, why it waits or how it ended, backend and exit "
                      "code");
    text(a, "--tenant", "tenant", s.runs.tenant, "");
    flag(a, "--operator", s.runs.operator_, "");
    text(a, "--task", "task", s.runs.task, "One task's alone");
    // Goes through runs_limit as text, like `--timeout-minutes` of `host join`.
    number(a, "--limit", "limit", s.runs_limit, "")->default_str("20");
    // Its own flag, declared before add_json runs, which then skips this command.
    flag(a, "--json", s.runs.json, "One JSON object per run");
  }

  // logs
  {
    auto* a = command(&root_, "logs",
                      "A run's output; `-f` follows it to its end and exits with its exit code");
    positional(a, "run", s.logs.run, "")->required();
    text(a, "--tenant", "tenant", s.logs.tenant, "");
    flag(a, "--operator", s.logs.operator_, "");
    flag(a, "-f,--follow", s.logs.follow, "");
  }

  // cancel
  {
    auto* a = command(&root_, "cancel",
                      "Stop a run; or, given a task, stop its run and keep it from starting again");
    positional(a, "what", s.cancel.what, "A run id, or a task's name")->required();
    text(a, "--tenant", "tenant", s.cancel.tenant, "");
    flag(a, "--operator", s.cancel.operator_, "");
  }

  // call: its -h/--help belongs to the operation, not to the parser.
  {
    auto* a = call_ = command(
        &root_, "call",
        "Call any operation. `halvorix call` lists them; `halvorix call <op> --help` lists one's "
        "arguments, which are flags (`halvorix call log --change 53 --check clippy`) or one JSON "
        "object. On the daemon's host (HALVORIX_HOME) you are its operator and `--tenant` names "
        "the tenant; anywhere else you are the tenant you set up with `halvorix init <url>`");
    // Drops the help flag copied from the root. This has to happen before a new `-h,--help` is
    // added, or CLI11 throws for a name used twice.
    a->set_help_flag();
    text(a, "--tenant", "tenant", s.call.tenant, "");
    flag(a, "-h,--help", s.call.help,
         "With an op: that op's description and arguments, from the op table; alone, every op");
    positional(a, "op", s.call.op, "");
    // Declared for the help. The parser is given no words for it: walk_call keeps them in
    // Walk::trailing, and make_command moves them into the record.
    positional(a, "rest", s.call.rest,
               "Flags for the op, or one JSON object (`-` reads it from stdin)");
  }

  // facts-import
  {
    auto* a = command(
        &root_, "facts-import",
        "Import what already exists as facts, for the \"before\": the tenant's usage ledger, "
        "stored check results, conflict pushes, release state and heals log, the supervisor's "
        "swap history, and the files named (the operator's sampler and log, one cached forge "
        "sweep). Safe to run again: each fact has an id from its source and is stored once. Run "
        "on the daemon's host (HALVORIX_HOME)");
    text(a, "--tenant", "tenant", s.facts_import.tenant, "")->required();
    path(a, "--metrics-tsv", "metrics_tsv", s.facts_import.metrics_tsv,
         "The operator's sampler (`metrics.tsv`)");
    number(a, "--column", "column", s.facts_column,
           "Which tenant's open-PRs column of the sampler this is (0: first)")
        ->default_str("0");
    path(a, "--holds", "holds", s.facts_import.holds,
         "The operator's log of bypasses and hand steps (`holds.log`)");
    text(a, "--holds-day", "holds_day", s.facts_import.holds_day,
         "The date a time-only line of that log is of (`YYYY-MM-DD`)");
    text(a, "--holds-only", "holds_only", s.facts_import.holds_only,
         "Only the operator-log lines naming this word are this tenant's");
    text(a, "--holds-skip", "holds_skip", s.facts_import.holds_skip,
         "Operator-log lines naming this word are another tenant's");
    path(a, "--sweep", "sweep", s.facts_import.sweep,
         "The cached forge sweep (JSON: `{repo, pulls}`)");
    // Bound to an optional text without a default, unlike `--column`, so that a missing flag can
    // still be told from a 0.
    number(a, "--moves-at", "moves_at", s.facts_moves_at,
           "When the store's PRs snapshot was taken (unix seconds); without it, it is left out");
  }

  // watch
  {
    auto* a = command(&root_, "watch",
                      "Follow the tenant as it happens: one line per check result, merge, stall or "
                      "pause of checks, until interrupted (the op `watch`, long-polled). `--json`: "
                      "one JSON object per line, each with a `v` field. On the daemon's host "
                      "`--tenant` names the tenant");
    text(a, "--tenant", "tenant", s.watch.tenant, "");
    flag(a, "--json", s.watch.json, "One JSON object per line instead of a human line");
  }

  // init
  {
    auto* a = command(
        &root_, "init",
        "Set up this machine as a tenant's client: `halvorix init <url> < token-file`. The token "
        "comes from stdin and is saved for you alone; the tenant is the token's. An install on "
        "its own CA has that CA pinned with the login, after its SHA-256 fingerprint is shown. "
        "Each `init` adds a login, or replaces the one for the same address and tenant; a command "
        "picks the login for the repo it runs in. `halvorix init` with no address lists the "
        "logins (never tokens). On the daemon's host, `halvorix init --backup <target>` names "
        "where the daemon backs the install up (`backup_set`): an absolute path now, s3:// or "
        "r2:// planned");
    // Declared before the fingerprint, so in `init A B` the first word is the url and the second
    // the fingerprint.
    auto* url = positional(a, "url", s.init.url,
                           "The install's address. Without one (and no `--backup`), the saved "
                           "logins are listed");
    auto* list = flag(a, "--list", s.init.list,
                      "List the saved logins (what `init` with no address does too)");
    auto* fp = positional(a, "fingerprint", s.init.fingerprint,
                          "The install's CA fingerprint to require (as setup and `/healthz` show "
                          "it); without it the CA is trusted on first use");
    auto* replace = flag(a, "--replace-ca", s.init.replace_ca,
                         "Replace the CA pinned for this address when it serves another (without "
                         "it, or the new CA's fingerprint, a changed CA is refused)");
    auto* backup = text(a, "--backup", "backup", s.init.backup,
                        "This host's backup target (the host operation `backup_set`): the daemon "
                        "snapshots every tenant and the install's config there, hourly");
    // An exclusion works both ways in CLI11, so each pair is stated once. `--list` stands alone;
    // `--backup` may not be joined by a url, a fingerprint or `--replace-ca`.
    list->excludes(url)->excludes(fp)->excludes(replace)->excludes(backup);
    backup->excludes(url)->excludes(fp)->excludes(replace);
  }

  // restore
  {
    auto* a = command(&root_, "restore",
                      "Put back a backup on this host, with its daemon stopped: the latest "
                      "snapshot (or `--at`) of every tenant and the install's config there, or of "
                      "`--tenant` alone. Every tenant's secrets are re-encrypted under this host's "
                      "master key");
    text(a, "--from", "from", s.restore.from, "The backup target (as `init --backup` named it)")
        ->required();
    path(a, "--key", "key", s.restore.key,
         "The install's backup key (default: this home's `backup.key`); a fresh host keeps it");
    text(a, "--tenant", "tenant", s.restore.tenant, "One tenant alone");
    text(a, "--at", "at", s.restore.at,
         "A snapshot's id (a run's: the same for every scope it wrote); default the latest");
  }

  // mcp
  {
    // Has a subcommand and yet is complete without one, so it is not in needs_subcommand_.
    // `--tenant` and `--all` go before the word `setup`, as they belong to this command and not to
    // that one.
    auto* a = command(&root_, "mcp",
                      "MCP over stdio for an agent on this machine, carried to the tenant set up "
                      "with `init`; its changes' reds come back to it unasked. `halvorix mcp "
                      "setup` registers it with Claude Code and prints the line that starts a "
                      "session that hears them. One registration serves every repo: it binds, "
                      "once at start, to the login (and repo) of its current directory");
    text(a, "--tenant", "tenant", s.mcp.tenant, "Which login, when the directory does not say");
    flag(a, "--all", s.mcp.all,
         "Serve the tenant's every repo, not just the one this directory is");
    command(a, "setup",
            "Register `halvorix mcp` with Claude Code for this user (`claude mcp add --scope user "
            "halvorix -- <this binary> mcp`) after checking the login reaches its tenant, and "
            "print the line that starts a session that hears its changes");
  }

  // backend
  {
    auto* a = command(&root_, "backend",
                      "The install's backends (the operator's): list, add, edit, remove, test. A "
                      "kind and a few fields each; a key is asked for or read from stdin, never "
                      "argv. The checks a machine runs at once are its `capacity` (its check "
                      "slots: `halvorix backend edit here capacity=4`; none: its headroom decides)");
    needs_subcommand_.insert(a);
    command(a, "list", "Every backend: its kind, compute id, key, status, breaker and capacity");
    auto* ad = command(a, "add",
                       "Add one: `halvorix backend add ec2 spot regions=eu-north-1 "
                       "max_instances=8`. Its key is asked for, or read from stdin (one line per "
                       "secret field, in order)");
    positional(ad, "kind", s.backend_add.kind, "ec2, brindlow or local")->required();
    positional(ad, "name", s.backend_add.name, "")->required();
    // Takes all the words left after the kind and the name. The `=` in them is not looked at here.
    positional(ad, "fields", s.backend_add.fields, "Its other fields, `field=value`");
    auto* ed = command(a, "edit",
                       "Change its fields (`field=value`, empty for the default: `capacity=4` "
                       "gives it four check slots, `capacity=` its headroom again); `--key` "
                       "replaces its key");
    positional(ed, "name", s.backend_edit.name, "")->required();
    flag(ed, "--key", s.backend_edit.key, "Ask for a new key (or read it from stdin)");
    positional(ed, "fields", s.backend_edit.fields, "");
    auto* rm = command(a, "remove", "Remove it, and its sealed key");
    positional(rm, "name", s.backend_remove.name, "")->required();
    auto* ts = command(a, "test",
                       "Test it now with its key: connected, key invalid, unreachable or no key");
    positional(ts, "name", s.backend_test.name, "")->required();
  }

  // cloud
  {
    auto* a = command(&root_, "cloud",
                      fmt::format("Link a tenant to its relay on {}, so its owner can watch it "
                                  "from the browser",
                                  kPublicDomain));
    needs_subcommand_.insert(a);
    auto* c = command(a, "connect",
                      "Mint the tenant's link token (kept in the secret store, never shown) and "
                      "record the relay; the daemon links at its next start and at every start "
                      "after. Prints the token's hash, the one thing the relay is given "
                      "(`cloud_connect`)");
    text(c, "--tenant", "tenant", s.cloud_connect.tenant, "")->required();
    text(c, "--url", "url", s.cloud_connect.url, "The relay's site")->default_str(kRelaySite);
    auto* d = command(a, "disconnect",
                      "Unlink a tenant: forget its link token and the relay (`cloud_disconnect`)");
    text(d, "--tenant", "tenant", s.cloud_disconnect.tenant, "")->required();
    auto* l = cloud_link_ = command(
        a, "link",
        "Register a daemon's link hash (the one `connect` printed) with the relay, or `--remove` "
        "it. Needs the relay's Cloudflare token (`CLOUDFLARE_API_TOKEN`, `CLOUDFLARE_ACCOUNT_ID`, "
        "or `~/.config/halvorix/cf-cloud-relay.env`) (`cloud_link`)");
    positional(l, "tenant", s.cloud_link.tenant, "")->required();
    auto* hash = positional(l, "hash", s.cloud_link.hash, "The token's SHA-256, 64 hex digits");
    auto* remove = flag(l, "--remove", s.cloud_link.remove, "Unlink the tenant instead");
    // Rules out both together, while check_relations rules out neither, so a parsed `cloud link`
    // has exactly one of the two.
    hash->excludes(remove);
    auto* ac = command(a, "access", "Cloudflare Access in front of the relay's app");
    // A second level of nesting: `cloud access` is itself a command that needs one more word.
    needs_subcommand_.insert(ac);
    auto* su = command(ac, "setup",
                       "Retired (#1495): makes no Access app. The console is app.<domain>, behind "
                       "Halvorix's own sign-in; this lists any Access app still gating a marketing "
                       "host's /app, to delete (`cloud_access_setup`)");
    positional(su, "team", s.cloud_access_setup.team,
               "The Zero Trust team name (`<team>.cloudflareaccess.com`)")
        ->required();
    // Required and repeatable: at least one, and one address per `--allow`.
    text(su, "--allow", "allow", s.cloud_access_setup.allow,
         "An email allowed in; repeat for more. Required")
        ->required();
    command(ac, "check-on",
            "A temporary service token and policy for a scripted look; prints its id and secret "
            "once (`cloud_check_on`)");
    command(ac, "check-off", "Remove the temporary token and policy (`cloud_check_off`)");
  }

  // import
  {
    auto* a = command(&root_, "import",
                      "Import GitHub Actions workflows into one branch file: `halvorix import "
                      "github .github/workflows/*.yml --to main -o .ci/main.yaml`. Every line that "
                      "is not carried over is reported with its file and line; with any that may "
                      "change a result the command exits 1");
    positional(a, "from", s.import.from, "The importer: `github` (GitHub Actions workflows)")
        ->required();
    // A vector of paths: a shell's expansion of `*.yml` arrives as separate words, and they all
    // end up here. A line with no file at all is not refused by the parser.
    positional(a, "files", s.import.files, "The workflow files", false);
    text(a, "--to", "to", s.import.to, "The target branch the file is for")->default_str("main");
    path(a, "-o,--out", "out", s.import.out, "Write the branch file here (else it is printed)");
  }

  // done
  {
    auto* a = command(&root_, "done",
                      "This branch is done: ask the daemon to open or update its PR. The repo and "
                      "branch come from the checkout; the daemon and token from `init`'s login (or "
                      "`$HALVORIX_URL` and `$HALVORIX_TOKEN`)");
    path(a, "--dir", "dir", s.done.dir, "")->default_str(".");
    text(a, "--tenant", "tenant", s.done.tenant,
         "Which login, when more than one fits (else the checkout's repo picks it)");
    text(a, "--fixes", "fixes", s.done.fixes,
         "This change fixes the target's red on this check (`done fixes: <check>`): while the "
         "target is red on it, the change is judged alone and lands ahead of the train");
    text(a, "--title", "title", s.done.title,
         "The PR's title when Halvorix opens it (default `<branch> → <target>`)");
    text(a, "--body", "body", s.done.body,
         "The PR's body when Halvorix opens it (default: Halvorix's line)");
  }

  // poke
  {
    auto* a = command(&root_, "poke",
                      "Tell the daemon this repo was pushed (or is about to be), so it sees the new "
                      "head in about a second and not at its next poll. A no-op when nothing "
                      "changed. `--quiet` never fails or prints, so it is safe in a git hook "
                      "(`halvorix done` prints the line to add to one; nothing installs a hook for "
                      "you)");
    path(a, "--dir", "dir", s.poke.dir, "")->default_str(".");
    flag(a, "--any", s.poke.any,
         "Look at every branch of the repo, not only this checkout's (a pre-push hook does not "
         "know which branch is going)");
    flag(a, "-q,--quiet", s.poke.quiet, "");
  }

  // These three walk the finished tree, so they come after the last command. add_json has to find
  // the flags that `runs` and `watch` declared for themselves, and mark_unbuilt goes last so that
  // a row may also name `--ca` or `--json`.
  add_ca(&root_);
  add_json(&root_);
  mark_unbuilt();
}

HelpFacts Tree::facts_of(const CLI::App& app) const {
  HelpFacts f;
  std::vector<std::string> names;
  // Collected from the command up to the root and then joined backwards: join, host, halvorix
  // becomes "halvorix host join".
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) names.push_back(a->get_name());
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    f.path += (f.path.empty() ? "" : " ") + *it;
  }
  if (auto t = trailing_.find(&app); t != trailing_.end()) {
    f.trailing_name = t->second.first;
    f.trailing_help = t->second.second;
  }
  f.subcommand_required = needs_subcommand_.contains(&app);
  return f;
}

// Builds the whole text around the usage line of `app`, the command the mistake belongs to. Code 2
// and the third field mark it as an error; help that was asked for has code 0 and goes in the
// second field.
ParseEnd Tree::usage_error(const CLI::App& app, const std::string& message,
                           const std::string& tip) const {
  std::string err = "error: " + message + "\n";
  if (!tip.empty()) err += "\n  tip: " + tip + "\n";
  err += "\nUsage: " + render_usage(app, facts_of(app)) + "\n\nFor more information, try '--help'.\n";
  return ParseEnd{2, "", err};
}

ParseEnd Tree::unknown_command(const CLI::App& app, const std::string& word) const {
  std::string best;
  size_t best_d = std::numeric_limits<size_t>::max();
  // Hidden commands take part as well. Only a smaller distance replaces the best, so on a tie the
  // first one declared wins: "runz" is 1 away from both `run` and `runs` and gives `run`.
  for (const CLI::App* sub : app.get_subcommands({})) {
    size_t d = edit_distance(word, sub->get_name());
    if (d < best_d) {
      best_d = d;
      best = sub->get_name();
    }
  }
  std::string tip;
  // The limits by length keep very short words from matching almost anything: "c" is 1 away from
  // `ci`, but 1 is not below its own length of 1, so there is no tip. "stauts" after `update` is 1
  // away from `status` and gets one.
  if (!best.empty() && best_d <= 2 && best_d < best.size() && best_d < word.size()) {
    tip = fmt::format("a similar subcommand exists: '{}'", best);
  }
  return usage_error(app, fmt::format("unrecognized subcommand '{}'", word), tip);
}

bool Tree::names_option(CLI::App* app, const std::string& word) const {
  // Cuts an attached value off: `--dir=x` asks for `--dir`, and `-ofile` asks for `-o`.
  std::string name = word.starts_with("--") ? word.substr(0, word.find('=')) : word.substr(0, 2);
  return app->get_option_no_throw(name) != nullptr;
}

// Says whether the word after `word` is its value. `--dir` and `-o` give true; `--dir=x` and
// `-ofile` carry theirs with them and flags have none, so these give false. An unknown option also
// gives false and is left for CLI11 to report. The walks need this so that a value is not read as
// a command name.
bool Tree::takes_value(CLI::App* app, const std::string& word) const {
  if (word.starts_with("--")) {
    if (word.find('=') != std::string::npos) return false;
    const CLI::Option* o = app->get_option_no_throw(word);
    return o != nullptr && o->get_items_expected_max() > 0;
  }
  const CLI::Option* o = app->get_option_no_throw(word.substr(0, 2));
  return o != nullptr && o->get_items_expected_max() > 0 && word.size() == 2;
}

// Follows the words after `help` down the tree, so `halvorix help host join` and `halvorix host
// help join` give the same help. Options and their values are skipped. The result is never empty:
// it is the help with code 0, or the unknown-command error of the level where a word did not
// match.
std::optional<ParseEnd> Tree::walk_help(CLI::App* from, const std::vector<std::string>& args,
                                        size_t i) {
  CLI::App* target = from;
  for (; i < args.size(); ++i) {
    if (option_like(args[i])) {
      if (takes_value(target, args[i])) ++i;
      continue;
    }
    CLI::App* sub = find_sub(target, args[i]);
    if (sub == nullptr) return unknown_command(*target, args[i]);
    target = sub;
  }
  return ParseEnd{0, help_of(*target), ""};
}

// Splits the words of `ci` into its own options, a check with its filter words, and a command
// behind `--`. `--no-pr test my_test --exact` becomes the tokens `--no-pr -- test my_test
// --exact`: test is the check, my_test opens the filter, and `--exact` follows it unread. Left as
// typed, CLI11 would refuse `--exact` as an unknown option.
void Tree::walk_ci(CLI::App* ci, const std::vector<std::string>& args, size_t i, Walk& w) {
  std::vector<std::string> positionals;
  bool have_check = false;
  bool in_filter = false;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      // The words go to `trailing` without the `--` itself. The loop ends here, but the
      // positionals found so far are still added below.
      w.trailing.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // From the first filter word on nothing is an option any more, not even `--dir`, which then
    // goes to the check.
    if (in_filter) {
      positionals.push_back(word);
      continue;
    }
    if (option_like(word)) {
      // An option of `ci` is still accepted after the check's name. An unknown one is a filter
      // word once there is a check; before that it is passed on, so that CLI11 reports it.
      if (names_option(ci, word) || !have_check) {
        w.tokens.push_back(word);
        if (takes_value(ci, word) && i + 1 < args.size()) w.tokens.push_back(args[++i]);
      } else {
        in_filter = true;
        positionals.push_back(word);
      }
      continue;
    }
    // The first plain word is the check; a second one opens the filter.
    if (have_check) in_filter = true;
    have_check = true;
    positionals.push_back(word);
  }
  if (!positionals.empty()) {
    // The `--` makes CLI11 read all that follows as positionals, whatever the words look like.
    w.tokens.push_back("--");
    w.tokens.insert(w.tokens.end(), positionals.begin(), positionals.end());
  }
}

// Takes out the options of `call` itself, then the op, and leaves the rest alone. In `call log
// --tenant a --change 53`, `--tenant a` goes to the parser; `--change` is not an option of `call`,
// so it opens the rest, and `53` follows it. From there on even `--tenant` or `--help` belongs to
// the op.
void Tree::walk_call(CLI::App* call, const std::vector<std::string>& args, size_t i, Walk& w) {
  std::optional<std::string> op;
  std::vector<std::string> rest;
  bool in_rest = false;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (in_rest) {
      rest.push_back(word);
      continue;
    }
    if (word == "--") {
      // Behind `--` the first word is the op if there is none yet, and all others are the op's
      // own.
      for (++i; i < args.size(); ++i) {
        if (!op) {
          op = args[i];
        } else {
          rest.push_back(args[i]);
        }
      }
      break;
    }
    // Before the op an unknown option is handed to CLI11, which refuses it; after the op it is one
    // of the op's flags.
    if (option_like(word) && (names_option(call, word) || !op)) {
      w.tokens.push_back(word);
      if (takes_value(call, word) && i + 1 < args.size()) w.tokens.push_back(args[++i]);
      continue;
    }
    if (!op) {
      op = word;
    } else {
      in_rest = true;
      rest.push_back(word);
    }
  }
  // The op's own words are kept as they are, never read by the parser: a
  // value such as `["pr", "issue"]` would be split at its commas.
  if (op) {
    // Needed for an op that starts with a dash, as in `call -- -x`; CLI11 would otherwise read it
    // as an option.
    w.tokens.push_back("--");
    w.tokens.push_back(*op);
    w.trailing = std::move(rest);
  }
}

// Reads the words once before CLI11 does, following command names down the tree. It settles what
// has to be answered in this program's own words or kept whole: `help`, unknown commands, and
// words after `--`. If `end` is set on return, the tokens are incomplete and must not be parsed.
Walk Tree::walk(const std::vector<std::string>& args) {
  Walk w;
  CLI::App* app = &root_;
  w.deepest = app;
  w.bare = args.empty();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      // `run` is the command that gets here with an entry, since `ci` leaves the loop for walk_ci.
      // For the others the `--` itself is passed on, so that CLI11 reads what follows as
      // positionals.
      if (trailing_.contains(app)) {
        w.trailing.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      } else {
        w.tokens.insert(w.tokens.end(), args.begin() + static_cast<long>(i), args.end());
      }
      break;
    }
    if (option_like(word)) {
      w.tokens.push_back(word);
      // Keeps a value from being taken for a command: in `--ca x ci` the `x` is stepped over. An
      // option at the very end without its value is left for CLI11 to refuse.
      if (takes_value(app, word) && i + 1 < args.size()) w.tokens.push_back(args[++i]);
      continue;
    }
    // Below a command without subcommands a plain word is an argument, `help` included: `halvorix
    // tenant help` gives the tenant name "help".
    if (app->get_subcommands({}).empty()) {
      w.tokens.push_back(word);
      continue;
    }
    if (word == "help") {
      w.end = walk_help(app, args, i + 1);
      return w;
    }
    CLI::App* sub = find_sub(app, word);
    if (sub == nullptr) {
      w.end = unknown_command(*app, word);
      return w;
    }
    w.tokens.push_back(word);
    app = sub;
    w.deepest = app;
    // Set again at each level, so only the last command counts: true for `host`, false for `host
    // --ca x`.
    w.bare = i + 1 == args.size();
    if (app == ci_) {
      walk_ci(app, args, i + 1, w);
      break;
    }
    if (app == call_) {
      walk_call(app, args, i + 1, w);
      break;
    }
  }
  return w;
}

// Runs after a parse that CLI11 accepted and checks what was not stated to it: words it was never
// shown, and choices where one of two must be given. `path` holds the parsed commands, top first;
// empty means the root. The first broken rule is returned, and an empty result means that all of
// them hold.
std::optional<ParseEnd> Tree::check_relations(const std::vector<CLI::App*>& path,
                                              const Walk& w) {
  const CLI::App* last = path.empty() ? &root_ : path.back();
  // Reached for lines such as `host --ca x`; a bare `host` was already answered with its help in
  // parse.
  if (needs_subcommand_.contains(last)) {
    return usage_error(*last, "a subcommand is required but one was not provided");
  }
  // These words skipped the validators that text() attaches, so the same check is made here for
  // ci, run and call.
  for (const auto& word : w.trailing) {
    if (!valid_utf8(word)) return usage_error(*last, "invalid UTF-8 was detected");
  }
  if (last == ci_ && !w.trailing.empty() && !s_.ci.no_pr) {
    return usage_error(*last, "-- <COMMAND>... requires --no-pr");
  }
  if (last == cloud_link_ && !s_.cloud_link.hash && !s_.cloud_link.remove) {
    return usage_error(*last, "HASH is required unless --remove is given");
  }
  return std::nullopt;
}

}  // namespace detail_tree

// Has to list the same names as the `update` block of build. For a name that is missing here
// make_command returns an Update without `sub`, which reads as `status`.
bool update_has_subcommand(std::string_view name) {
  return name == "now" || name == "mode" || name == "check" || name == "status";
}

namespace detail_tree {

// Copies the chosen record out of Scratch, or makes an empty one for a command without options.
// `names` comes from a line that passed check_relations, so there is a first name, and a group
// that needs a subcommand has one; this is why the last case of such a group is returned without a
// comparison. A new command must get a branch here: a name that matches nothing comes out as Poke.
Command Tree::make_command(const std::vector<std::string>& names, Walk& w) {
  auto& s = s_;
  const std::string& top = names.at(0);
  const std::string sub = names.size() > 1 ? names[1] : std::string();
  if (top == "ci") {
    // Comes from the walk, not from CLI11; `w.trailing` is spent after this.
    s.ci.command = std::move(w.trailing);
    return s.ci;
  }
  if (top == "daemon") return s.daemon;
  if (top == "supervise") return s.supervise;
  if (top == "site") {
    if (sub == "build") return cmd::Site{s.site_build};
    if (sub == "deploy") return cmd::Site{s.site_deploy};
    return cmd::Site{s.site_smoke};
  }
  if (top == "service") {
    if (sub == "install") return cmd::Service{s.service_install};
    if (sub == "uninstall") return cmd::Service{cmd::ServiceUninstall{}};
    return cmd::Service{cmd::ServiceStatus{}};
  }
  if (top == "install") return s.install;
  if (top == "setup") return s.setup;
  if (top == "update") {
    cmd::Update u;
    // `update` alone gives an empty name and ends here.
    if (!update_has_subcommand(sub)) return u;
    if (sub == "status") u.sub = cmd::UpdateStatus{};
    if (sub == "check") u.sub = cmd::UpdateCheck{};
    if (sub == "now") u.sub = cmd::UpdateNow{};
    if (sub == "mode") u.sub = s.update_mode;
    return u;
  }
  if (top == "stage") return s.stage;
  if (top == "keeps") return s.keeps;
  if (top == "host") {
    if (sub == "join") {
      // The text was checked during the parse, so the conversion cannot fail here; "60" stands
      // when the flag was not given.
      s.host_join.timeout_minutes = whole(s.host_join_timeout);
      return cmd::Host{s.host_join};
    }
    if (sub == "run") return cmd::Host{s.host_run};
    if (sub == "leave") return cmd::Host{s.host_leave};
    if (sub == "shell") return cmd::Host{s.host_shell};
    return cmd::Host{s.host_reap};
  }
  if (top == "tenant") return s.tenant;
  if (top == "token") return s.token;
  if (top == "secret") return s.secret;
  if (top == "release") {
    if (sub == "keygen") return cmd::Release{s.release_keygen};
    if (sub == "sign") return cmd::Release{s.release_sign};
    return cmd::Release{s.release_verify};
  }
  if (top == "forge-token") return s.forge_token;
  if (top == "run") {
    s.run.argv = std::move(w.trailing);
    return s.run;
  }
  if (top == "runs") {
    s.runs.limit = whole(s.runs_limit);
    return s.runs;
  }
  if (top == "logs") return s.logs;
  if (top == "cancel") return s.cancel;
  if (top == "call") {
    s.call.rest = std::move(w.trailing);
    return s.call;
  }
  if (top == "facts-import") {
    s.facts_import.column = whole(s.facts_column);
    // Left empty without the flag; converting an absent value would turn it into 0.
    if (s.facts_moves_at) s.facts_import.moves_at = whole(*s.facts_moves_at);
    return s.facts_import;
  }
  if (top == "watch") return s.watch;
  if (top == "init") return s.init;
  if (top == "restore") return s.restore;
  if (top == "mcp") {
    // Both forms share this record: options given before the word `setup` are kept next to `sub`.
    cmd::Mcp m = s.mcp;
    if (sub == "setup") m.sub = cmd::McpSetup{};
    return m;
  }
  if (top == "backend") {
    if (sub == "list") return cmd::Backend{cmd::BackendList{}};
    if (sub == "add") return cmd::Backend{s.backend_add};
    if (sub == "edit") return cmd::Backend{s.backend_edit};
    if (sub == "remove") return cmd::Backend{s.backend_remove};
    return cmd::Backend{s.backend_test};
  }
  if (top == "cloud") {
    if (sub == "connect") return cmd::Cloud{s.cloud_connect};
    if (sub == "disconnect") return cmd::Cloud{s.cloud_disconnect};
    if (sub == "link") return cmd::Cloud{s.cloud_link};
    // The third level, only reached for `access`; needs_subcommand_ guarantees that a name is
    // there.
    const std::string third = names.size() > 2 ? names[2] : std::string();
    if (third == "setup") return cmd::Cloud{cmd::CloudAccess{s.cloud_access_setup}};
    if (third == "check-on") return cmd::Cloud{cmd::CloudAccess{cmd::CloudAccessCheckOn{}}};
    return cmd::Cloud{cmd::CloudAccess{cmd::CloudAccessCheckOff{}}};
  }
  if (top == "import") return s.import;
  if (top == "done") return s.done;
  return s.poke;
}

// Ties the steps together: the walk, then CLI11, then the relations, then the record. Each step
// before the last may end the parse with its own text and code. The order matters, since
// make_command relies on what the earlier steps have ruled out.
ParseResult Tree::parse(const std::vector<std::string>& args) {
  Walk w = walk(args);
  if (w.end) return *w.end;
  // A group named with nothing behind it gives its help, but as an error with code 2. With an
  // option such as `--ca x` behind it the line goes on to the parser, and check_relations refuses
  // it afterwards.
  if (w.bare && needs_subcommand_.contains(w.deepest)) return ParseEnd{2, "", help_of(*w.deepest)};

  // This overload of CLI11's parse reads the vector from its back, so the words go in reversed:
  // `host run` becomes `run host`. It also uses the vector up, which is why it gets a copy.
  std::vector<std::string> reversed(w.tokens.rbegin(), w.tokens.rend());
  try {
    root_.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help and version arrive as exceptions derived from ParseError, so they have to be caught
    // before it. The exception does not say which command was meant; the deepest one of the walk
    // is used, so `host join -h` gives the help of join.
    return ParseEnd{0, help_of(*w.deepest), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseEnd{0, help_of(*w.deepest), ""};
  } catch (const CLI::CallForVersion&) {
    return ParseEnd{0, version_line() + "\n", ""};
  } catch (const CLI::ParseError& e) {
    // A refused value, an unknown option and a broken relation all end here, with CLI11's message
    // inside the usage text of the deepest command.
    return usage_error(*w.deepest, e.what());
  }

  std::vector<CLI::App*> path;
  std::vector<std::string> names;
  for (CLI::App* a = &root_;;) {
    // Without an argument get_subcommands lists those met in this parse, at most one per level, so
    // following the front one gives the path of the line: cloud, access, setup.
    auto subs = a->get_subcommands();
    if (subs.empty()) break;
    a = subs.front();
    path.push_back(a);
    names.push_back(a->get_name());
  }
  // Has to come before make_command, whose `names.at(0)` would throw for a line without a command.
  if (auto end = check_relations(path, w)) return *end;
  Cli cli;
  cli.ca = s_.ca;
  cli.json = s_.json;
  cli.command = make_command(names, w);
  return cli;
}

}  // namespace detail_tree

ParseResult parse_command_line(const std::vector<std::string>& args) {
  // A new tree for each call, so that no value of an earlier line is left in the scratch records.
  // The Cli that comes back holds copies, and nothing in it refers to the tree once that is gone.
  auto tree = std::make_unique<detail_tree::Tree>();
  return tree->parse(args);
}

std::string command_path(const Cli& cli) {
  using namespace cmd;
  // One overload for each alternative of Command, so std::visit does not compile when a new
  // command lacks its name here.
  struct Namer {
    std::string operator()(const Ci&) const { return "ci"; }
    std::string operator()(const Daemon&) const { return "daemon"; }
    std::string operator()(const Supervise&) const { return "supervise"; }
    std::string operator()(const Site& c) const {
      // Indexed by the position in SiteCommand: index 1 is SiteDeploy, hence "site deploy". The
      // tables below work alike, and a reordered variant would give wrong names without a compile
      // error.
      static constexpr const char* kNames[] = {"site build", "site deploy", "site smoke"};
      return kNames[c.sub.index()];
    }
    std::string operator()(const Service& c) const {
      static constexpr const char* kNames[] = {"service install", "service uninstall",
                                               "service status"};
      return kNames[c.sub.index()];
    }
    std::string operator()(const Install&) const { return "install"; }
    std::string operator()(const Setup&) const { return "setup"; }
    std::string operator()(const Update& c) const {
      static constexpr const char* kNames[] = {"update status", "update check", "update now",
                                               "update mode"};
      // The optional is tested first, as only a given subcommand has an index.
      return c.sub ? kNames[c.sub->index()] : "update";
    }
    std::string operator()(const Stage&) const { return "stage"; }
    std::string operator()(const Keeps&) const { return "keeps"; }
    std::string operator()(const Host& c) const {
      static constexpr const char* kNames[] = {"host join", "host run", "host leave", "host shell",
                                               "host reap"};
      return kNames[c.sub.index()];
    }
    std::string operator()(const Tenant&) const { return "tenant"; }
    std::string operator()(const Token&) const { return "token"; }
    std::string operator()(const Secret&) const { return "secret"; }
    std::string operator()(const Release& c) const {
      static constexpr const char* kNames[] = {"release keygen", "release sign", "release verify"};
      return kNames[c.sub.index()];
    }
    std::string operator()(const ForgeToken&) const { return "forge-token"; }
    std::string operator()(const Run&) const { return "run"; }
    std::string operator()(const Runs&) const { return "runs"; }
    std::string operator()(const Logs&) const { return "logs"; }
    std::string operator()(const Cancel&) const { return "cancel"; }
    std::string operator()(const Call&) const { return "call"; }
    std::string operator()(const FactsImport&) const { return "facts-import"; }
    std::string operator()(const Watch&) const { return "watch"; }
    std::string operator()(const Init&) const { return "init"; }
    std::string operator()(const Restore&) const { return "restore"; }
    std::string operator()(const Mcp& c) const { return c.sub ? "mcp setup" : "mcp"; }
    std::string operator()(const Backend& c) const {
      static constexpr const char* kNames[] = {"backend list", "backend add", "backend edit",
                                               "backend remove", "backend test"};
      return kNames[c.sub.index()];
    }
    std::string operator()(const Cloud& c) const {
      static constexpr const char* kNames[] = {"cloud connect", "cloud disconnect", "cloud link"};
      // Handled before the table is used: CloudAccess is the fourth alternative, index 3, and
      // kNames ends at index 2.
      if (const auto* access = std::get_if<CloudAccess>(&c.sub)) {
        static constexpr const char* kAccess[] = {"cloud access setup", "cloud access check-on",
                                                  "cloud access check-off"};
        return kAccess[access->sub.index()];
      }
      return kNames[c.sub.index()];
    }
    std::string operator()(const Import&) const { return "import"; }
    std::string operator()(const Done&) const { return "done"; }
    std::string operator()(const Poke&) const { return "poke"; }
  };
  return std::visit(Namer{}, cli.command);
}

}  // namespace halvorix::cli
