/*
 * Gives the install one ssh key pair and uses it to take EC2 machines from launched to ready.
 * bring_up_machine claims a machine in the shared fleet table, polls EC2 until it runs and has an
 * address, polls ssh until it answers, then feeds the check user script and any configured setup
 * to a remote shell. The table's mutex is held only for short reads and updates and is released
 * during network calls and sleeps, so entries are looked up again by id each time. ssh reads the
 * private key from a file, so machines_ssh_key must have written it before a command is run.
 */
#include "exec/adapters/ec2_ssh.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "exec/adapters/ec2_scripts.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

namespace detail_ec2_ssh {

// Makes reading, creating and storing the key one step within the process; without it two threads
// could both find the store empty and make different pairs.
std::mutex key_lock;

std::string trimmed(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status write_private(const std::filesystem::path& p, const std::string& text) {
  // The text goes to a temporary file in the same folder, which is then renamed over the target,
  // so a reader sees the old key or the whole new one, not half of it. The mode is set before the
  // rename because ssh refuses a private key that others can read.
  const std::filesystem::path tmp = p.string() + fmt::format(".tmp{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("writing {}: cannot open", tmp.string());
    out << text;
    if (!out.flush()) return fail("writing {}", tmp.string());
  }
  ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  std::filesystem::rename(tmp, p, ec);
  if (ec) return fail("writing {}: {}", p.string(), ec.message());
  return ok();
}

}  // namespace detail_ec2_ssh

namespace ssh_detail = detail_ec2_ssh;

std::filesystem::path machines_key_path(const Ec2Fleet& f) { return f.state_dir / "keys" / "ec2-ssh"; }
std::filesystem::path known_hosts_path(const Ec2Fleet& f, std::string_view id) {
  return f.state_dir / "hosts" / std::string(id);
}

std::string key_pair_name_for(std::string_view install, std::string_view public_key) {
  // FNV-1a starts from its offset basis, then mixes in each byte by xor followed by a multiply
  // that wraps at 64 bits. Since the name follows from the key, another key leads to another name,
  // barring a clash in the 8 digits kept.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : public_key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Padding to 16 digits keeps leading zeros, so a hash of 0x00ab12cd34ef5678 gives "00ab12cd".
  return fmt::format("halvorix-{}-{}", install, fmt::format("{:016x}", h).substr(0, 8));
}

Result<MachinesSshKey> machines_ssh_key(const Ec2Fleet& f) {
  std::lock_guard g(ssh_detail::key_lock);
  if (!f.secrets) return fail("no secret store to keep the machines' ssh key in");
  const std::filesystem::path dir = f.state_dir / "keys";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0)
    return fail(Error::make("{}", ec ? ec.message() : std::string(std::strerror(errno)))
                    .context(fmt::format("making the key dir {}", dir.string())));
  HX_ASSIGN(auto priv, f.secrets->read("HALVORIX_EC2_SSH_KEY"));
  HX_ASSIGN(auto pub, f.secrets->read("HALVORIX_EC2_SSH_KEY_PUB"));
  auto present = [](const std::optional<std::string>& s) { return s && !ssh_detail::trimmed(*s).empty(); };
  // A blank value counts as missing, and if either half is missing both are made anew, because a
  // new half would not fit the old one.
  if (!present(priv) || !present(pub)) {
    const std::filesystem::path tmp = dir / fmt::format("new-{}", ::getpid());
    const std::filesystem::path tmp_pub = tmp.string() + ".pub";
    // ssh-keygen asks before it overwrites a file, and it gets no input here, so leftovers under
    // these names are removed first.
    std::filesystem::remove(tmp, ec);
    std::filesystem::remove(tmp_pub, ec);
    HX_ASSIGN(auto made, bound::run_bounded_no_input(
                             bound::Command("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "halvorix", "-f",
                                                           tmp.string()}),
                             std::chrono::seconds(30)));
    // Both files are read into memory and deleted before the checks below, so a failed check does
    // not leave the new private key lying in the folder.
    auto p = ssh_detail::read_text(tmp), q = ssh_detail::read_text(tmp_pub);
    std::filesystem::remove(tmp, ec);
    std::filesystem::remove(tmp_pub, ec);
    if (!made.success()) return fail("making the machines' ssh key: ssh-keygen failed: {}", ssh_detail::trimmed(made.err));
    if (!p || !q) return fail("making the machines' ssh key: reading what ssh-keygen wrote");
    HX_TRY(f.secrets->write("HALVORIX_EC2_SSH_KEY_PUB", *q));
    HX_TRY(f.secrets->write("HALVORIX_EC2_SSH_KEY", *p));
    note(f.name, "made the machines' ssh key, kept in the install's secret store");
    priv = p;
    pub = q;
  }
  const std::filesystem::path key = machines_key_path(f);
  // A missing file reads as nullopt, which differs from the stored key, so this both creates the
  // file and repairs one that no longer matches the store.
  if (ssh_detail::read_text(key) != *priv) HX_TRY(ssh_detail::write_private(key, *priv));
  MachinesSshKey k;
  k.private_key_path = key;
  // ssh-keygen ends the public key with a newline; trimming it keeps the hash in the key pair's
  // name the same whether or not the store preserves that newline.
  k.public_key = ssh_detail::trimmed(*pub);
  k.key_pair_name = key_pair_name_for(install_of(f), k.public_key);
  return k;
}

