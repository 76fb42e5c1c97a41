#pragma once
// A joined compute host beside a test's install: a second `halvorix` with a
// home and host directory of its own joins with the command the mint answer
// prints and keeps its link as a child process. It runs as root in a mount
// namespace of its own, where the account database is the test's: the
// tenants' check users exist there (each with a home of its own) and
// nowhere else, so the host fences checks as a set-up machine does while
// this machine's accounts stay as they are. `sudo -n -u <user> --` is a
// small script of the test that drops to the user with `setpriv`.
//
// Without root or mount namespaces the kit says why (`unavailable`) and a
// test skips.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon::joined_host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_proc::DaemonProc;

// A tenant's check user on the host: its name, ids and home.
struct CheckUser {
  std::string name;
  uint32_t uid = 0;
  fs::path home;
};

// Why a joined host cannot run here; none when it can.
inline std::optional<std::string> joined_host_unavailable() {
  if (::getuid() != 0) return "a joined host's checks run as its tenants' users: the test runs as root";
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/setpriv", "/bin/mount"})
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
  // A private mount namespace, tried in a child that ends at once.
  const pid_t child = ::fork();
  if (child == 0) _exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "mount namespaces are not allowed here";
  return std::nullopt;
}

class JoinedHostKit {
 public:
  // `dir`: the test's folder (its own, removed after); `install_home` and
  // `store`: the install's; `tenants`: those whose check users the host has.
  JoinedHostKit(fs::path dir, fs::path install_home, std::shared_ptr<seam::Store> store,
                std::vector<std::string> tenants = {"acme"})
      : dir_(std::move(dir)), install_home_(std::move(install_home)), store_(std::move(store)) {
    host_dir = dir_ / "host";
    host_home = dir_ / "host-home";
    work = dir_ / "host-work";
    fs::create_directories(dir_ / "bin");
    fs::create_directories(work);
    // The check users find their way through the test's folder to their
    // own dirs; the install's home stays closed to them.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    uint32_t uid = 42420;
    for (const std::string& t : tenants) {
      uid = claim_uid(uid);
      CheckUser u{"halvorix-check-" + t, uid++, dir_ / "check-homes" / t};
      fs::create_directories(u.home);
      EXPECT_EQ(::chown(u.home.c_str(), u.uid, u.uid), 0);
      fs::permissions(u.home, fs::perms::owner_all);
      users.push_back(std::move(u));
    }
    // One tenant's work dir is its user's own; several share it as the
    // setup makes it (root's, each tenant's room its user's).
    if (users.size() == 1) {
      EXPECT_EQ(::chown(work.c_str(), users[0].uid, users[0].uid), 0);
    }
    write_accounts();
    write_sudo();
  }

