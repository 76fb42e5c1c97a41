/*
 * Brings commits from the daemon's clone into a git repository in the work dir, by one of two
 * roads. `deliver_commits` drops repeats and picks by the machine's kind: `push_road` runs `git
 * push` against a receive-pack started through the tenant's command, while `host_road` asks the
 * host what it holds, bundles the rest and sends script and bundle together. Both create the
 * repository on first use. The clone must hold the commits beforehand, for `host_road` also under
 * their refs/halvorix/c/ names, because `bundle_commits` asks git for them by those refs.
 */
#include "exec/clone_delivery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "core/text_helpers.hpp"
#include "exec/host_link.hpp"
#include "exec/list_builders.hpp"
#include "exec/machine_script.hpp"
#include "exec/process_run.hpp"
#include "exec/run_as_prelude.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_clone_delivery {

namespace fs = std::filesystem;
// Turns hooks off for the git commands run in the work dir, so a hook file lying in that
// repository does not run during a delivery.
constexpr std::string_view kGit = "git -c core.hooksPath=/dev/null";

// Keeps the first of each id in the given order: {a, "", b, a} gives {a, b}. An empty id would
// make a refspec or ref name with nothing in it.
std::vector<std::string> unique(const std::vector<std::string>& commits) {
  std::vector<std::string> out;
  for (const std::string& c : commits)
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

std::string trimmed(std::string_view s) { return std::string(base::trim_unicode_space(s)); }

Result<std::optional<std::string>> push_road(const MachineBackend& m, const RunRequest& place, std::string_view clone,
                                             const std::vector<std::string>& commits) {
  HX_ASSIGN(std::string prelude, run_as_prelude(m.entry));
  const std::string dir = shell_quote(place.dir);
  std::string script = fmt::format("{}mkdir -p {} && cd {} || exit 97\n", prelude, dir, dir);
  script += fmt::format("[ -d .git ] || {} init -q .\n", kGit);
  // HEAD gets a ref of its own before the next line deletes the refs of earlier deliveries.
  // Receive-pack advertises that ref, so the push can leave out history the work dir already has.
  // Both steps may fail, as in a new repository with no HEAD.
  script += fmt::format("{} update-ref refs/halvorix/base HEAD >/dev/null 2>&1 || :\n", kGit);
  script += fmt::format(
      "{0} for-each-ref --format='delete %(refname)' refs/halvorix/c/ 2>/dev/null | {0} update-ref --stdin >/dev/null "
      "2>&1 || :\n",
      kGit);
  script += fmt::format("exec {} receive-pack .\n", kGit);
  HX_ASSIGN(std::vector<std::string> words, local_command_words(m));
  const std::string tenant_command = core::joined(quoted_words(words), " ");
  // The tenant's shell reads the script from its standard input, and the script's last line
  // replaces that shell with receive-pack, which goes on reading the same pipe: `cat` passes git's
  // push data along behind the script. `printf %s` keeps the percent signs in the script as they
  // are, and `env -i` lets nothing but PATH through from the daemon's environment. Git appends the
  // repository path to this command, and the closing `#` turns it into a shell comment.
  const std::string wrapper = fmt::format(
      "cd / || exit 97; {{ printf %s {}; exec cat; }} | exec env -i PATH=\"$PATH\" {} #", shell_quote(script),
      tenant_command);
  std::vector<std::string> args{"-C", std::string(clone), "push", "-q", "--force", "--receive-pack=" + wrapper,
                                place.dir};
  for (const std::string& c : commits) args.push_back(fmt::format("{0}:refs/halvorix/c/{0}", c));
  args.push_back("+refs/tags/*:refs/tags/*");
  ProcessRun run;
  run.command = bound::Command("git", args);
  run.limit = std::chrono::seconds(1800);
  run.cancel = seam::new_cancel();
  HX_ASSIGN(RunResult r, run_process(run));
  if (r.exited && r.code == 0) return std::optional<std::string>(place.dir);
  return fail("delivering the commits to {} on {}: {}", place.dir, m.name, trimmed(r.output));
}

Result<std::optional<std::string>> host_road(const MachineBackend& m, const RunRequest& place, std::string_view clone,
                                             const std::vector<std::string>& commits) {
  if (place.tenant.empty()) return fail("{}: a run with no tenant", m.name);
  const std::string dir = shell_quote(place.dir);
  // What the host holds already.
  HX_ASSIGN(RunResult held,
            run_script_on_machine(m,
                                  fmt::format("cd {} 2>/dev/null && {} for-each-ref --count=64 --sort=-committerdate "
                                              "--format='%(objectname)' refs/halvorix/c 2>/dev/null\nexit 0\n",
                                              dir, kGit),
                                  120, seam::new_cancel()));
  std::string have;
  for (std::string_view line : core::output_lines(held.output, true)) {
    // Only lines of lower-case hex count as ids, so a message mixed into the host's output is not
    // taken for a commit.
    std::string_view id = base::trim_unicode_space(line);
    if (!id.empty() && id.find_first_not_of("0123456789abcdef") == std::string_view::npos)
      have += fmt::format("{}\n", id);
  }
  std::vector<std::string> exclude;
  // An id the clone does not know would make `git bundle` fail as an exclusion, so the clone is
  // asked about each one first. With nothing held, the bundle carries the full history.
  if (!have.empty()) {
    HX_ASSIGN(bound::Finished known,
              bound::run_bounded(bound::Command("git", {"-C", std::string(clone), "cat-file", "--batch-check"}), have,
                                 std::chrono::seconds(bound::current_deadlines().git)));
    if (!known.success()) return fail("reading what {} holds: {}", m.name, trimmed(known.err));
    exclude = excluded_tips(known.out);
  }
  HX_ASSIGN(std::string bundle, bundle_commits(clone, commits, exclude));
  HX_ASSIGN(std::string prelude, run_as_prelude(m.entry));
  std::string script = "{\nset -e\numask 077\n";
  // An empty bundle skips the fetch, but the refs below are still written. If the host holds B and
  // is asked for its ancestor A, nothing is new to send, yet A still needs its own name. With `set
  // -e`, an `update-ref` for a commit that did not arrive fails the delivery.
  script += fmt::format(
      "{0}mkdir -p {1}; cd {1}; [ -d .git ] || {2} init -q .; f=.git/halvorix-in.bundle; cat > \"$f\"; if [ -s \"$f\" "
      "]; then {2} fetch -q --no-tags \"$f\" '+refs/halvorix/c/*:refs/halvorix/c/*' '+refs/tags/*:refs/tags/*'; fi; rm -f "
      "\"$f\"; ",
      prelude, dir, kGit);
  // Each commit also under the name a check's checkout fetches.
  for (const std::string& c : commits)
    script += fmt::format("{0} update-ref refs/halvorix/c/{1} {1}; {0} update-ref refs/halvorix/b/{1} {1}; ", kGit, c);
  script += "}\n";
  HX_ASSIGN(HostRunOutcome o, deliver_to_host(m.name, *m.entry.host, place.tenant, m.entry.run_as.value_or(""), script,
                                              bundle, 1800));
  if (o.exit && *o.exit == 0) return std::optional<std::string>(place.dir);
  return fail("delivering the commits to {} on {}: {}", place.dir, m.name, trimmed(o.output));
}

}  // namespace detail_clone_delivery