// IdentitiesOnly keeps ssh from offering other keys held by an agent. accept-new records a
// machine's host key at first contact and refuses a changed one later; with one known-hosts file
// for each machine, an address reused by a new machine does not clash with the old record.
std::vector<std::string> ssh_options(const Ec2Fleet& f, std::string_view id) {
  return {"-i", machines_key_path(f).string(), "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=accept-new",
          "-o", fmt::format("UserKnownHostsFile={}", known_hosts_path(f, id).string()), "-o", "LogLevel=ERROR"};
}

Result<bound::Finished> ssh_run(const Ec2Fleet& f, const Ec2Machine& m, std::string_view command,
                                std::string_view input, uint64_t limit_secs) {
  if (!m.address) return fail("the machine has no address yet");
  std::vector<std::string> args = ssh_options(f, m.id);
  // BatchMode makes ssh fail instead of waiting at a password prompt that nobody would answer.
  for (const char* a : {"-o", "BatchMode=yes", "-o", "ConnectTimeout=20"}) args.emplace_back(a);
  args.push_back(fmt::format("{}@{}", f.settings.ssh_user, *m.address));
  args.emplace_back(command);
  return bound::run_bounded_with_input(bound::Command(f.settings.ssh.value_or("ssh"), std::move(args)), input,
                                       std::chrono::seconds(limit_secs));
}

namespace detail_ec2_ssh {

// The ready record, or why the machine did not come up.
Result<Ec2Machine> bring_up_claimed(const Ec2Fleet& f, MachineTable& t, std::string_view id, bool had_ready_since,
                                    uint64_t started, const BringUpTimes& times) {
  // One deadline covers both polling loops, so time spent waiting for the running state is taken
  // from the wait for ssh. The two scripts have limits of their own, 600 and 1800 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(times.deadline_secs);
  std::string region;
  {
    std::lock_guard g(t.mu);
    auto it = t.machines.find(std::string(id));
    if (it == t.machines.end()) return fail("gone");
    region = it->second.region;
  }
  const Ec2Api api = api_for_region(f.client, region);
  std::string address;
  for (;;) {
    HX_ASSIGN(auto found, describe_instances(api, {}, {std::string(id)}));
    if (found.empty()) return fail("the provider no longer knows it");
    const Ec2Instance& d = found.front();
    // These states lead away from running, so the wait ends at once with EC2's reason instead of
    // using up the deadline.
    if (d.state == "terminated" || d.state == "shutting-down" || d.state == "stopping")
      return fail("it went {} ({})", d.state, d.state_reason);
    const auto a = machine_address(f.settings.connect, d);
    // A machine can be running before it has the address that the connect setting asks for, so
    // both are needed to leave the loop.
    if (d.state == "running" && a) {
      address = *a;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("not running within {} s", times.deadline_secs);
    std::this_thread::sleep_for(std::chrono::milliseconds(times.poll_wait_ms));
  }
  Ec2Machine copy;
  {
    std::lock_guard g(t.mu);
    auto it = t.machines.find(std::string(id));
    if (it == t.machines.end()) return fail("gone");
    it->second.state = 1;
    it->second.address = address;
    // ssh_run works on this copy, which lets the lock go while other threads change the table.
    copy = it->second;
  }
  for (;;) {
    // Running "true" only tests that a login works, as the ssh server may start some time after
    // EC2 reports the machine as running.
    auto r = ssh_run(f, copy, "true", "", 30);
    if (r && r->success()) break;
    if (std::chrono::steady_clock::now() >= deadline) return fail("ssh did not answer within {} s", times.deadline_secs);
    std::this_thread::sleep_for(std::chrono::milliseconds(times.poll_wait_ms));
  }
  {
    // The script travels as standard input to "bash -s", so it needs no further quoting for the
    // remote command line.
    HX_ASSIGN(auto r, ssh_run(f, copy, "bash -s",
                              check_user_script(machine_work_dir(f.entry.workdir), f.settings.deadman_secs), 600));
    const std::string out = r.out + r.err;
    // A zero exit status alone is not enough: the marker shows that the script reached its last
    // line.
    if (!r.success() || out.find("halvorix-ready") == std::string::npos)
      return fail("bootstrap failed: {}", trimmed(out));
  }
  if (f.settings.setup) {
    // With set -e the shell stops at a failing setup command, so the closing marker is then not
    // printed.
    HX_ASSIGN(auto r, ssh_run(f, copy, "bash -s", fmt::format("set -e\n{}\necho halvorix-setup-done\n", *f.settings.setup),
                              1800));
    const std::string out = trimmed(r.out + r.err);
    if (!r.success() || out.find("halvorix-setup-done") == std::string::npos) {
      std::vector<std::string_view> lines;
      for (size_t at = 0; at <= out.size();) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        lines.emplace_back(std::string_view(out).substr(at, nl - at));
        at = nl + 1;
      }
      std::string excerpt;
      // Only the last 20 lines go into the error: with 50 lines it starts at index 30. The size
      // test also keeps the unsigned subtraction from wrapping when there are fewer than 20.
      for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
        excerpt += (excerpt.empty() ? "" : "\n") + std::string(lines[i]);
      return fail("its setup failed: {}", excerpt);
    }
  }
  std::lock_guard g(t.mu);
  auto it = t.machines.find(std::string(id));
  if (it == t.machines.end()) return fail("gone");
  it->second.ready = true;
  const uint64_t now = now_secs();
  // Set at the first success only, so a machine that is brought up again keeps its original ready
  // time.
  if (!it->second.ready_since) {
    it->second.ready_since = now;
    it->second.ready_at = now;
  }
  (void)had_ready_since;
  (void)started;
  return it->second;
}

}  // namespace detail_ec2_ssh

