/*
 * Leads a person at a terminal through the claim of the install and then its setup steps.
 * run_console_setup_with claims the install if nobody has, then asks the status view again and
 * again for the next step and runs that step's dialogue. A dialogue only gathers answers; the
 * apply and add functions carry them out. Progress is read from the home and not held here, so a
 * dialogue that returns ok must have left its step recorded as done or skipped, or the same step
 * comes round again. Failed choices are shown and the wizard goes on, while the end of the input
 * ends it.
 */
#include "daemon/boot/console_setup.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/boot/setup_choices.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/boot/terminal_prompts.hpp"
#include "daemon/boot/ui_address_choices.hpp"
#include "daemon/service/moves/small_moves.hpp"
#include "daemon/supervise/daemon_health.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_setup.hpp"

namespace halvorix::daemon {

namespace detail_console_setup {

using json = nlohmann::json;

bool input_ended(const Error& e) { return is_input_ended(e); }

void say(const Console& c, std::string_view line) { (void)daemon::say(*c.out, line); }

Result<std::string> read_answer_line(const Console& c) {
  // The question may still sit in the stream's buffer; it has to show before the read blocks.
  c.out->flush();
  return read_answer(*c.in);
}

void print_step_outcome(const Console& c, const StepOutcome& outcome) {
  (void)show_block(*c.out, outcome.lines, outcome.token);
}

// What a failed choice shows; "the input ended" ends the wizard instead.
Status show_failure(const Console& c, const Error& e) {
  // The error goes back to the caller, whose HX_TRY passes it up. Without this the retry loops
  // would go on asking an input that has closed.
  if (input_ended(e)) return fail(e);
  say(c, fmt::format("  not done: {}", e.to_string()));
  return ok();
}

// Records the step as skipped, so that the wizard's loop can move on to the one after it.
Status skip(const Home& home, std::string_view step) { return mark_setup_step(home.path, step, "skipped", ""); }

bool is_ip_address(std::string_view host) {
  // inet_pton needs a string that ends in a zero byte, which a string_view does not promise.
  const std::string h(host);
  // Sixteen bytes hold an IPv6 address, the larger of the two kinds; the bytes themselves are not
  // used.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The separator goes in before each item once there is output, so a and b joined by ", " give "a,
// b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view by) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += by;
    out += s;
  }
  return out;
}

// The terminal's settings kept while echo is off, so that an interrupt
// (Ctrl-C at the token's question) leaves the terminal as it was.
struct termios saved_terminal {};
// Tells the signal handler that saved_terminal holds real settings. It is set only after tcgetattr
// succeeds, so the handler cannot put back settings that were never read. The type is one that a
// handler may read while the main flow writes it.
volatile sig_atomic_t terminal_saved = 0;

// Puts the terminal back, then raises the same signal with its default action, so that the process
// still ends by that signal and its parent sees so. Only calls that are allowed inside a signal
// handler may be added here.
extern "C" void restore_terminal_and_die(int sig) {
  if (terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Asks for one line with the terminal's echo off (only on a terminal). Echo
// goes off before the question shows, so that nothing typed after it comes
// back to the screen.
Result<std::string> ask_secret_line(const Console& c, std::string_view question) {
  // These keep the actions that were in force before the question, to be put back after it.
  struct sigaction before_int {}, before_term {}, before_hup {}, restore {};
  if (c.is_terminal) {
    if (::tcgetattr(STDIN_FILENO, &saved_terminal) == 0) terminal_saved = 1;
    restore.sa_handler = restore_terminal_and_die;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, &before_int);
    ::sigaction(SIGTERM, &restore, &before_term);
    ::sigaction(SIGHUP, &restore, &before_hup);
  }
  // The handlers are in place before the echo goes off; in the other order, an interrupt between
  // the two would leave the shell without echo.
  set_terminal_echo(c.is_terminal, false);
  *c.out << question << ": " << std::flush;
  // The result is kept and not returned at once on failure, since the echo and the signal actions
  // must be restored either way.
  auto line = read_answer_line(c);
  set_terminal_echo(c.is_terminal, true);
  if (c.is_terminal) {
    ::sigaction(SIGINT, &before_int, nullptr);
    ::sigaction(SIGTERM, &before_term, nullptr);
    ::sigaction(SIGHUP, &before_hup, nullptr);
    // The flag is cleared last, once the former actions are back and restore_terminal_and_die can
    // no longer be called for these signals.
    terminal_saved = 0;
    // The person's Enter was not echoed, so the line is ended here.
    say(c, "");
  }
  return line;
}

// A sole tenant is taken without a question. With several, the question repeats until the answer
// is exactly one of them; there is no limit on tries, and a failed read leaves through HX_ASSIGN.
Result<std::string> ask_which_tenant(const Home& home, const SetupContext& ctx, const Console& c) {
  HX_ASSIGN(std::vector<std::string> tenants, ctx.tenants());
  (void)home;
  if (tenants.empty()) return fail("no tenant yet");
  if (tenants.size() == 1) return tenants.front();
  for (;;) {
    HX_ASSIGN(std::string answer, ask_line(c, fmt::format("Which tenant ({})", joined(tenants, ", ")), tenants.front()));
    if (std::find(tenants.begin(), tenants.end(), answer) != tenants.end()) return answer;
  }
}

// Where the UI is bound now: the set-up UI's address, else the running
// daemon's (the port it serves, and whether it listens on every interface);
// none when neither is known.
std::optional<std::string> current_ui_bind(const Home& home) {
  if (const std::optional<Ui> ui = read_ui_setup(home.path))
    return fmt::format("{}:{}", ui->reach == Reach::lan ? "0.0.0.0" : "127.0.0.1", ui->port);
  if (auto text = base::read_file_if_exists(run_file_path(home.path)); text && *text)
    if (auto run = parse_run_file(**text)) {
      std::string_view at = run->url;
      if (at.starts_with("http://")) at.remove_prefix(7);
      const std::optional<std::string> token = run->host.empty() ? std::nullopt : std::optional(run->host);
      // A daemon that does not answer, or whose answer has no `reach` text under `ui`, leaves the
      // bind unknown. The host token goes along only when the run file has one.
      if (auto body = get_healthz(run->url, token); body && body->is_object() && body->contains("ui")) {
        const json& ui = (*body)["ui"];
        if (ui.is_object() && ui.contains("reach") && ui["reach"].is_string())
          return fmt::format("{}:{}", ui["reach"] == "lan" ? "0.0.0.0" : "127.0.0.1", port_of_address(at));
      }
    }
  return std::nullopt;
}

// ---- the steps ------------------------------------------------------------------

Status address_step(const Home& home, const SetupContext& ctx, const Console& c) {
  const json choices = ui_address_choices(std::nullopt);
  say(c, "Addresses on this machine:");
  std::vector<std::string> ips;
  if (choices.contains("addresses") && choices["addresses"].is_array()) {
    size_t n = 0;
    for (const json& a : choices["addresses"]) {
      // A missing key or one that is not text reads as an empty string. The contains test is
      // needed because looking up a missing key in a const json value is undefined.
      auto text = [&](std::string_view key) {
        return a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
      };
      const std::string note =
          a.contains("unlikely") && a["unlikely"].is_string()
              ? fmt::format("  <- {}: probably not the address your other machines use", a["unlikely"].get<std::string>())
              : std::string();
      say(c, fmt::format("  {}) {} ({}){}", ++n, text("ip"), text("iface"), note));
      // The addresses are kept in the order they are printed, so that the number shown as n is
      // ips[n - 1] below.
      ips.push_back(text("ip"));
    }
  }
  const std::string recommended =
      choices.contains("recommended") && choices["recommended"].is_string() ? choices["recommended"].get<std::string>() : "";
  // Every default keeps the UI where it is bound now: a wider bind is typed,
  // and confirmed with what it exposes.
  // With neither a UI set up nor a daemon to ask, the install's own default.
  const std::optional<Ui> ui = read_ui_setup(home.path);
  const std::optional<std::string> bound = current_ui_bind(home);
  const std::string current = bound.value_or("0.0.0.0:7171");
  const bool open_now = current.starts_with("0.0.0.0:");
  const std::string default_port = bound ? std::to_string(port_of_address(current)) : "443";
  // The recorded reach comes first because the bind alone cannot tell link from localhost.
  const std::string default_reach = ui ? std::string(base::to_word(ui->reach)) : open_now ? "lan" : "localhost";
  const std::string default_host = open_now ? recommended : "127.0.0.1";
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The questions run in a lambda called on the spot, so that an early return from HX_ASSIGN or
    // fail ends this attempt and not the whole step. The other steps with retries do the same.
    auto tried = [&]() -> Result<StepOutcome> {
      HX_ASSIGN(std::string answer,
                ask_line(c, "Which address do your other machines use to reach this one? A number above, an address, or a name",
                         default_host));
      if (answer.empty()) return fail("name the address (a VM's NAT address is often not it)");
      std::string host = answer;
      if (auto n = base::decimal_whole(answer); n && *n >= 1 && *n <= ips.size()) host = ips[*n - 1];
      HX_ASSIGN(std::string port, ask_line(c, "Port", default_port));
      HX_ASSIGN(std::string reach, ask_line(c, "Reachable from (lan, localhost, link)", default_reach));
      // The question comes only when the bind would become wider than it is now. Enter means no,
      // and a no counts as a failed attempt, so the address, port and reach are all asked again.
      if (reach == "lan" && !open_now) {
        const std::string wider = fmt::format("0.0.0.0:{}", port);
        HX_ASSIGN(bool open,
                  ask_yes_no(c,
                             fmt::format("lan listens on every interface of this machine ({}) instead of {}: every "
                                         "machine that reaches one of its addresses{} reaches the UI. Open it?",
                                         wider, current, ips.empty() ? "" : " (" + joined(ips, ", ") + ")"),
                             false));
        if (!open) return fail("the UI stays on {}: answer localhost (or link) to keep it on this machine", current);
      }
      // The kind of certificate follows from the host: an IPv4 or IPv6 literal gets `ip`, anything
      // else `hostname`.
      const json address{{"host", host}, {"cert", is_ip_address(host) ? "ip" : "hostname"}, {"port", port}, {"reach", reach}};
      return apply_address_choice(ctx, address, current);
    }();
    if (tried) {
      print_step_outcome(c, *tried);
      return ok();
    }
    HX_TRY(show_failure(c, tried.error()));
  }
  return fail("the address was not set");
}

Status tenants_step(const Home& home, const SetupContext& ctx, const Console& c) {
  for (;;) {
    bool made = false;
    // Each tenant gets three tries of its own, as the outer loop starts the count again for
    // another one.
    for (int attempt = 0; attempt < 3 && !made; ++attempt) {
      auto tried = [&]() -> Result<StepOutcome> {
        HX_ASSIGN(std::string name, ask_line(c, "Tenant name (a DNS label, like acme)", ""));
        return apply_tenant_choice(ctx, name);
      }();
      if (tried) {
        print_step_outcome(c, *tried);
        made = true;
      } else {
        HX_TRY(show_failure(c, tried.error()));
      }
    }
    // Three failures end the step only when the install has no tenant at all. If one exists, from
    // this run or before, the person may still go on.
    if (!made) {
      HX_ASSIGN(std::vector<std::string> tenants, ctx.tenants());
      if (tenants.empty()) return fail("a tenant is required");
    }
    (void)home;
    HX_ASSIGN(bool another, ask_yes_no(c, "Another tenant?", false));
    if (!another) return ok();
  }
}

Status backends_step(const Home& home, const SetupContext& ctx, const Console& c) {
  say(c, "These are the install's compute: every tenant sees them as Halvorix compute (a size and a price, never the "
         "supplier or its key).");
  HX_ASSIGN(bool here, ask_yes_no(c, "Run checks on this machine?", true));
  if (here) {
    // Three failures here do not end the step; the dialogue goes on to the providers.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto tried = [&]() -> Result<StepOutcome> {
        HX_ASSIGN(std::string name, ask_line(c, "Name", "local"));
        HX_ASSIGN(std::string user, ask_line(c, "User to run checks as (an unprivileged user of its own, with its sudo rule)", ""));
        HX_ASSIGN(std::string dir, ask_line(c, "Work directory (Enter: work, in that user's home)", ""));
        return add_this_machine(ctx, name, user, dir);
      }();
      if (tried) {
        print_step_outcome(c, *tried);
        break;
      }
      HX_TRY(show_failure(c, tried.error()));
    }
  }
  std::vector<std::string> kinds;
  for (const SetupProvider& p : setup_providers()) kinds.emplace_back(p.kind);
  for (;;) {
    HX_ASSIGN(std::string kind, ask_line(c, fmt::format("Add a provider ({}; Enter for none)", joined(kinds, ", ")), ""));
    if (kind.empty()) break;
    // The kind must match a provider's exactly. An unknown one is reported and the question asked
    // again, without using up an attempt.
    const SetupProvider* provider = nullptr;
    for (const SetupProvider& p : setup_providers())
      if (p.kind == kind) provider = &p;
    if (!provider) {
      say(c, fmt::format("  no provider `{}`", kind));
      continue;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto tried = [&]() -> Result<StepOutcome> {
        HX_ASSIGN(std::string name, ask_line(c, "Name", provider->kind));
        // What the provider's row does not call for is not asked, and is passed on as an empty
        // string.
        std::string size, host, key;
        if (!provider->sizes.empty()) {
          HX_ASSIGN(size, ask_line(c, fmt::format("Size class ({})", provider->sizes), ""));
        }
        if (provider->needs_host) {
          HX_ASSIGN(host, ask_line(c, "Host (as ssh names it)", ""));
        }
        HX_ASSIGN(std::string capacity, ask_line(c, "Checks at once", std::to_string(provider->capacity)));
        if (provider->needs_key) {
          // Only the path is typed, so the key itself does not appear on the screen. The file's
          // bytes go on as read, a newline at the end included.
          HX_ASSIGN(std::string path, ask_line(c, "File holding its key", ""));
          std::ifstream in(path, std::ios::binary);
          if (!in) return fail(Error(std::strerror(errno)).context(fmt::format("reading {}", path)));
          std::ostringstream text;
          text << in.rdbuf();
          key = text.str();
        }
        return add_provider_backend(ctx, provider->kind, name, size, host, capacity, key);
      }();
      if (tried) {
        print_step_outcome(c, *tried);
        break;
      }
      HX_TRY(show_failure(c, tried.error()));
    }
  }
  // Looks at the backends recorded in the home and not at what was added just now, so one from an
  // earlier run is enough to keep the step from being marked skipped.
  if (read_host_backends(home.path).empty()) {
    say(c, "No compute yet: nothing runs until one is added (`halvorix call set_host_backends`, or this setup).");
    HX_TRY(skip(home, "backends"));
  }
  return ok();
}