  // What the check users left running (a killed host's checks) ends with
  // the kit.
  ~JoinedHostKit() {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat st {};
      if (::stat(e.path().c_str(), &st) != 0) continue;
      for (const CheckUser& u : users)
        if (st.st_uid == u.uid) ::kill(static_cast<pid_t>(std::stoi(name)), SIGKILL);
    }
    for (int fd : claims_) ::close(fd);
  }
  JoinedHostKit(const JoinedHostKit&) = delete;
  JoinedHostKit& operator=(const JoinedHostKit&) = delete;

  // A join token minted through the install's op: its text and the command
  // the answer prints.
  std::pair<std::string, std::string> mint(bool approve = false) const {
    const Home at_home{install_home_, store_, nullptr, nullptr};
    auto minted = host_call(at_home, std::nullopt, "join_token_mint_host", {{"approve", approve}});
    EXPECT_TRUE(minted) << minted.error().to_string();
    if (!minted) return {};
    return {(*minted)["token"].get<std::string>(), (*minted)["command"].get<std::string>()};
  }

  // `halvorix host join` exactly as printed (less `sudo`), the token in a
  // file, `--no-setup` (the kit stands in for the machine's setup) and the
  // kit's folders, in the host's own mount namespace: it joins, then takes
  // work in the foreground. None when the command is not a join command.
  std::unique_ptr<DaemonProc> join(const std::string& command, const std::string& token,
                                   const std::string& machine_name = "Build Box") const {
    const fs::path token_file = dir_ / "token";
    std::ofstream(token_file) << token << "\n";
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string w; words >> w;) args.push_back(w);
    EXPECT_GE(args.size(), 4u) << command;
    if (args.size() < 4 || args[0] != "sudo" || args[1] != "halvorix") {
      ADD_FAILURE() << "not a join command: " << command;
      return nullptr;
    }
    args.erase(args.begin(), args.begin() + 2);
    for (const std::string& extra :
         std::vector<std::string>{"--no-setup", "--state", host_dir.string(), "--machine-name", machine_name,
                                  "--token-file", token_file.string(), "--workdir", work.string()})
      args.push_back(extra);
    return in_namespace(args);
  }

  // `halvorix host run` of the joined host (after a join), in its own mount
  // namespace.
  std::unique_ptr<DaemonProc> run() const {
    return in_namespace({"host", "run", "--state", host_dir.string()});
  }

  // Mints and joins; the host's process, taking work (none when the command
  // printed is not a join command: the test has failed).
  std::unique_ptr<DaemonProc> join_and_run(const std::string& install_url, const std::string& name = "Build Box") {
    const auto [token, command] = mint();
    EXPECT_EQ(command.find("sudo halvorix host join " + install_url + " --ca sha256:"), 0u) << command;
    return join(command, token, name);
  }

  // The daemon's UI address, from its start-up line.
  static std::string ui_url(DaemonProc& d) {
    const std::string err = d.err();
    const size_t at = err.find("; UI https://");
    if (at == std::string::npos) return {};
    const size_t end = err.find_first_of("\n ", at + 5);
    return err.substr(at + 5, end - at - 5);
  }

  // A file the check users may append to (a check's record of where it ran).
  fs::path shared_file(const std::string& name) const {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::app).flush();
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    return p;
  }

  fs::path host_dir, host_home, work;
  std::vector<CheckUser> users;

 private:
  // The first uid from `from` that no account of this machine has and no
  // other kit holds now (the tests run side by side, and the end of a kit
  // kills every process of its users' uids): a lock on a file of the uid's
  // own, let go when the kit or its process ends.
  uint32_t claim_uid(uint32_t from) {
    for (uint32_t uid = from; uid < from + 4096; ++uid) {
      if (::getpwuid(uid)) continue;
      const std::string lock = "/tmp/halvorix-test-check-uid-" + std::to_string(uid) + ".lock";
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        claims_.push_back(fd);
        return uid;
      }
      ::close(fd);
    }
    ADD_FAILURE() << "no free uid for a check user from " << from;
    return from;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (!s.empty() && s.back() != '\n') s += '\n';
    return s;
  }
  // This machine's accounts and the check users, for the host's namespace.
  void write_accounts() const {
    std::string passwd = slurp("/etc/passwd");
    std::string group = slurp("/etc/group");
    for (const CheckUser& u : users) {
      passwd += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.uid) + ":check user:" +
                u.home.string() + ":/bin/bash\n";
      group += u.name + ":x:" + std::to_string(u.uid) + ":\n";
    }
    std::ofstream(dir_ / "passwd") << passwd;
    std::ofstream(dir_ / "group") << group;
    for (const char* f : {"passwd", "group"})
      fs::permissions(dir_ / f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  }
  // `sudo -n -u <user> -- <command…>`: the command as the user (the only
  // form the host's runner uses).
  void write_sudo() const {
    const fs::path p = dir_ / "bin" / "sudo";
    std::ofstream(p) << "#!/bin/sh\n"
                        "[ \"$1\" = -n ] && [ \"$2\" = -u ] && [ \"$4\" = -- ] || { echo 'sudo: a password is required' >&2; "
                        "exit 1; }\n"
                        "uid=$(id -u -- \"$3\") && gid=$(id -g -- \"$3\") || { echo \"sudo: unknown user $3\" >&2; exit 1; }\n"
                        "shift 4\n"
                        "exec /usr/bin/setpriv --reuid=\"$uid\" --regid=\"$gid\" --clear-groups -- \"$@\"\n";
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }

  std::unique_ptr<DaemonProc> in_namespace(std::vector<std::string> args) const {
    const std::string path = (dir_ / "bin").string() + ":" + std::getenv("PATH");
    const std::string bind =
        "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && exec \"$@\"";
    return std::make_unique<DaemonProc>(
        host_home, daemon_proc::Env{{"PATH", path}}, std::move(args),
        std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", bind,
                                 "sh", (dir_ / "passwd").string(), (dir_ / "group").string()});
  }

  fs::path dir_, install_home_;
  std::shared_ptr<seam::Store> store_;
  std::vector<int> claims_;  // the locks on the users' uids
};

}  // namespace halvorix::daemon::joined_host