// Callers asking for the same machine share one bring-up. The first to find it unclaimed sets
// bringing_up and does the work; the others sleep and look again until it is ready, marked lost,
// or their deadline passes.
Result<Ec2Machine> bring_up_machine(const Ec2Fleet& f, std::string_view id, const BringUpTimes& times) {
  const std::filesystem::path hosts = f.state_dir / "hosts";
  std::error_code ec;
  std::filesystem::create_directories(hosts, ec);
  if (ec || ::chmod(hosts.c_str(), 0700) != 0) {
    std::string text = fmt::format("{}: making its machines' known hosts dir {}: {}", f.name, hosts.string(),
                                   ec ? ec.message() : std::string(std::strerror(errno)));
    note(f.name, text);
    return fail(std::move(text));
  }
  auto table = fleet_table(f);
  MachineTable& t = *table;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(times.deadline_secs);
  bool had_ready_since = false;
  for (;;) {
    bool absent = false;
    {
      std::lock_guard g(t.mu);
      auto it = t.machines.find(std::string(id));
      if (it == t.machines.end()) {
        absent = true;
      } else {
        Ec2Machine& m = it->second;
        // A recorded loss is final here: later calls fail at once with the stored reason and do
        // not try again.
        if (m.loss) return fail("{}: machine {} is lost: {}", f.name, id, *m.loss);
        if (m.ready && m.state == 1 && m.address) return m;
        if (!m.bringing_up) {
          // The test and the claim happen under the same lock, so two threads cannot both take the
          // machine.
          m.bringing_up = true;
          had_ready_since = m.ready_since.has_value();
          break;
        }
      }
    }
    if (absent) {
      // Adoption runs after the lock is released, and the loop then starts over to claim the entry
      // like any other.
      HX_TRY(adopt_by_id(f, id, std::nullopt));
      continue;
    }
    // This limit covers waiting for a claim only. The claimed work starts a fresh deadline, so
    // with 600 seconds a caller may spend nearly that long here and then poll for as long again.
    if (std::chrono::steady_clock::now() >= deadline) return fail("{}: machine {} did not come up", f.name, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(times.claim_wait_ms));
  }
  auto done = ssh_detail::bring_up_claimed(f, t, id, had_ready_since, now_secs(), times);
  std::lock_guard g(t.mu);
  auto it = t.machines.find(std::string(id));
  if (it == t.machines.end()) return fail("{}: machine {} is gone", f.name, id);
  // The claim is cleared after success and failure alike, or later callers would wait for work
  // that nobody is doing. On failure the loss is stored under the same lock, so a waiting thread
  // sees the loss and not a machine free to claim.
  it->second.bringing_up = false;
  if (done) return it->second;
  const std::string why = done.error().to_string();
  it->second.loss = why;
  note(f.name, fmt::format("machine {} did not come up: {}", id, why));
  return fail("{}: machine {} did not come up: {}", f.name, id, why);
}

}  // namespace halvorix::exec