Status forge_step(const Home& home, const SetupContext& ctx, const Console& c) {
  HX_ASSIGN(std::vector<std::string> tenants, ctx.tenants());
  bool stored = false;
  for (const std::string& tenant : tenants) {
    HX_ASSIGN(std::string token,
              ask_secret_line(c, fmt::format("Forge token for {} (a token that can read repos, write statuses and "
                                             "merge; Enter to skip)",
                                             tenant)));
    // An empty or blank answer passes over this tenant alone; the others are still asked.
    if (base::trim_unicode_space(token).empty()) continue;
    auto done = apply_forge_choice(ctx, tenant, token);
    if (done) {
      print_step_outcome(c, *done);
      stored = true;
    } else {
      HX_TRY(show_failure(c, done.error()));
    }
  }
  // One stored token is enough for the step not to be marked skipped. A token that was refused
  // does not count, and its tenant is not asked again in this pass.
  if (!stored) HX_TRY(skip(home, "forge"));
  return ok();
}

Status repos_step(const Home& home, const SetupContext& ctx, const Console& c) {
  HX_ASSIGN(std::string tenant, ask_which_tenant(home, ctx, c));
  // `added` decides at the end whether the step is marked skipped. `asked_forge` makes the forge
  // and its URL a question for the first repo only; the answers then serve the later repos of this
  // pass.
  bool added = false, asked_forge = false;
  std::string forge = "github", root;
  for (;;) {
    HX_ASSIGN(std::string repo, ask_line(c, fmt::format("Repo to add to {} (owner/name; Enter to finish)", tenant), ""));
    if (repo.empty()) {
      if (!added) HX_TRY(skip(home, "repos"));
      return ok();
    }
    if (!asked_forge) {
      asked_forge = true;
      HX_ASSIGN(forge, ask_line(c, "Its forge (github, gitea)", "github"));
      if (forge == "gitea") {
        HX_ASSIGN(root, ask_line(c, "The forge's URL", ""));
      }
    }
    // The URL is empty unless the forge is gitea, the only one for which it is asked.
    auto done = apply_repo_choice(ctx, tenant, repo, forge, root, "");
    if (done) {
      print_step_outcome(c, *done);
      added = true;
    } else {
      HX_TRY(show_failure(c, done.error()));
    }
  }
}

