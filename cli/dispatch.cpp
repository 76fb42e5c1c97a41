/*
 * Maps a parsed command line to the function that carries it out. A table keyed by command path is
 * first filled with placeholders that answer with an error, then real handlers replace them, some
 * defined here and the rest put in by the `add_*_arms` calls. Dispatching looks the path up once
 * and returns whatever the handler returns. Handlers take the whole parsed line and pull their own
 * command out of its variant, so each must sit under a path whose command it expects.
 */
#include "cli/dispatch.hpp"

#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>


#include "cli/answer_text.hpp"
#include "cli/arms.hpp"
#include "cli/home.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/backup/backup.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/facts/facts_catch_up.hpp"
#include "daemon/release/release_keys.hpp"

namespace halvorix::cli {

Error not_available(std::string_view path) {
  return Error::make("`halvorix {}` is not available in this build", path);
}

namespace detail_dispatch {

// The handler of a command this build has none for.
struct Unavailable {
  // Kept by value, so the error names the command that was asked for although every placeholder
  // shares this one type.
  std::string path;
  Outcome operator()(const Cli&) const { return fail(not_available(path)); }
};

}  // namespace detail_dispatch

// `ci --from <branch>`, judged in this process; the agent arms' `ci` runs it
// when `--no-pr` is not given.
Outcome ci_arm(const Cli& cli) {
  const auto& ci = std::get<cmd::Ci>(cli.command);
  // Without `--from` there is no branch to judge, so the arm stops before `ci_from_arm`.
  if (!ci.from) return fail("give --from <branch> (or --no-pr to run the checks only)");
  return ci_from_arm(ci);
}

// The tenant's kept records and the operator's files, as facts.
Outcome facts_import_arm(const Cli& cli) {
  const auto& c = std::get<cmd::FactsImport>(cli.command);
  HX_ASSIGN(std::filesystem::path home_path, daemon_home());
  // Comes before the store is opened, so that files made from there on fall under it.
  keep_new_files_private();
  // A malformed tenant id ends the command here, before the home is opened.
  HX_ASSIGN(seam::TenantId tenant, seam::parse_tenant_id(c.tenant));
  HX_ASSIGN(daemon::Home home, daemon::open_home_store(home_path));
  // An absent word stays absent rather than becoming an empty one; `Mon` becomes `mon`. The cast
  // to unsigned char is needed because `std::tolower` is undefined for negative values, which a
  // plain char may hold.
  auto lower = [](const std::optional<std::string>& word) -> std::optional<std::string> {
    if (!word) return std::nullopt;
    std::string out = *word;
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  daemon::facts::FactsImportOptions options;
  options.snapshot_at = c.moves_at;
  options.column = c.column;
  options.home = home.path;
  options.sampler = c.metrics_tsv;
  options.holds = c.holds;
  options.sweep = c.sweep;
  options.holds_day = c.holds_day;
  options.holds_only = lower(c.holds_only);
  options.holds_skip = lower(c.holds_skip);
  HX_ASSIGN(nlohmann::json answer,
            daemon::facts::facts_import_command(seam::TenantStore{tenant, home.store}, options));
  // The report as JSON, two spaces a level, members in key order.
  fmt::print("{}\n", answer.dump(2));
  std::fflush(stdout);
  return true;
}

// `restore`: a backup put back on this home, in this process.
Outcome restore_arm(const Cli& cli) {
  const auto& r = std::get<cmd::Restore>(cli.command);
  HX_ASSIGN(std::filesystem::path home_path, daemon_home());
  keep_new_files_private();
  // The lines come back together, so nothing is printed when the restore fails.
  HX_ASSIGN(auto lines, daemon::restore_backup(home_path, r.from, r.key, r.tenant, r.at));
  for (const auto& line : lines) fmt::print("{}\n", line);
  return true;
}

// The release signer's key pair, signatures and their check.
Outcome release_arm(const Cli& cli) {
  const auto& release = std::get<cmd::Release>(cli.command);
  if (const auto* k = std::get_if<cmd::ReleaseKeygen>(&release.sub)) {
    HX_ASSIGN(std::string pub, daemon::release_keygen(k->secret));
    fmt::print("{}\n", pub);
    return true;
  }
  if (const auto* s = std::get_if<cmd::ReleaseSign>(&release.sub)) {
    HX_ASSIGN(std::filesystem::path written, daemon::release_sign(s->key, s->binary));
    fmt::print("{}\n", written.string());
    return true;
  }
  // Keygen and sign have returned by now. `std::get` throws on any other alternative, so a new
  // release subcommand needs its own branch above.
  const auto& v = std::get<cmd::ReleaseVerify>(release.sub);
  auto verified = daemon::verify_release_signature(daemon::release_key_lines(), v.binary);
  if (!verified) {
    fmt::print(stderr, "{} does not verify: {}\n", v.binary.string(), verified.error().to_string());
    // The reason is already on standard error, so this returns a plain false instead of an error
    // carrying the message again.
    return false;
  }
  fmt::print("{} verifies\n", v.binary.string());
  return true;
}

// What this release keeps of an engine's results: one word.
Outcome keeps_arm(const Cli& cli) {
  fmt::print("{}\n", core::engine_keeps(std::get<cmd::Keeps>(cli.command).engine));
  return true;
}

HandlerTable default_handlers() {
  HandlerTable table;
  static constexpr const char* kPaths[] = {
      "ci", "daemon", "supervise", "site build", "site deploy", "site smoke", "service install",
      "service uninstall", "service status", "install", "setup", "update", "update status",
      "update check", "update now", "update mode", "stage", "keeps", "host join", "host run",
      "host leave", "host shell", "host reap", "tenant", "token", "secret", "release keygen",
      "release sign", "release verify", "forge-token", "run", "runs", "logs", "cancel", "call",
      "facts-import", "watch", "init", "restore", "mcp", "mcp setup", "backend list",
      "backend add", "backend edit", "backend remove", "backend test", "cloud connect",
      "cloud disconnect", "cloud link", "cloud access setup", "cloud access check-on",
      "cloud access check-off", "import", "done", "poke"};
  // Placeholders go in first because `emplace` leaves an existing key alone: run after the
  // assignments below, it would fill only the gaps.
  for (const char* path : kPaths) table.emplace(path, detail_dispatch::Unavailable{path});
  table["facts-import"] = facts_import_arm;
  table["daemon"] = daemon_arm;
  table["keeps"] = keeps_arm;
  table["restore"] = restore_arm;
  // One handler serves all three release paths; it tells them apart by the subcommand held in the
  // parsed command, not by the path.
  table["release keygen"] = release_arm;
  table["release sign"] = release_arm;
  table["release verify"] = release_arm;
  add_host_arms(table);
  add_runs_arms(table);
  add_login_arms(table);
  add_agent_arms(table);
  add_backend_arms(table);
  add_service_arms(table);
  add_import_arms(table);
  add_site_arms(table);
  return table;
}

std::vector<std::string> unhandled_paths(const HandlerTable& table) {
  std::vector<std::string> out;
  // `target` gives a non-null pointer only when the stored callable is exactly this type. A
  // placeholder wrapped in a lambda would therefore pass as handled.
  for (const auto& [path, handler] : table)
    if (handler.target<detail_dispatch::Unavailable>()) out.push_back(path);
  return out;
}

Outcome dispatch(const Cli& cli, const HandlerTable& table) {
  std::string path = command_path(cli);
  auto it = table.find(path);
  // A path missing from the table gets the same error as one still holding its placeholder.
  if (it == table.end()) return fail(not_available(path));
  return it->second(cli);
}

}  // namespace halvorix::cli
