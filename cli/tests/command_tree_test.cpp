/*
 * Feeds word lists to parse_command_line and checks what comes back. The result holds either a
 * Cli, whose command is a variant of one struct per command, or a ParseEnd with a status and the
 * texts for the two output streams. Tests of accepted input go through parsed and command, which
 * unwrap the first kind, and tests of errors, help and version go through ended, which unwraps the
 * second. A result of the wrong kind is recorded as a failure and replaced by a placeholder, so
 * the rest of the test still runs.
 */
#include "cli/command_tree.hpp"

#include <gtest/gtest.h>

namespace halvorix::cli::command_tree_test {

using Args = std::vector<std::string>;

std::string joined(const Args& args) {
  std::string out;
  // The space goes in once out holds text, so {"ci", "test"} gives "ci test" with no blank at
  // either end.
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// ADD_FAILURE is used because a fatal ASSERT needs a function that returns void. The default Cli
// lets the caller go on, so one unexpected end can lead to further failures after the first.
Cli parsed(const Args& args) {
  ParseResult r = parse_command_line(args);
  if (const auto* end = std::get_if<ParseEnd>(&r)) {
    ADD_FAILURE() << "`" << joined(args) << "` ended the parse: " << end->err << end->out;
    return Cli{};
  }
  return std::get<Cli>(r);
}

// Returns a copy, since the Cli it looks into dies with the call. After a mismatch T{} comes back,
// and a std::get on its sub may then throw if the default holds another alternative.
template <class T>
T command(const Args& args) {
  Cli cli = parsed(args);
  const T* c = std::get_if<T>(&cli.command);
  if (c == nullptr) {
    ADD_FAILURE() << "`" << joined(args) << "` parsed as " << command_path(cli);
    return T{};
  }
  return *c;
}

// The mirror of parsed. The placeholder status -1 is neither the 0 nor the 2 that the tests
// expect, so a check of the status fails as well.
ParseEnd ended(const Args& args) {
  ParseResult r = parse_command_line(args);
  if (const auto* end = std::get_if<ParseEnd>(&r)) return *end;
  ADD_FAILURE() << "`" << joined(args) << "` parsed as " << command_path(std::get<Cli>(r));
  return ParseEnd{-1, "", ""};
}

TEST(CommandTree, CiDefaultsAndPositionals) {
  auto ci = command<cmd::Ci>({"ci"});
  EXPECT_EQ(ci.backend, "auto");
  EXPECT_EQ(ci.dir, ".");
  EXPECT_EQ(ci.config_branch, "ci-config");
  EXPECT_FALSE(ci.no_pr);
  EXPECT_FALSE(ci.check);
  EXPECT_TRUE(ci.filter.empty());
  EXPECT_TRUE(ci.command.empty());

  // With `--` straight after the options, no word is left for check, and `-j` reaches the command
  // instead of being read as an option.
  ci = command<cmd::Ci>({"ci", "--no-pr", "--", "make", "test", "-j", "4"});
  EXPECT_FALSE(ci.check);
  EXPECT_EQ(ci.command, (Args{"make", "test", "-j", "4"}));

  // Filter words may begin with hyphens; once one is seen every word is one.
  ci = command<cmd::Ci>({"ci", "--no-pr", "test", "my_test", "--exact"});
  EXPECT_EQ(ci.check, "test");
  EXPECT_EQ(ci.filter, (Args{"my_test", "--exact"}));
  ci = command<cmd::Ci>({"ci", "--no-pr", "test", "my_test", "--backend", "x"});
  EXPECT_EQ(ci.filter, (Args{"my_test", "--backend", "x"}));
  // The backend keeps its default because `--backend x` came after my_test and was taken as two
  // filter words.
  EXPECT_EQ(ci.backend, "auto");
  // Before the first filter word an option of ci is still ci's.
  ci = command<cmd::Ci>({"ci", "--no-pr", "test", "--backend", "x", "--exact", "--", "a", "--b"});
  // Here `x` is consumed as the value of `--backend`, so `--exact` is the first filter word. The
  // `--` then closes the filter, and `a --b` goes to the command.
  EXPECT_EQ(ci.backend, "x");
  EXPECT_EQ(ci.filter, (Args{"--exact"}));
  EXPECT_EQ(ci.command, (Args{"a", "--b"}));
  // A `--` with nothing after it is no command and no error.
  ci = command<cmd::Ci>({"ci", "--no-pr", "--"});
  EXPECT_TRUE(ci.command.empty());
}

TEST(CommandTree, RunCallAndCounts) {
  // A repeated option adds to the list in the order given, and `B=C` is stored whole, not split at
  // its `=`.
  auto run = command<cmd::Run>({"run", "--secret", "A", "--secret", "B=C", "--", "make", "test"});
  EXPECT_EQ(run.secrets, (Args{"A", "B=C"}));
  EXPECT_EQ(run.argv, (Args{"make", "test"}));
  // A task named like a command stays a task; words after `--` never fill it.
  run = command<cmd::Run>({"run", "ci", "--", "x"});
  EXPECT_EQ(run.task, "ci");
  EXPECT_EQ(run.argv, (Args{"x"}));
  run = command<cmd::Run>({"run", "--", "ci"});
  EXPECT_FALSE(run.task);

  auto call = command<cmd::Call>({"call"});
  EXPECT_FALSE(call.op);
  EXPECT_TRUE(call.rest.empty());
  // After an op, `-h` sets a flag on the command and does not end the parse with a help page, so
  // the caller still learns which op was meant.
  call = command<cmd::Call>({"call", "log", "-h"});
  EXPECT_TRUE(call.help);
  EXPECT_EQ(call.op, "log");
  // `--change` is the first word that call leaves to the op, and from there on everything goes to
  // rest, even `--tenant`, which call would otherwise take itself.
  call = command<cmd::Call>({"call", "log", "--change", "53", "--tenant", "t"});
  EXPECT_FALSE(call.tenant);
  EXPECT_EQ(call.rest, (Args{"--change", "53", "--tenant", "t"}));
  // Ahead of the op's own words `--tenant` still belongs to call. The lone `-` is kept as a plain
  // word.
  call = command<cmd::Call>({"call", "log", "--tenant", "t", "--change", "53", "-"});
  EXPECT_EQ(call.tenant, "t");
  EXPECT_EQ(call.rest, (Args{"--change", "53", "-"}));
  // `--ca` is stored on the Cli, not on the command's struct, so it has to be read through parsed.
  Cli cli = parsed({"--ca", "sha256:AB", "call", "repos"});
  EXPECT_EQ(cli.ca, "sha256:AB");
  EXPECT_EQ(std::get<cmd::Call>(cli.command).op, "repos");

  EXPECT_EQ(command<cmd::Runs>({"runs"}).limit, 20u);
  // A leading plus is accepted and dropped, while `-1` is among the usage errors below.
  EXPECT_EQ(command<cmd::Runs>({"runs", "--limit", "+7"}).limit, 7u);
  auto facts = command<cmd::FactsImport>({"facts-import", "--tenant", "t"});
  EXPECT_EQ(facts.column, 0u);
  EXPECT_FALSE(facts.moves_at);
  facts = command<cmd::FactsImport>({"facts-import", "--tenant", "t", "--moves-at", "1700000000"});
  EXPECT_EQ(facts.moves_at, 1700000000u);

  auto import = command<cmd::Import>({"import", "github", "a.yml", "b.yml", "-o", "out.yaml"});
  EXPECT_EQ(import.files, (std::vector<std::filesystem::path>{"a.yml", "b.yml"}));
  EXPECT_EQ(import.to, "main");
  EXPECT_EQ(import.out, std::filesystem::path("out.yaml"));
}

TEST(CommandTree, InstallSideDefaults) {
  auto install = command<cmd::Install>({"install"});
  EXPECT_EQ(install.bind, "0.0.0.0:7171");
  EXPECT_FALSE(install.domain);
  EXPECT_FALSE(install.release_key);
  EXPECT_FALSE(install.no_start || install.require_signature || install.setup_on_lan);
  auto service = command<cmd::Service>({"service", "install"});
  // The two defaults differ on purpose of the test: install binds on all interfaces, service
  // install on loopback alone. Changing one must not carry over to the other.
  EXPECT_EQ(std::get<cmd::ServiceInstall>(service.sub).bind, "127.0.0.1:7171");
  EXPECT_TRUE(command<cmd::Daemon>({"daemon", "--secure"}).secure);

  // A bare `update` is a complete command, so its sub is optional and has to be checked before it
  // is dereferenced.
  EXPECT_FALSE(command<cmd::Update>({"update"}).sub);
  auto update = command<cmd::Update>({"update", "mode", "sometimes"});
  EXPECT_EQ(std::get<cmd::UpdateMode>(*update.sub).mode, "sometimes");
  // The match is on the whole word and its case: `status` counts, `Status` and `nowx` do not, and
  // neither does `help`.
  for (const char* named : {"now", "mode", "check", "status"}) EXPECT_TRUE(update_has_subcommand(named)) << named;
  for (const char* other : {"", "Status", "nowx", "help"}) EXPECT_FALSE(update_has_subcommand(other)) << other;
  EXPECT_EQ(std::get<cmd::SiteBuild>(command<cmd::Site>({"site", "build"}).sub).out, "site-out");
  EXPECT_EQ(std::get<cmd::SiteDeploy>(command<cmd::Site>({"site", "deploy"}).sub).project,
            "halvorix");
  EXPECT_EQ(std::get<cmd::SiteSmoke>(command<cmd::Site>({"site", "smoke"}).sub).home, kSiteHome);

  auto host = command<cmd::Host>({"host", "join", "https://x"});
  // This reference points into host, so its checks have to come before host is assigned again
  // below.
  const auto& join = std::get<cmd::HostJoin>(host.sub);
  EXPECT_EQ(join.url, "https://x");
  EXPECT_EQ(join.runtime, "claude");
  EXPECT_EQ(join.repos, "");
  EXPECT_EQ(join.timeout_minutes, 60u);
  EXPECT_EQ(join.clone_base, kGithubWebRoot);
  // In `--label=b=2` the first `=` ends the option's name and the rest, `b=2`, is the value. The
  // case also shows that the URL may be left out and that a timeout of 0 is accepted.
  host = command<cmd::Host>({"host", "join", "--label", "a=1", "--label=b=2", "--timeout-minutes",
                             "0"});
  EXPECT_EQ(std::get<cmd::HostJoin>(host.sub).labels, (Args{"a=1", "b=2"}));
  EXPECT_EQ(std::get<cmd::HostJoin>(host.sub).timeout_minutes, 0u);
  // The same `--ca` as before `call` above, now after the subcommand's words, and it still lands
  // on the Cli.
  Cli cli = parsed({"host", "join", "https://x", "--ca", "sha256:FP"});
  EXPECT_EQ(cli.ca, "sha256:FP");
  EXPECT_TRUE(std::get<cmd::HostRun>(command<cmd::Host>({"host", "run", "--root-helper"}).sub)
                  .root_helper);
  EXPECT_TRUE(std::get<cmd::HostLeave>(command<cmd::Host>({"host", "leave", "--wait"}).sub).wait);
  EXPECT_EQ(std::get<cmd::HostShell>(command<cmd::Host>({"host", "shell", "t"}).sub).tenant, "t");
}

TEST(CommandTree, TenantLoginAndLinkCommands) {
  auto init = command<cmd::Init>({"init"});
  EXPECT_FALSE(init.url || init.fingerprint || init.backup || init.list || init.replace_ca);
  EXPECT_EQ(command<cmd::Init>({"init", "--backup", "/srv/backups"}).backup, "/srv/backups");
  init = command<cmd::Init>({"init", "https://x", "sha256:AA", "--replace-ca"});
  EXPECT_EQ(init.fingerprint, "sha256:AA");

  // Taken by value because command returns a temporary; a reference into its sub would dangle
  // after this statement.
  auto link = std::get<cmd::CloudLink>(command<cmd::Cloud>({"cloud", "link", "t", "--remove"}).sub);
  EXPECT_TRUE(link.remove);
  // `--remove` stands in for the hash. Giving neither or both is a usage error, as the cases
  // further down show.
  EXPECT_FALSE(link.hash);
  auto access = command<cmd::Cloud>({"cloud", "access", "setup", "team", "--allow", "a", "--allow",
                                     "b"});
  EXPECT_EQ(std::get<cmd::CloudAccessSetup>(std::get<cmd::CloudAccess>(access.sub).sub).allow,
            (Args{"a", "b"}));
  EXPECT_EQ(std::get<cmd::CloudConnect>(command<cmd::Cloud>({"cloud", "connect", "--tenant", "t"}).sub)
                .url,
            kRelaySite);

  EXPECT_FALSE(command<cmd::Mcp>({"mcp"}).sub);
  // `--all` belongs to mcp itself and goes before `setup`; placed after it, the parse ends in an
  // error.
  auto mcp = command<cmd::Mcp>({"mcp", "--all", "setup"});
  EXPECT_TRUE(mcp.all);
  EXPECT_TRUE(mcp.sub);
  auto secret = command<cmd::Secret>({"secret", "--tenant", "t", "--name", "N"});
  EXPECT_EQ(secret.name, "N");

  auto add = std::get<cmd::BackendAdd>(
      command<cmd::Backend>({"backend", "add", "ec2", "spot", "regions=eu", "max_instances=8"}).sub);
  EXPECT_EQ(add.kind, "ec2");
  // The words stay unsplit and in order, so whoever reads fields has to separate key from value.
  EXPECT_EQ(add.fields, (Args{"regions=eu", "max_instances=8"}));
}

// The path is made of command names alone: `cloud link t abc` gives "cloud link", with the
// operands left out.
TEST(CommandTree, CommandPaths) {
  struct Case {
    Args args;
    std::string path;
  } cases[] = {
      {{"update"}, "update"},
      {{"update", "now"}, "update now"},
      {{"cloud", "access", "check-off"}, "cloud access check-off"},
      {{"cloud", "link", "t", "abc"}, "cloud link"},
      {{"backend", "test", "b"}, "backend test"},
      {{"mcp", "setup"}, "mcp setup"},
      {{"forge-token", "--tenant", "t"}, "forge-token"},
      {{"release", "verify", "bin"}, "release verify"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_path(parsed(c.args)), c.path) << joined(c.args);
}

TEST(CommandTree, UsageErrorsEndWithStatusTwo) {
  // Some cases differ from accepted input by one detail. `ci test` and `ci -- make` lack the
  // `--no-pr` that lets them parse above, 18446744073709551616 is one more than 64 bits hold, and
  // `--secure` is a flag that takes no value. The byte 0xff cannot occur in UTF-8, and it is
  // refused even after `--`, where words are otherwise passed on as they are.
  const Args cases[] = {
      {"ci", "test"},
      {"ci", "--", "make"},
      {"ci", "--version"},
      {"logs"},
      {"cancel"},
      {"facts-import"},
      {"runs", "--limit", "-1"},
      {"runs", "--limit", "0x10"},
      {"facts-import", "--tenant", "t", "--column", "x"},
      {"init", "--list", "https://x"},
      {"init", "--backup", "/srv/backups", "--list"},
      {"init", "--backup", "/b", "--replace-ca"},
      {"cloud", "link", "t"},
      {"cloud", "link", "t", "HASH", "--remove"},
      {"cloud", "access", "setup", "team"},
      {"token"},
      {"mcp", "setup", "--all"},
      {"--ca", "sha256:AB"},
      {"update", "mode"},
      {"release", "sign", "bin"},
      {"release", "verify"},
      {"host", "shell"},
      {"host", "join", "--timeout-minutes", "-1"},
      {"host", "join", "--timeout-minutes", "1.5"},
      {"host", "join", "--timeout-minutes", "18446744073709551616"},
      {"daemon", "--secure=yes"},
      {"tenant", "bad\xff"},
      {"run", "--", "bad\xff"},
      {"tenant", "a", "b"},
      {"site", "bogus"},
      {"cii"},
  };
  // The message, with its usage line, belongs in err; out must stay empty so that a script reading
  // standard output gets no error text.
  for (const auto& args : cases) {
    ParseEnd end = ended(args);
    EXPECT_EQ(end.status, 2) << joined(args);
    EXPECT_TRUE(end.out.empty()) << joined(args);
    EXPECT_TRUE(end.err.starts_with("error: ")) << joined(args) << "\n" << end.err;
    EXPECT_NE(end.err.find("Usage: halvorix"), std::string::npos) << end.err;
  }
}

TEST(CommandTree, MistypedCommandSuggestsTheNearOne) {
  ParseEnd end = ended({"instal"});
  EXPECT_NE(end.err.find("unrecognized subcommand 'instal'"), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("'install'"), std::string::npos) << end.err;
  // Inside a group the near name is sought among that group's subcommands, and the usage line
  // names the group too.
  end = ended({"cloud", "acess"});
  EXPECT_NE(end.err.find("'access'"), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("Usage: halvorix cloud"), std::string::npos) << end.err;
  // Nothing near: no tip.
  end = ended({"zzzzzz"});
  EXPECT_EQ(end.err.find("tip:"), std::string::npos) << end.err;
}

TEST(CommandTree, BareGroupsPrintTheirHelpOnStandardError) {
  // A group without a subcommand is an error with status 2, yet it shows help text, unlike
  // `update` and `mcp`, which parse when bare. The empty list stands for the program called with
  // no words.
  const std::pair<Args, std::string> cases[] = {
      {{}, "Self-hosted CI: one command per pushed branch."},
      {{"site"}, "Usage: halvorix site [OPTIONS] <COMMAND>"},
      {{"service"}, "Usage: halvorix service"},
      {{"host"}, "Join this machine to an install"},
      {{"release"}, "Release signing keys"},
      {{"backend"}, "The install's backends"},
      {{"cloud"}, "Link a tenant to its relay"},
      {{"cloud", "access"}, "Cloudflare Access in front of the relay's app"},
  };
  for (const auto& [args, fragment] : cases) {
    ParseEnd end = ended(args);
    EXPECT_EQ(end.status, 2) << joined(args);
    EXPECT_TRUE(end.out.empty());
    EXPECT_NE(end.err.find(fragment), std::string::npos) << joined(args) << "\n" << end.err;
  }
}

TEST(CommandTree, HelpPagesShowWhatIsDeclaredAndHideWhatIsHidden) {
  ParseEnd root = ended({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_TRUE(root.err.empty());
  // `stage` is the README's, so it is listed; `release` is the release signer's and stays out.
  for (const char* shown : {"\n  ci ", "\n  poke ", "\n  facts-import ", "\n  help ", "\n  stage ",
                            "--ca <PEM_FILE|sha256:FP>", "-V, --version"}) {
    // The newline, the two-space indent and the space after the name tie a match to a line of the
    // listing, so the same word within a description does not count.
    EXPECT_NE(root.out.find(shown), std::string::npos) << shown;
  }
  for (const char* hidden : {"\n  keeps ", "\n  secret ", "\n  release "}) {
    // Hidden means unlisted, not refused: `secret` and `release verify` both parse in the tests
    // above.
    EXPECT_EQ(root.out.find(hidden), std::string::npos) << hidden;
  }
  // The listing keeps the declared order.
  EXPECT_LT(root.out.find("\n  ci "), root.out.find("\n  daemon "));
  // A name that is missing gives npos, the largest position, so this also fails if `done` is not
  // listed.
  EXPECT_LT(root.out.find("\n  done "), root.out.find("\n  poke "));

  ParseEnd daemon = ended({"daemon", "--help"});
  EXPECT_NE(daemon.out.find("--bind <BIND>"), std::string::npos) << daemon.out;
  EXPECT_NE(daemon.out.find("[default: 127.0.0.1:7171]"), std::string::npos);
  // The flag still parses, as the install-side test shows, but its page leaves it out.
  EXPECT_EQ(daemon.out.find("--secure"), std::string::npos);
  // The version option is the root's; `ci --version` is one of the usage errors.
  EXPECT_EQ(daemon.out.find("--version"), std::string::npos);

  ParseEnd host = ended({"host", "--help"});
  EXPECT_NE(host.out.find("\n  join "), std::string::npos);
  EXPECT_EQ(host.out.find("\n  shell "), std::string::npos);
  EXPECT_EQ(host.out.find("\n  reap "), std::string::npos);

  ParseEnd ci = ended({"help", "ci"});
  EXPECT_EQ(ci.status, 0);
  EXPECT_NE(ci.out.find("Usage: halvorix ci [OPTIONS] [CHECK] [FILTER]... [-- <COMMAND>...]"),
            std::string::npos)
      << ci.out;
  EXPECT_NE(ci.out.find("--config-branch <CONFIG_BRANCH>"), std::string::npos);

  // `--ca` and its value are skipped when the topic is looked up, so the page equals that of plain
  // `help ci`.
  EXPECT_EQ(ended({"help", "--ca", "x.pem", "ci"}).out, ci.out);
  // Within a group, `help` looks the topic up among that group's own subcommands.
  ParseEnd build = ended({"site", "help", "build"});
  EXPECT_NE(build.out.find("Write the site's files into a directory"), std::string::npos);
  ParseEnd release = ended({"release", "--help"});
  EXPECT_NE(release.out.find("\n  keygen "), std::string::npos) << release.out;
  ParseEnd stage = ended({"stage", "--help"});
  EXPECT_NE(stage.out.find("<BINARY>"), std::string::npos) << stage.out;
  ParseEnd run = ended({"run", "--help"});
  EXPECT_NE(run.out.find("--secret <SECRETS>"), std::string::npos) << run.out;
  // An unknown topic counts as a usage error, not as a successful request for help.
  EXPECT_EQ(ended({"help", "nope"}).status, 2);
  ParseEnd version = ended({"-V"});
  EXPECT_EQ(version.out, version_line() + "\n");
}

TEST(CommandTree, WholeNumbers) {
  // value counts when ok is true; for rejected text the 0 is filler and is not compared.
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"+12", true, 12},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-1", false, 0},
      {"1 ", false, 0},
      {"0x1", false, 0},
  };
  // The limit is exact: 18446744073709551615 fits in 64 bits, while one more has to be rejected,
  // not wrapped to 0. Blanks, signs without digits and hex prefixes fail too, and each failure has
  // to explain itself in why.
  for (const auto& c : cases) {
    std::uint64_t out = 0;
    std::string why;
    EXPECT_EQ(parse_whole_number(c.text, out, why), c.ok) << "`" << c.text << "`";
    if (c.ok) {
      EXPECT_EQ(out, c.value);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

}  // namespace halvorix::cli::command_tree_test