// A choice whose failure (but the input's end) skips its step.
Status apply_or_skip(const Home& home, const Console& c, std::string_view step, Result<StepOutcome> done) {
  if (done) {
    print_step_outcome(c, *done);
    return ok();
  }
  // When the input has ended this returns before the skip is written, so the step is not marked
  // skipped and can come up in a later run.
  HX_TRY(show_failure(c, done.error()));
  return skip(home, step);
}

Status webhooks_step(const Home& home, const SetupContext& ctx, const Console& c) {
  HX_ASSIGN(std::string tenant, ask_which_tenant(home, ctx, c));
  HX_ASSIGN(std::string url, ask_line(c, "Public https address for webhooks (Enter: polling alone)", ""));
  // No address is passed on as none and not as empty text, so that it reads as a choice of polling
  // alone.
  return apply_or_skip(home, c, "webhooks",
                       apply_webhooks_choice(ctx, tenant, url.empty() ? std::nullopt : std::optional<std::string>(url)));
}

Status updates_step(const Home& home, const SetupContext& ctx, const Console& c) {
  HX_ASSIGN(std::string tenant, ask_which_tenant(home, ctx, c));
  HX_ASSIGN(std::string source,
            ask_line(c,
                     fmt::format("Follow the signed releases at ({}, or owner/name of a repo registered with the tenant; "
                                 "Enter to skip)",
                                 kDefaultDownloadSite),
                     ""));
  // An empty source skips the step before the pin is asked, since a pin means nothing without
  // releases to follow.
  if (source.empty()) return skip(home, "updates");
  HX_ASSIGN(std::string pin, ask_line(c, "Pin to a version (Enter: every newer release)", ""));
  return apply_or_skip(home, c, "updates", apply_updates_choice(ctx, tenant, source, pin));
}

