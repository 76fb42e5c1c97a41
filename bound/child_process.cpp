/*
 * Starts other programs through posix_spawn and follows them to their end. run_bounded takes a
 * child through its whole life: spawn_child sets up pipes, environment and process group,
 * feed_input writes the input from a detached thread, and the calling thread alternates try_wait
 * with pump_for until the child ends or its deadline passes. start_child instead hands the pid and
 * the pipe ends to the caller, who goes on with poll_child, wait_child and the descriptors. The
 * shared state is the mutex-guarded set of live groups and the two atomic counters that
 * child_turns reads.
 */
#include "bound/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "bound/outbound.hpp"

extern char** environ;

namespace halvorix::bound {

namespace detail_child_process {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct LiveGroups {
  std::mutex mu;
  std::set<int32_t> groups;
};
// The set is made on first use and not destroyed, so a thread that still lists or unlists a group
// during exit finds a valid mutex.
LiveGroups& live_groups() {
  static LiveGroups* g = new LiveGroups;  // lives as long as the process
  return *g;
}

// Children started (counted before the spawn, so that one just made is never
// missed) and children waited for to their end (a failed spawn counts as
// both).
std::atomic<uint64_t> children_started{0};
std::atomic<uint64_t> children_ended{0};

struct Pumped {
  std::string bytes;
  // Set only when bytes were dropped: output exactly as long as the cap leaves it false.
  bool capped = false;
};

// One output of the child, read by the waiting thread as it comes.
struct PumpEnd {
  int fd = -1;
  std::optional<size_t> cap;
  Pumped got;
  PumpEnd(int f, std::optional<size_t> c) : fd(f), cap(c) {}
  // The destructor closes fd, so a copy would close the same number twice.
  PumpEnd(const PumpEnd&) = delete;
  PumpEnd& operator=(const PumpEnd&) = delete;
  ~PumpEnd() {
    if (fd >= 0) ::close(fd);
  }
  bool open() const { return fd >= 0; }
  // Reads what is there; closes the pipe at its end.
  void take() {
    // One read per call, so a child that writes without pause cannot keep the caller from its
    // deadline check. The pipes are blocking: call this only after poll has reported the
    // descriptor.
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // Zero means that every write end is closed. An error other than the two above also counts as
    // the end.
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    size_t keep = size_t(n);
    if (cap) {
      // With a cap of 100 and 90 bytes held, a read of 30 has room for 10: those are kept, 20 are
      // dropped and capped is set. Later reads still empty the pipe, so the child does not block
      // on a full one.
      const size_t room = *cap > got.bytes.size() ? *cap - got.bytes.size() : 0;
      if (keep > room) {
        keep = room;
        got.capped = true;
      }
    }
    got.bytes.append(buf, keep);
  }
};

// Waits up to `d` for output or for the child's end (its pidfd, when given),
// reading whatever output came. True when the pidfd says the child ended.
bool pump_for(PumpEnd& out, PumpEnd& err, int pidfd, std::chrono::nanoseconds d) {
  pollfd fds[3];
  nfds_t n = 0;
  // The positions change from call to call, because a closed end takes no slot: with out closed,
  // err sits at 0 and the pidfd at 1.
  int out_at = -1, err_at = -1, pid_at = -1;
  if (out.open()) {
    out_at = int(n);
    fds[n++] = pollfd{out.fd, POLLIN, 0};
  }
  if (err.open()) {
    err_at = int(n);
    fds[n++] = pollfd{err.fd, POLLIN, 0};
  }
  if (pidfd >= 0) {
    pid_at = int(n);
    fds[n++] = pollfd{pidfd, POLLIN, 0};
  }
  // Rounded up, since 0.4 ms cut to 0 would make the caller's loop spin. A negative wait becomes 0
  // because poll takes a negative timeout as endless.
  const auto ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count());
  if (n == 0) {
    std::this_thread::sleep_for(d);
    return false;
  }
  // The limit of 60 s keeps a huge wait within poll's int. The callers loop, so a longer wait just
  // takes more rounds.
  if (::poll(fds, n, int(std::min<int64_t>(ms, 60'000))) <= 0) return false;
  // Any event counts, not just POLLIN: a hang-up without data must reach take() too, which then
  // closes the end.
  if (out_at >= 0 && fds[out_at].revents) out.take();
  if (err_at >= 0 && fds[err_at].revents) err.take();
  return pid_at >= 0 && fds[pid_at].revents != 0;
}

}  // namespace detail_child_process

// Owns fd and closes it at the end, which is how the child learns that its input is over. The text
// is held by value because run_bounded runs this on a detached thread that can outlive the
// caller's view.
void feed_input(int fd, std::string input) {
  sigset_t pipe_sig;
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);  // a broken pipe ends the write, not the program
  std::string_view rest = input;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE blocked, a child that closed its input shows up here as a failed write, and the
    // rest of the text is dropped.
    if (n <= 0) break;
    rest.remove_prefix(size_t(n));
  }
  ::close(fd);
}

namespace detail_child_process {

struct Pipe {
  int read = -1;
  int write = -1;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of children that other threads spawn meanwhile; a stray
  // copy of a write end would hold back the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno, "creating a pipe");
  return Pipe{fds[0], fds[1]};
}

// Resetting to -1 makes a second call harmless, which lets spawn_child close single ends first and
// everything left over later.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string program_file_name(const std::string& program) {
  const size_t slash = program.rfind('/');
  return base::utf8_lossy(slash == std::string::npos ? std::string_view(program) : std::string_view(program).substr(slash + 1));
}

// The child's environment as "K=V" texts.
std::vector<std::string> child_environment(const Command& c) {
  std::map<std::string, std::string> vars;
  if (!c.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      const size_t eq = kv.find('=');
      // Entries without a name or without `=` are skipped. The split is at the first `=`, so
      // "A=b=c" gives the name A and the value "b=c".
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  // Applied after the inherited variables, so that a value replaces one of them and none removes
  // it.
  for (const auto& [k, v] : c.env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The program's path: as given when it holds a slash, else the first
// executable file of that name along the PATH the child will see.
Result<std::string> program_path(const Command& c, const std::vector<std::string>& env) {
  if (c.program.empty()) return fail(Error::from_errno(ENOENT));
  if (c.program.find('/') != std::string::npos) return c.program;
  // Stands when the child will have no PATH, as after clear_env without one set, or when the
  // command removes it.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  bool found = false;
  for (const std::string& kv : env) {
    if (kv.starts_with("PATH=")) {
      path = kv.substr(5);
      found = true;
    }
  }
  if (!found && !c.clear_env && !c.env.contains("PATH"))
    if (const char* p = std::getenv("PATH")) path = p;
  // A regular file that may not be executed turns this into EACCES, but the search goes on: a
  // later directory can still supply the program.
  int last_err = ENOENT;
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry, as in the middle of "/bin::/usr/bin", stands for the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + c.program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_err = EACCES;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return fail(Error::from_errno(last_err));
}

// Non-blocking wait: the status once the child has ended, none before.
Result<std::optional<int>> try_wait(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // The status is handed out once: waitpid has now reaped the child and the system may reuse
      // its pid, so callers stop asking after this.
      children_ended.fetch_add(1, std::memory_order_seq_cst);
      return std::optional<int>(status);
    }
    if (r == 0) return std::optional<int>();
    if (errno == EINTR) continue;
    return fail(Error::from_errno(errno));
  }
}

// Retries when a signal interrupts the wait, and counts only a child that it reaped itself.
int wait_blocking(pid_t pid) {
  int status = 0;
  pid_t r = -1;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid) children_ended.fetch_add(1, std::memory_order_seq_cst);
  return status;
}

// Signal 0 delivers nothing and only tests. An ended but unreaped leader still counts as a member,
// so run_bounded must reap it before this can turn false.
bool group_exists(int32_t pgid) { return ::kill(-pgid, 0) == 0; }

// Rounds to the nearest second: 1.5 s gives 2, 0.4 s gives 0.
uint64_t rounded_secs(std::chrono::nanoseconds d) {
  return uint64_t(std::llround(std::chrono::duration<double>(d).count()));
}

// Ends the run: the group leaves the live set whatever way the run returns.
struct GroupListing {
  int32_t pgid = 0;
  ~GroupListing() {
    if (pgid > 0) unregister_process_group(pgid);
  }
};

// Plain numbers without a destructor: whoever receives them must close them or pass them on. With
// output_file set, out and err are -1.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int in = -1;  // -1 without input
};

Result<Spawned> spawn_child(const Command& c, bool with_input) {
  const std::vector<std::string> env = child_environment(c);
  // Looked up before any pipe exists, so a program that is not found leaves nothing to close.
  HX_ASSIGN(std::string path, program_path(c, env));

  Pipe out, err, in;
  auto close_all = [&] {
    for (int* fd : {&out.read, &out.write, &err.read, &err.write, &in.read, &in.write}) close_fd(*fd);
  };
  {
    auto p = make_pipe();
    if (!p) return fail(std::move(p.error()));
    out = *p;
    p = make_pipe();
    if (!p) {
      close_all();
      return fail(std::move(p.error()));
    }
    err = *p;
    if (with_input) {
      p = make_pipe();
      if (!p) {
        close_all();
        return fail(std::move(p.error()));
      }
      in = *p;
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The child carries out the file actions in the order they are added. Without input it reads
  // /dev/null and sees the end at once, not the caller's own standard input.
  if (with_input) posix_spawn_file_actions_adddup2(&fa, in.read, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (c.output_file) {
    posix_spawn_file_actions_addopen(&fa, 1, c.output_file->c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out.write, 1);
    posix_spawn_file_actions_adddup2(&fa, err.write, 2);
  }
  // Added after the output file's open, so a relative output_file is resolved from the caller's
  // directory and not from cwd.
  if (c.cwd) posix_spawn_file_actions_addchdir_np(&fa, c.cwd->c_str());
  // Must follow the dup2 steps, which still need the pipe ends. It also closes inherited
  // descriptors that were opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t none, all;
  // The child would otherwise inherit the caller's blocked and ignored signals, and a blocked TERM
  // would make the polite stop useless.
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // A new session is also a new process group led by the child; asking for
  // both would fail the spawn (a session leader cannot change its group).
  const short group = c.own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Zero makes the child's pid its group id as well, which each kill(-pid) in run_bounded relies
  // on. It is read only with POSIX_SPAWN_SETPGROUP.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  // The child sees the name as given; the path that was found goes to posix_spawn alone. These
  // pointers reach into c and env, which both outlive the call.
  argv.push_back(const_cast<char*>(c.program.c_str()));
  for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  children_started.fetch_add(1, std::memory_order_seq_cst);
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) children_ended.fetch_add(1, std::memory_order_seq_cst);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The caller must drop its copies of the child's ends: a write end held here would keep the
  // outputs from ever reaching their end, and a held read end would hide from feed_input that the
  // child is gone.
  close_fd(out.write);
  close_fd(err.write);
  close_fd(in.read);
  if (c.output_file) {
    close_fd(out.read);
    close_fd(err.read);
  }
  if (rc != 0) {
    close_all();
    return fail(Error::from_errno(rc));
  }
  return Spawned{pid, out.read, err.read, in.write};
}

}  // namespace detail_child_process

Command clear_child_environment(Command command) {
  command.clear_env = true;
  // Also forgets variables set earlier, so call this before adding the child's own.
  command.env.clear();
  return command;
}

std::string command_target_text(const Command& command) {
  std::string text = detail_child_process::program_file_name(command.program);
  // Arguments past the sixth are left out without a mark.
  const size_t shown = std::min<size_t>(command.args.size(), 6);
  for (size_t i = 0; i < shown; ++i) {
    text += ' ';
    text += base::utf8_lossy(command.args[i]);
  }
  return text;
}

bool Finished::exited() const { return WIFEXITED(status); }
int Finished::code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int Finished::signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

Result<Finished> run_bounded(const Command& command, std::optional<std::string_view> input,
                             std::chrono::nanoseconds deadline) {
  using namespace detail_child_process;
  const std::string target = command_target_text(command);
  // Lives until the function returns, so the run stays listed while its outputs are drained and
  // while it is being stopped.
  OutboundGuard call = begin_outbound_call(program_file_name(command.program), target);

  auto spawned = spawn_child(command, input.has_value());
  if (!spawned) return fail(std::move(spawned.error()).context(fmt::format("starting {}", target)));
  const pid_t pid = spawned->pid;
  const auto started = Clock::now();
  register_process_group(pid);
  GroupListing listing{pid};

  // The outputs are read by this thread while it waits.
  PumpEnd out(spawned->out, command.stdout_cap);
  PumpEnd err(spawned->err, command.stderr_cap);
  // The PumpEnds own these descriptors from here on.
  spawned->out = -1;
  spawned->err = -1;
  int in_fd = spawned->in;
  if (in_fd >= 0) {
    try {
      // A thread of its own, because a child may stop reading its input until its output is
      // drained; one thread doing both could block forever. It is detached, since the write can
      // last as long as something holds the pipe without reading.
      std::thread(feed_input, in_fd, std::string(*input)).detach();
      in_fd = -1;
    } catch (const std::system_error& e) {
      // Nothing may be left running unwatched.
      ::kill(-pid, SIGKILL);
      close_fd(in_fd);
      wait_blocking(pid);
      return fail("failed to spawn thread: {}", e.what());
    }
  }

  // Opened before the child is reaped, so the pid cannot belong to another process yet. A failure
  // gives -1, which selects the backoff below.
  const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  struct PidfdCloser {
    int fd;
    ~PidfdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } pidfd_closer{pidfd};

  // Watch the child and read its output; without a pidfd, look again after
  // 1 ms backing off to 50 ms.
  std::optional<int> status;
  auto backoff = std::chrono::nanoseconds(1ms);
  for (;;) {
    // Asked before the clock is read, so a child that has already ended counts as finished even
    // when the deadline has passed too.
    HX_ASSIGN(status, try_wait(pid));
    if (status) break;
    const auto elapsed = Clock::now() - started;
    if (elapsed >= deadline) break;
    auto wait = deadline - elapsed;
    // With a pidfd, poll itself wakes at the child's end, so the wait can run up to the deadline.
    // Without one the looks come after at most 1, 2, 4, 8, 16, 32 and then 50 ms.
    if (pidfd < 0) wait = std::min<std::chrono::nanoseconds>(backoff, wait);
    pump_for(out, err, pidfd, wait);
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, 50ms);
  }

  if (!status) {
    // The deadline: TERM to the group, KILL to what is left 5 s later.
    ::kill(-pid, SIGTERM);
    const auto termed = Clock::now();
    for (;;) {
      if (!status) {
        if (auto s = try_wait(pid); s && *s) status = *s;
      }
      // Both must hold: the child itself may end on TERM while something it started lives on in
      // the group.
      if (status && !group_exists(pid)) break;
      if (Clock::now() - termed > 5s) {
        ::kill(-pid, SIGKILL);
        // Only while the child is unreaped; afterwards the number could name another process.
        if (!status) ::kill(pid, SIGKILL);
        break;
      }
      // Reading goes on during the grace time, so a child stuck on a full pipe can still finish.
      // The pidfd is left out because it stays readable after the end and would cut each wait to
      // nothing.
      pump_for(out, err, -1, 50ms);
    }
    if (!status) status = wait_blocking(pid);
    const uint64_t secs = rounded_secs(deadline);
    Error e = Error::make("{}: stopped at its deadline ({} s)", target, secs);
    // Lets a caller tell a deadline from other failures without reading the message.
    e.set_payload(StoppedAtDeadline{secs});
    return fail(std::move(e));
  }

  // Ended: read the outputs to their ends; something it started may still
  // hold a pipe.
  const auto ended = Clock::now();
  while ((out.open() || err.open()) && Clock::now() - ended < 5s)
    pump_for(out, err, -1, 5s - (Clock::now() - ended));
  // Ends what is left of the group, so that whatever holds the pipes lets go of them.
  if (out.open() || err.open()) ::kill(-pid, SIGKILL);
  if (out.open())
    return fail("{}: its output could not be read in full ({} s after it ended; something it started holds the pipe open)",
                target, 5);
  // Unread standard output fails the run, but standard error gets one more second after the KILL;
  // if it is still open then, a note replaces the part that was read.
  const auto killed = Clock::now();
  while (err.open() && Clock::now() - killed < 1s) pump_for(out, err, -1, 1s - (Clock::now() - killed));

  Finished done;
  done.status = *status;
  done.out = std::move(out.got.bytes);
  done.out_capped = out.got.capped;
  if (!err.open()) {
    done.err = std::move(err.got.bytes);
    done.err_capped = err.got.capped;
  } else {
    done.err = std::string(stderr_not_read_note);
  }
  return done;
}

Result<Finished> run_bounded_no_input(const Command& command, std::chrono::nanoseconds deadline) {
  return run_bounded(command, std::nullopt, deadline);
}

Result<Finished> run_bounded_with_input(const Command& command, std::string_view input,
                                        std::chrono::nanoseconds deadline) {
  return run_bounded(command, input, deadline);
}

// Does not list the group as live: a caller who wants stop_all_process_groups to reach the child
// registers it. The output caps have no effect here, since the caller does the reading.
Result<StartedChild> start_child(const Command& command, bool with_input) {
  auto spawned = detail_child_process::spawn_child(command, with_input);
  if (!spawned) return fail(std::move(spawned.error()));
  return StartedChild{spawned->pid, spawned->in, spawned->out, spawned->err};
}

Result<std::optional<int>> poll_child(int32_t pid) { return detail_child_process::try_wait(pid); }

int wait_child(int32_t pid) { return detail_child_process::wait_blocking(pid); }

int open_pidfd(int32_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

ChildTurns child_turns() {
  // The ends first: a child that ends between the two reads shows as still
  // alive, never as not yet started.
  const uint64_t ended = detail_child_process::children_ended.load(std::memory_order_seq_cst);
  const uint64_t started = detail_child_process::children_started.load(std::memory_order_seq_cst);
  return ChildTurns{started, ended};
}

// A set, so a group registered twice is held once and a single unregister removes it.
void register_process_group(int32_t pgid) {
  auto& g = detail_child_process::live_groups();
  std::lock_guard lk(g.mu);
  g.groups.insert(pgid);
}

void unregister_process_group(int32_t pgid) {
  auto& g = detail_child_process::live_groups();
  std::lock_guard lk(g.mu);
  g.groups.erase(pgid);
}

// Gives a copy, so no lock is held while the caller signals the groups and waits for them.
std::vector<int32_t> live_process_groups() {
  auto& g = detail_child_process::live_groups();
  std::lock_guard lk(g.mu);
  return {g.groups.begin(), g.groups.end()};
}

bool signal_process_group(int32_t pgid, std::string_view signal_name) {
  // kill would take 0 as the caller's own group and -1 as every process it may signal; a negative
  // pgid would turn into a single pid.
  if (pgid < 2) return false;
  if (signal_name == "TERM") return ::kill(-pgid, SIGTERM) == 0;
  if (signal_name == "KILL") return ::kill(-pgid, SIGKILL) == 0;
  if (signal_name == "INT") return ::kill(-pgid, SIGINT) == 0;
  if (signal_name == "0") return ::kill(-pgid, 0) == 0;

  // Any other name: the system's kill program knows the names.
  const std::string name(signal_name), group = fmt::format("-{}", pgid);
  // The `--` keeps a group such as "-123" from being read as an option.
  const char* argv[] = {"kill", "-s", name.c_str(), "--", group.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "kill", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  const int status = detail_child_process::wait_blocking(pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Works on a snapshot: a group registered after this moment is not reached.
size_t stop_all_process_groups() { return stop_process_groups(live_process_groups()); }

size_t stop_process_groups(const std::vector<int32_t>& groups) {
  using namespace detail_child_process;
  for (int32_t g : groups) signal_process_group(g, "TERM");
  const auto termed = Clock::now();
  while (Clock::now() - termed < 5s) {
    bool any = false;
    for (int32_t g : groups) {
      // An ended leader that nobody has reaped still answers, so leaving before the 5 s depends on
      // other threads waiting for their children.
      if (signal_process_group(g, "0")) {
        any = true;
        break;
      }
    }
    if (!any) break;
    std::this_thread::sleep_for(100ms);
  }
  for (int32_t g : groups) signal_process_group(g, "KILL");
  // The number of groups given, not of those that were still alive.
  return groups.size();
}

}  // namespace halvorix::bound
