// `halvorix daemon`: opens the home and serves it until the process is
// stopped.

#include "cli/dispatch.hpp"

#include "base/build_version.hpp"

#include <cstdio>
#include <cstdlib>

#include "cli/home.hpp"
#include "cli/outcome.hpp"
#include "daemon/boot/boot.hpp"
#include "daemon/boot/health_listener.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/web/page_seam.hpp"
#include "ui/web_pages.hpp"


namespace halvorix::cli {

Outcome daemon_arm(const Cli& cli) {
  keep_new_files_private();
  const auto& args = std::get<cmd::Daemon>(cli.command);
  // An older service unit may still pass `--secure`: it starts as without it.
  if (args.secure) {
    std::fputs("halvorix: --secure is no longer needed (the UI is always https) and is ignored\n", stderr);
    std::fflush(stderr);
  }
  // Refused before anything is made: the first-run rule keeps only the port
  // of the address, so a wrong host or port would otherwise go unseen.
  if (auto bind = daemon::parse_listen_address(args.bind); !bind)
    return fail(std::move(bind.error()).context("--bind"));
  HX_ASSIGN(std::filesystem::path home_path, home_dir());
  HX_ASSIGN(daemon::Home home, daemon::open_home_store(home_path));
  daemon::DaemonOptions options;
  options.bind = args.bind;
  options.domain = args.domain;
  options.version = std::string(base::build_version());
  daemon::install_web_pages(ui::web_pages());
  // The daemon runs until it is stopped. A start that fails once the
  // tenants' threads run (a full disk refusing the run file) ends the
  // process here, with its error and exit code, and skips the destructors of
  // what those threads still use.
  if (auto served = daemon::serve_daemon(home, options); !served) {
    std::fflush(stdout);
    std::_Exit(report_failure(served.error(), stderr));
  }
  return true;
}

}  // namespace halvorix::cli