Status cloud_step(const Home& home, const SetupContext& ctx, const Console& c) {
  HX_ASSIGN(bool link, ask_yes_no(c,
                                  fmt::format("Link to {} to watch this install from the browser (optional, outbound only)?",
                                              kHostedDomain),
                                  false));
  // Saying no is recorded as a skip, so no tenant or relay is asked for. Only a yes reaches
  // apply_cloud_choice.
  if (!link) return skip(home, "cloud");
  HX_ASSIGN(std::string tenant, ask_which_tenant(home, ctx, c));
  HX_ASSIGN(std::string relay, ask_line(c, "Relay", fmt::format("https://{}", kHostedDomain)));
  return apply_or_skip(home, c, "cloud", apply_cloud_choice(ctx, tenant, relay));
}

Status agent_step(const Home& home, const SetupContext& ctx, const Console& c) {
  HX_ASSIGN(bool now, ask_yes_no(c, "Connect a coding agent now?", true));
  if (!now) return skip(home, "agent");
  HX_ASSIGN(std::string tenant, ask_which_tenant(home, ctx, c));
  HX_ASSIGN(std::string who, ask_line(c, "A name for the agent", "agent"));
  return apply_or_skip(home, c, "agent", apply_agent_choice(ctx, tenant, who));
}

using StepDialogue = Status (*)(const Home&, const SetupContext&, const Console&);
// Ties a step's name to the function that asks its questions. The name must equal the one the
// status view gives as `next`, or the wizard stops for want of a console.
struct DialogueRow {
  std::string_view step;
  StepDialogue run;
};
// The order of the rows does not set the order of the steps, which comes from the status view;
// rows are found by name. A new step needs a row here.
constexpr DialogueRow kDialogues[] = {
    {"address", address_step}, {"tenants", tenants_step}, {"backends", backends_step},
    {"forge", forge_step},     {"repos", repos_step},     {"webhooks", webhooks_step},
    {"updates", updates_step}, {"cloud", cloud_step},     {"agent", agent_step},
};

}  // namespace detail_console_setup

