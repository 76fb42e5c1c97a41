/*
 * Puts a job's commits into a repository on its machine and records how long that took.
 * deliver_to_machine brings the machine up, runs a short init script there, then starts a
 * time-limited local git push whose ssh command, refspecs and url come from the helpers above it.
 * A step that fails returns at once, so only a complete delivery enters the region's statistic.
 */
#include "exec/adapters/ec2_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "exec/adapters/ec2_check_run.hpp"
#include "exec/adapters/ec2_facts_file.hpp"
#include "exec/adapters/ec2_scripts.hpp"
#include "exec/adapters/ec2_ssh.hpp"
#include "exec/adapters/ec2_tend.hpp"
#include "exec/machine_script.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_ec2_transfer {

constexpr uint64_t kInitLimitSecs = 120;
constexpr uint64_t kPushLimitSecs = 1800;

// Ends the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Git hands
// GIT_SSH_COMMAND to a shell, so an unquoted space would split a word.
std::string ssh_word(std::string_view word) { return fmt::format("'{}'", replace_char(word, '\'', "'\\''")); }

std::string trimmed(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace detail_ec2_transfer

std::string transfer_ssh_command(const Ec2Fleet& f, std::string_view instance_id) {
  using detail_ec2_transfer::ssh_word;
  std::string out = ssh_word(f.settings.ssh.value_or("ssh"));
  for (const std::string& o : ssh_options(f, instance_id)) out += " " + ssh_word(o);
  out += " -o BatchMode=yes";
  return out;
}

std::vector<std::string> transfer_refspecs(const std::vector<std::string>& commits) {
  std::vector<std::string> out;
  for (const std::string& c : commits) {
    std::string spec = fmt::format("{}:refs/halvorix/c/{}", c, c);
    // A commit named twice is pushed once; the first place in the order is kept.
    if (std::find(out.begin(), out.end(), spec) == out.end()) out.push_back(std::move(spec));
  }
  // The leading + lets a tag that has moved replace the one already on the machine.
  out.emplace_back("+refs/tags/*:refs/tags/*");
  return out;
}

std::string transfer_url(const Ec2Fleet& f, const Ec2Machine& m, std::string_view dir) {
  return fmt::format("ssh://{}@{}{}", f.settings.ssh_user, m.address.value_or(""), dir);
}

Result<std::string> deliver_to_machine(const Ec2Fleet& f, const Lease& lease, std::string_view repo,
                                       const std::vector<std::string>& commits) {
  using namespace detail_ec2_transfer;
  const std::string id = lease_instance_id(lease.id);
  HX_ASSIGN(Ec2Machine ready, bring_up_machine(f, id));
  // Taken after the machine is up, so the statistic holds no launch time.
  const auto started = std::chrono::steady_clock::now();

  // The work dir holds a repository for the push to land in.
  const MachineBackend machine = machine_ssh_backend(f, ready);
  const std::string dir = shell_quote(lease.dir);
  // Exit code 97 marks a work dir that could not be made or entered. An existing .git is kept, so
  // a second delivery to the same lease pushes into the same repository.
  const std::string init = fmt::format("mkdir -p {0} && cd {0} || exit 97\n"
                                       "[ -d .git ] || git -c core.hooksPath=/dev/null init -q .\n",
                                       dir);
  HX_ASSIGN(RunResult made, run_script_on_machine(machine, init, kInitLimitSecs, seam::new_cancel()));
  if (!made.exited || made.code != 0) return fail("{}: making the lease's clone: {}", f.name, trimmed(made.output));

  // The receiving side runs through sudo as the check user, so the files it writes belong to that
  // user; -n makes sudo fail instead of waiting for a password.
  std::vector<std::string> args{"-C",
                                std::string(repo),
                                "push",
                                "-q",
                                "--force",
                                fmt::format("--receive-pack=sudo -n -u {} -- git -c core.hooksPath=/dev/null "
                                            "receive-pack",
                                            kCheckUser),
                                transfer_url(f, ready, lease.dir)};
  for (std::string& spec : transfer_refspecs(commits)) args.push_back(std::move(spec));
  bound::Command push("git", std::move(args));
  push.env["GIT_SSH_COMMAND"] = transfer_ssh_command(f, id);
  HX_ASSIGN(bound::Finished pushed, bound::run_bounded_no_input(push, std::chrono::seconds(kPushLimitSecs)));
  if (!pushed.success()) return fail("{}: delivering the commits to {}: {}", f.name, lease.dir, trimmed(pushed.err));

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto table = fleet_table(f);
  // Locked only after the push, which may take up to kPushLimitSecs and would otherwise block the
  // table's other users. The save stays under the same lock.
  std::lock_guard g(table->mu);
  note_delivery(table->facts, ready.region, secs);
  save_fleet_facts(*table);
  return lease.dir;
}

}  // namespace halvorix::exec
