/*
 * Carries what was typed from the parser to the code that runs it, as data with no behaviour. A
 * command with subcommands holds a variant of their records, and `Cli` holds one variant over the
 * top-level commands, so a reader visits once per level: twice for `site build`, three times for
 * `cloud access setup`. Optional fields stay empty when the argument was not given. The order of
 * the alternatives matters, because command_path turns the index of a subcommand variant into its
 * name through tables in the same order.
 */
#pragma once
// The parsed command line: the global `--ca` and exactly one command. Each
// command is a plain record with one field per argument, named by the
// argument's id; defaults are filled in by the parser, so a field with a
// default is never absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvorix::cli {

// The product's public web domain and the addresses derived from it.
inline constexpr const char* kPublicDomain = "halvorix.dev";
// Both addresses spell the domain out, so a change of kPublicDomain has to be made here as well.
inline constexpr const char* kRelaySite = "https://halvorix.dev";
inline constexpr const char* kSiteHome = "https://halvorix.dev/";
// GitHub's web root: the default clone prefix of an agent host.
inline constexpr const char* kGithubWebRoot = "https://github.com/";

namespace cmd {

using Path = std::filesystem::path;
using Text = std::string;
using OptText = std::optional<std::string>;
using OptPath = std::optional<std::filesystem::path>;
using Texts = std::vector<std::string>;

struct Ci {
  OptText from;
  Text backend = "auto";
  bool no_pr = false;
  // Only accepted with `no_pr`; `filter` in turn needs a check.
  OptText check;
  Texts filter;
  // The words after `--`, run in place of a check. The parser refuses them without `no_pr`.
  Texts command;
  Path dir = ".";
  OptText repo;
  Text config_branch = "ci-config";
};

struct Daemon {
  Text bind = "127.0.0.1:7171";
  OptText domain;
  bool secure = false;
};

struct Supervise {
  Text bind = "127.0.0.1:7171";
  OptText domain;
  bool secure = false;
};

struct SiteBuild {
  Path out = "site-out";
};
struct SiteDeploy {
  Text project = "halvorix";
  OptPath keep;
};
struct SiteSmoke {
  Text home = kSiteHome;
};
using SiteCommand = std::variant<SiteBuild, SiteDeploy, SiteSmoke>;
struct Site {
  SiteCommand sub;
};

struct ServiceInstall {
  Text bind = "127.0.0.1:7171";
  OptText domain;
  bool secure = false;
  bool no_start = false;
};
struct ServiceUninstall {};
struct ServiceStatus {};
using ServiceCommand = std::variant<ServiceInstall, ServiceUninstall, ServiceStatus>;
struct Service {
  ServiceCommand sub;
};

struct Install {
  // Every IPv4 interface by default, where Daemon, Supervise and ServiceInstall default to
  // loopback.
  Text bind = "0.0.0.0:7171";
  OptText domain;
  bool no_start = false;
  bool require_signature = false;
  OptText release_key;
  bool setup_on_lan = false;
};

struct Setup {
  bool here = false;
};

struct UpdateStatus {};
struct UpdateCheck {};
struct UpdateNow {};
struct UpdateMode {
  Text mode;
};
using UpdateCommand = std::variant<UpdateStatus, UpdateCheck, UpdateNow, UpdateMode>;
// Absent subcommand: the handler treats it as `status`.
struct Update {
  std::optional<UpdateCommand> sub;
};

struct Stage {
  Path binary;
};

struct Keeps {
  Text engine;
};

struct HostJoin {
  OptText url;
  OptPath token_file;
  Texts labels;
  OptText machine_name;
  OptPath state;
  bool no_setup = false;
  Text runtime = "claude";
  Text repos;
  OptPath workdir;
  Text clone_base = kGithubWebRoot;
  OptText name;
  OptText email;
  // Read as text first: a number that does not fit in 64 bits is refused by the parser and never
  // wraps.
  std::uint64_t timeout_minutes = 60;
};
struct HostRun {
  OptPath state;
  bool root_helper = false;
};
struct HostLeave {
  OptPath state;
  bool wait = false;
};
struct HostShell {
  Text tenant;
};
struct HostReap {
  Text tenant;
};
using HostCommand = std::variant<HostJoin, HostRun, HostLeave, HostShell, HostReap>;
struct Host {
  HostCommand sub;
};

struct Tenant {
  Text name;
};

struct Token {
  OptText tenant;
  Text who;
  OptText scope;
};

struct Secret {
  Text tenant;
  Text name;
  OptText repos;
  OptText checks;
};

struct ReleaseKeygen {
  Path secret;
};
struct ReleaseSign {
  Path key;
  Path binary;
};
struct ReleaseVerify {
  Path binary;
};
using ReleaseCommand = std::variant<ReleaseKeygen, ReleaseSign, ReleaseVerify>;
struct Release {
  ReleaseCommand sub;
};

struct ForgeToken {
  Text tenant;
};

struct Run {
  OptText task;
  OptText tenant;
  // `operator` is a C++ keyword, and so is `requires` since C++20; hence the underscore at the end
  // of both names.
  bool operator_ = false;  // `--operator`
  OptText requires_;       // `--requires`
  OptText os;
  OptText arch;
  OptText priority;
  Texts secrets;
  Texts env;
  OptText forge_budget;
  OptText volume;
  OptText timeout;
  bool continuous = false;
  OptText name;
  OptText schedule;
  bool detach = false;
  // Taken as typed from behind `--`, without option parsing; empty when the line had no `--`.
  Texts argv;
};

struct Runs {
  OptText tenant;
  bool operator_ = false;
  OptText task;
  std::uint64_t limit = 20;
  // Set by `runs --json` in place of Cli::json, which then stays false; Watch has the same field.
  bool json = false;
};

struct Logs {
  Text run;
  OptText tenant;
  bool operator_ = false;
  bool follow = false;
};

struct Cancel {
  Text what;
  OptText tenant;
  bool operator_ = false;
};

struct Call {
  OptText tenant;
  bool help = false;
  OptText op;
  // The op's own words in the order given, flags such as `--change 53` included; the parser does
  // not interpret them.
  Texts rest;
};

struct FactsImport {
  Text tenant;
  OptPath metrics_tsv;
  std::uint64_t column = 0;
  OptPath holds;
  OptText holds_day;
  OptText holds_only;
  OptText holds_skip;
  OptPath sweep;
  // Empty when not given, which is not the same as 0, a number the parser accepts.
  std::optional<std::uint64_t> moves_at;
};

struct Watch {
  OptText tenant;
  bool json = false;
};

struct Init {
  OptText url;
  // The parser refuses this together with any other field of the record.
  bool list = false;
  OptText fingerprint;
  bool replace_ca = false;
  OptText backup;
};

struct Restore {
  Text from;
  OptPath key;
  OptText tenant;
  OptText at;
};

struct McpSetup {};
using McpCommand = std::variant<McpSetup>;
struct Mcp {
  OptText tenant;
  bool all = false;
  // Empty for plain `mcp`, set for `mcp setup`; `tenant` and `all` are filled in either case.
  std::optional<McpCommand> sub;
};

struct BackendList {};
struct BackendAdd {
  Text kind;
  Text name;
  // Words of the form `field=value`, unsplit: nothing in the parser looks for the `=`.
  Texts fields;
};
struct BackendEdit {
  Text name;
  bool key = false;
  Texts fields;
};
struct BackendRemove {
  Text name;
};
struct BackendTest {
  Text name;
};
using BackendCommand =
    std::variant<BackendList, BackendAdd, BackendEdit, BackendRemove, BackendTest>;
struct Backend {
  BackendCommand sub;
};

struct CloudAccessSetup {
  Text team;
  Texts allow;
};
struct CloudAccessCheckOn {};
struct CloudAccessCheckOff {};
using CloudAccessCommand =
    std::variant<CloudAccessSetup, CloudAccessCheckOn, CloudAccessCheckOff>;
struct CloudConnect {
  Text tenant;
  Text url = kRelaySite;
};
struct CloudDisconnect {
  Text tenant;
};
struct CloudLink {
  Text tenant;
  // After a successful parse exactly one of `hash` and `remove` is given.
  OptText hash;
  bool remove = false;
};
struct CloudAccess {
  CloudAccessCommand sub;
};
using CloudCommand = std::variant<CloudConnect, CloudDisconnect, CloudLink, CloudAccess>;
struct Cloud {
  CloudCommand sub;
};

struct Import {
  Text from;
  std::vector<Path> files;
  Text to = "main";
  OptPath out;
};

struct Done {
  Path dir = ".";
  OptText tenant;
  OptText fixes;
  OptText title;
  OptText body;
};

struct Poke {
  Path dir = ".";
  bool any = false;
  bool quiet = false;
};

}  // namespace cmd

// One alternative per top-level command, in the order of the help listing.
using Command = std::variant<cmd::Ci, cmd::Daemon, cmd::Supervise, cmd::Site, cmd::Service,
                             cmd::Install, cmd::Setup, cmd::Update, cmd::Stage, cmd::Keeps,
                             cmd::Host, cmd::Tenant, cmd::Token, cmd::Secret, cmd::Release,
                             cmd::ForgeToken, cmd::Run, cmd::Runs, cmd::Logs, cmd::Cancel,
                             cmd::Call, cmd::FactsImport, cmd::Watch, cmd::Init, cmd::Restore,
                             cmd::Mcp, cmd::Backend, cmd::Cloud, cmd::Import, cmd::Done,
                             cmd::Poke>;

struct Cli {
  std::optional<std::string> ca;
  bool json = false;  // the global `--json`
  // A default-made Cli holds cmd::Ci, the first alternative, so the type alone does not show that
  // a line was parsed.
  Command command;
};

// The words that name the parsed command, joined by single blanks: "ci",
// "site build", "cloud access setup"; "update" and "mcp" alone when given
// without a subcommand.
std::string command_path(const Cli& cli);

}  // namespace halvorix::cli