using namespace detail_console_setup;

Result<std::string> ask_line(const Console& console, std::string_view question, std::string_view fallback) {
  return ask(*console.out, *console.in, question, fallback);
}

Result<bool> ask_yes_no(const Console& console, std::string_view question, bool fallback) {
  return confirm(*console.out, *console.in, question, fallback);
}

Status run_console_setup(const Home& home, const Console& console) {
  return run_console_setup_with(home, setup_context(home), console);
}

Status run_console_setup_with(const Home& home, const SetupContext& ctx, const Console& c) {
  // The code is issued before the record is read, so that the record can hold the code which the
  // claim below uses.
  HX_TRY(issue_setup_code(home.path, home.store));
  const InstallRecord record = read_install_json(home.path);
  // An install already claimed goes straight to its steps and shows no token. Of the other states
  // only the unclaimed one carries a code to claim with.
  if (!std::holds_alternative<ClaimClaimed>(record.claim)) {
    const auto* unclaimed = std::get_if<ClaimUnclaimed>(&record.claim);
    if (!unclaimed) return fail("the install has no setup code");
    auto token = claim_install(home.path, home.store, unclaimed->code, "halvorix setup on the host", "console");
    if (!token) return fail(token.error().text());
    say(c, "This install is now yours. Your operator token, shown once (it signs you in to the web setup and is the "
           "host token for `halvorix call` from another machine):");
    say(c, fmt::format("  {}", *token));
    say(c, "");
  }
  for (;;) {
    // Read afresh in each round, because the dialogue that just ran has changed what is recorded.
    const json status = setup_status_view(home.path);
    // No `next` text means that no step is left, which is the wizard's one successful end.
    if (!status.contains("next") || !status["next"].is_string()) {
      say(c, "Setup is complete. Every step is recorded; change one in Settings or with its operation (`halvorix call "
             "<op>`).");
      if (const std::optional<Ui> ui = read_ui_setup(home.path)) say(c, fmt::format("The UI: {}", ui_url(*ui)));
      return ok();
    }
    const std::string next = status["next"].get<std::string>();
    const SetupStep* step = find_setup_step(next);
    if (!step) return fail("a step this build lacks");
    say(c, fmt::format("== {}: {}", step->title, step->about));
    const DialogueRow* dialogue = nullptr;
    for (const DialogueRow& row : kDialogues)
      if (row.step == next) dialogue = &row;
    if (!dialogue) return fail("no console for the {} step", next);
    // A dialogue that fails, as when the input ends, stops the wizard with that error instead of
    // going on to another step.
    HX_TRY(dialogue->run(home, ctx, c));
    say(c, "");
  }
}

}  // namespace halvorix::daemon