// The answer "ab12 commit 230" gives "^ab12"; "cd34 missing" or an object of another type gives
// nothing.
std::vector<std::string> excluded_tips(std::string_view answers) {
  std::vector<std::string> out;
  for (std::string_view line : core::output_lines(answers, true)) {
    const auto words = base::unicode_words(line);
    if (words.size() >= 2 && words[1] == "commit") out.push_back(fmt::format("^{}", words[0]));
  }
  return out;
}

Result<std::string> bundle_commits(std::string_view repo, const std::vector<std::string>& commits,
                                   const std::vector<std::string>& exclude) {
  namespace fs = std::filesystem;
  static std::atomic<uint64_t> counter{0};
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec) / fmt::format("halvorix-bundle-{}-{}-{}", ::getpid(), now_secs(),
                                                                 counter.fetch_add(1));
  // `mkdir` fails on a directory that exists already, so one made by somebody else is not used.
  // `Gone` is set up only after this succeeds, and then removes the directory on every return.
  if (::mkdir(tmp.c_str(), 0700) != 0) return fail("making {}: {}", tmp.string(), std::strerror(errno));
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } gone{tmp};
  const fs::path file = tmp / "b.bundle";
  std::vector<std::string> args{"-C", std::string(repo), "bundle", "create", "-q", file.string()};
  for (const std::string& c : commits) args.push_back(fmt::format("refs/halvorix/c/{}", c));
  args.push_back("--tags");
  args.insert(args.end(), exclude.begin(), exclude.end());
  HX_ASSIGN(bound::Finished done, bound::run_bounded_no_input(bound::Command("git", args), std::chrono::seconds(1800)));
  if (!done.success()) {
    // Git reports a bundle with nothing new as an error. It is told apart by its message and
    // becomes an empty string, which `host_road` still delivers.
    if (done.err.find("empty bundle") != std::string::npos) return std::string();
    return fail("bundling the commits: {}", base::trim_unicode_space(done.err));
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) return fail("reading {}", file.string());
  return ss.str();
}

Result<std::optional<std::string>> deliver_commits(const MachineBackend& m, const RunRequest& place,
                                                   std::string_view clone, const std::vector<std::string>& commits) {
  using namespace detail_clone_delivery;
  const std::vector<std::string> once = unique(commits);
  // A host missing its id or its user is an error, not a none: none would send the work dir to the
  // daemon's clone, which it cannot read.
  if (m.entry.kind == config::Kind::host) {
    if (!m.entry.host || m.entry.host->empty()) return fail("a pull host with no id");
    if (!m.entry.run_as && !m.entry.run_as_template)
      return fail("a pull host with no run_as: its checks run as a tenant's own user");
    return host_road(m, place, clone, once);
  }
  if (m.entry.kind == config::Kind::local && (m.entry.run_as || m.entry.run_as_template))
    return push_road(m, place, clone, once);
  return std::optional<std::string>();
}

}  // namespace halvorix::exec
