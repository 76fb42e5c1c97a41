// The host's session on one open link: runs the install's shells as the
// tenants' check users, streams their output and exit codes back, reports
// the load, drains and resumes on the install's word, keeps tenants apart
// on a shared host, and leaves when asked.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/guarded.hpp"
#include "bound/wake_fd.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/pull/host_agent.hpp"
#include "forge/forge_helpers.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_host_session {

using Clock = std::chrono::steady_clock;
constexpr const char* kPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Input for one run's standard input, handed to its feeder thread.
struct Feed {
  bound::Guarded<std::deque<std::string>> chunks{bound::leaf_lock_level};
  std::atomic<bool> closed{false};
  int wake = ::eventfd(0, EFD_CLOEXEC);
  ~Feed() {
    if (wake >= 0) ::close(wake);
  }
  void push(std::string bytes) {
    chunks.lock()->push_back(std::move(bytes));
    poke();
  }
  void close_input() {
    closed.store(true, std::memory_order_release);
    poke();
  }
  void poke() {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

void feed_loop(std::shared_ptr<Feed> feed, int fd) {
  ::signal(SIGPIPE, SIG_IGN);
  bool broken = false;
  for (;;) {
    std::deque<std::string> got;
    got.swap(*feed->chunks.lock());
    for (const std::string& c : got) {
      for (size_t at = 0; !broken && at < c.size();) {
        const ssize_t n = ::write(fd, c.data() + at, c.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          broken = true;
          break;
        }
        at += size_t(n);
      }
    }
    if (broken || (feed->closed.load(std::memory_order_acquire) && feed->chunks.lock()->empty())) break;
    uint64_t v = 0;
    (void)!::read(feed->wake, &v, sizeof v);
  }
  ::close(fd);
}

struct Shared {
  bound::Guarded<std::deque<nlohmann::json>> outbox{bound::leaf_lock_level};
  bound::Guarded<std::vector<uint64_t>> finished{bound::leaf_lock_level};
  // Rung with each message queued: the link's loop sends it at once.
  bound::WakeFd wake;
  void queue(nlohmann::json m) {
    outbox.lock()->push_back(std::move(m));
    wake.ring();
  }
};

void job_loop(std::shared_ptr<Shared> shared, uint64_t run, bound::StartedChild child) {
  pollfd fds[2] = {{child.stdout_fd, POLLIN, 0}, {child.stderr_fd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      shared->queue(nlohmann::json{
          {"t", "out"}, {"run", run}, {"data", forge::base64_encode(std::string_view(buf, size_t(n)))}});
    }
  }
  const int status = bound::wait_child(child.pid);
  bound::unregister_process_group(child.pid);
  const nlohmann::json code = WIFEXITED(status) ? nlohmann::json(WEXITSTATUS(status)) : nlohmann::json(nullptr);
  shared->finished.lock()->push_back(run);
  shared->queue(nlohmann::json{{"t", "exit"}, {"run", run}, {"code", code}});
}

struct Pending {
  std::string tenant;
  std::string account;
  bool job = true;
  std::vector<std::string> chunks;
  bool eof = false;
};

struct Running {
  std::string tenant;
  std::shared_ptr<Feed> feed;
};

std::optional<uint64_t> run_of(const nlohmann::json& m) {
  auto it = m.find("run");
  if (it == m.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}


class Session {
 public:
  Session(const AgentSettings& s, exec::WireLink& wire) : s_(s), wire_(wire) {}

  Result<AgentEnd> run() {
    auto last_load = Clock::now() - s_.load_every;
    auto heard = Clock::now();
    for (;;) {
      std::vector<uint64_t> done;
      done.swap(*shared_->finished.lock());
      for (uint64_t r : done) {
        running_.erase(r);
        finished_.insert(r);
      }
      start_pending();
      if (leave_requested(s_) && running_.empty()) {
        // What the job threads queued goes first.
        HX_TRY(send_outbox());
        wire_.stream().set_deadline(std::chrono::seconds(10));
        HX_TRY(wire_.send_json(nlohmann::json{{"t", "bye"}}));
        (void)wire_.send_frame(8, "");
        return AgentEnd::left;
      }
      if (Clock::now() - last_load >= s_.load_every) {
        exec::Report f = machine_facts(uint32_t(running_.size()));
        f.draining = drain_ || leave_requested(s_);
        queue(nlohmann::json{{"t", "load"}, {"facts", exec::report_json(f)}});
        last_load = Clock::now();
      }
      HX_TRY(send_outbox());
      // Asleep until the install sends, a job queues a message, or the next
      // load report is due; a leave asked for is seen within a second.
      const auto wait = std::clamp<std::chrono::nanoseconds>(last_load + s_.load_every - Clock::now(),
                                                             std::chrono::milliseconds(50), std::chrono::seconds(1));
      exec::WireLink::Received got;
      switch (wire_.wait(shared_->wake.fd(), wait)) {
        case exec::WireWait::woken: shared_->wake.drain(); break;
        case exec::WireWait::timed_out: break;
        case exec::WireWait::readable: {
          wire_.stream().set_deadline(std::chrono::milliseconds(50));
          HX_ASSIGN(got, wire_.recv());
          break;
        }
      }
      if (got.arrived) heard = Clock::now();
      for (const auto& m : got.messages) {
        if (!m.is_object()) continue;
        const std::string t = base::json_text_member(m, "t");
        if (t == "remove") {
          (void)wire_.send_frame(8, "");
          return AgentEnd::removed;
        }
        handle(t, m);
      }
      if (Clock::now() - heard > s_.quiet) return fail("the install went quiet");
    }
  }

 private:
  void queue(nlohmann::json m) { shared_->queue(std::move(m)); }
  // A refused run is done with: the input that follows its start is
  // dropped quietly, so its refusal stays the reason the install reads.
  void refuse(uint64_t run, std::string_view why) {
    finished_.insert(run);
    queue(nlohmann::json{{"t", "refuse"}, {"run", run}, {"why", why}});
  }

  Status send_outbox() {
    std::deque<nlohmann::json> out;
    out.swap(*shared_->outbox.lock());
    if (out.empty()) return ok();
    wire_.stream().set_deadline(std::chrono::seconds(30));
    for (const auto& m : out) HX_TRY(wire_.send_json(m));
    return ok();
  }

  void handle(const std::string& t, const nlohmann::json& m) {
    if (t == "drain") drain_ = true;
    else if (t == "resume") drain_ = false;
    else if (t == "start") on_start(m);
    else if (t == "in") on_in(m);
    else if (t == "eof") on_eof(m);
  }

  void on_start(const nlohmann::json& m) {
    auto run = run_of(m);
    if (!run) return;
    Pending p;
    p.tenant = base::json_text_member(m, "tenant");
    p.account = base::json_text_member(m, "run_as");
    if (auto it = m.find("job"); it != m.end() && it->is_boolean()) p.job = it->get<bool>();
    if (drain_ || leave_requested(s_)) return refuse(*run, "the host is draining");
    if (auto why = check_tenant_user(s_.joined.tenant, p.tenant, p.account)) return refuse(*run, *why);
    if (!s_.shell_command) {
      if (auto why = check_account(p.account)) return refuse(*run, *why);
    }
    pending_[*run] = std::move(p);
  }

  void on_in(const nlohmann::json& m) {
    auto run = run_of(m);
    if (!run) return;
    auto data = m.find("data");
    if (data == m.end() || !data->is_string()) return;
    auto bytes = forge::base64_decode(data->get_ref<const std::string&>());
    if (!bytes) return;
    if (auto r = running_.find(*run); r != running_.end()) return r->second.feed->push(std::move(*bytes));
    if (auto p = pending_.find(*run); p != pending_.end()) return p->second.chunks.push_back(std::move(*bytes));
    if (finished_.contains(*run)) return;
    refuse(*run, "no such shell on this host");
  }

  void on_eof(const nlohmann::json& m) {
    auto run = run_of(m);
    if (!run) return;
    if (auto r = running_.find(*run); r != running_.end()) return r->second.feed->close_input();
    if (auto p = pending_.find(*run); p != pending_.end()) p->second.eof = true;
  }

  std::optional<std::string> check_account(const std::string& account) {
    if (auto it = accounts_.find(account); it != accounts_.end()) return it->second;
    std::optional<std::string> why;
    bound::Command c(s_.sudo, {"-n", "-u", account, "--", "id", "-u"});
    c.env["PATH"] = kPath;
    auto r = bound::run_bounded_no_input(c, std::chrono::seconds(30));
    const std::string_view out = r ? base::trim_unicode_space(r->out) : std::string_view();
    const bool digits = !out.empty() && out.size() <= 10 && out.find_first_not_of("0123456789") == std::string_view::npos;
    if (!r || !r->success() || !digits) {
      why = fmt::format(
          "this host cannot run as {} (`sudo -n -u {}`): run `halvorix host join` as root once (it sets the host up), or "
          "make the user",
          account, account);
    } else if (out == "0") {
      why = fmt::format("{} is root", account);
    } else if (auto own = machine_facts(0).uid; own && std::to_string(*own) == out) {
      why = fmt::format("{} is this runner's own user: a check could read the host's key", account);
    }
    accounts_[account] = why;
    return why;
  }

  bool tenant_clean(const std::string& tenant) {
    auto failed = reap_failed_.find(tenant);
    if (failed != reap_failed_.end() && Clock::now() - failed->second < std::chrono::seconds(3)) return false;
    if (reap_tenant(s_, tenant)) {
      reap_failed_.erase(tenant);
      return true;
    }
    reap_failed_[tenant] = Clock::now();
    return false;
  }

  void start_pending() {
    for (auto it = pending_.begin(); it != pending_.end();) {
      const uint64_t run = it->first;
      Pending& p = it->second;
      if (!s_.joined.tenant && p.job) {
        bool other = false;
        for (const auto& [_, r] : running_) other = other || r.tenant != p.tenant;
        if (other) {
          ++it;
          continue;
        }
      }
      bool held = false;
      for (const std::string& t : read_unreaped(s_.host_dir)) {
        bool busy = false;
        for (const auto& [_, r] : running_) busy = busy || r.tenant == t;
        if (busy) continue;
        if (!tenant_clean(t) && t != p.tenant) held = true;
      }
      if (held) {
        ++it;
        continue;
      }
      // The tenant is marked for reaping before its shell starts; a mark
      // already there is not written again.
      if (auto unreaped = read_unreaped(s_.host_dir); unreaped.insert(p.tenant).second)
        (void)write_unreaped(s_.host_dir, unreaped);
      bound::Command c;
      if (s_.shell_command) {
        c.program = s_.shell_command->front();
        c.args.assign(s_.shell_command->begin() + 1, s_.shell_command->end());
        c.args.push_back(p.tenant);
      } else {
        c.program = s_.sudo;
        c.args = {"-n", "-u", p.account, "--", "bash", "--noprofile", "--norc", "-s"};
      }
      c = bound::clear_child_environment(std::move(c));
      c.env["PATH"] = kPath;
      c.cwd = "/";
      auto child = bound::start_child(c, true);
      if (!child || child->stdin_fd < 0) {
        refuse(run, fmt::format("starting the shell: {}", child ? std::string("no stdin") : child.error().to_string()));
        it = pending_.erase(it);
        continue;
      }
      bound::register_process_group(child->pid);
      auto feed = std::make_shared<Feed>();
      for (std::string& chunk : p.chunks) feed->push(std::move(chunk));
      if (p.eof) feed->close_input();
      // A thread that cannot start ends the shell it was for: nothing else
      // would read its output or reap it.
      const auto abandon = [&](bool feeding, std::string_view why) {
        ::kill(-child->pid, SIGKILL);
        if (feeding) feed->close_input();
        else ::close(child->stdin_fd);
        ::close(child->stdout_fd);
        ::close(child->stderr_fd);
        (void)bound::wait_child(child->pid);
        bound::unregister_process_group(child->pid);
        refuse(run, why);
      };
      if (auto fed = spawn_named_thread("host feed", [feed, fd = child->stdin_fd] { feed_loop(feed, fd); }); !fed) {
        abandon(false, fed.error().to_string());
        it = pending_.erase(it);
        continue;
      }
      if (auto job = spawn_named_thread("host job", [shared = shared_, run, c = *child] { job_loop(shared, run, c); });
          !job) {
        abandon(true, job.error().to_string());
        it = pending_.erase(it);
        continue;
      }
      running_[run] = Running{p.tenant, feed};
      it = pending_.erase(it);
    }
  }

  const AgentSettings& s_;
  exec::WireLink& wire_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool drain_ = false;
  std::map<uint64_t, Pending> pending_;
  std::map<uint64_t, Running> running_;
  std::set<uint64_t> finished_;
  std::map<std::string, std::optional<std::string>> accounts_;
  std::map<std::string, Clock::time_point> reap_failed_;
};

}  // namespace detail_host_session

Result<AgentEnd> host_session(const AgentSettings& s, exec::WireLink& wire) {
  detail_host_session::Session session(s, wire);
  return session.run();
}

std::set<std::string> read_unreaped(const fs::path& host_dir) {
  std::set<std::string> out;
  auto text = base::read_file_if_exists(host_dir / "unreaped");
  if (!text || !*text) return out;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty()) out.insert(std::string(line));
  }
  return out;
}

Status write_unreaped(const fs::path& host_dir, const std::set<std::string>& tenants) {
  std::string text;
  for (const std::string& t : tenants) text += t + "\n";
  return seam::write_file_atomic_mode(host_dir / "unreaped", text, 0600);
}

bool reap_tenant(const AgentSettings& s, const std::string& tenant) {
  if (!s.reap_command) return true;
  bound::Command c(s.reap_command->front(), std::vector<std::string>(s.reap_command->begin() + 1, s.reap_command->end()));
  c.args.push_back(tenant);
  auto r = bound::run_bounded_no_input(c, std::chrono::seconds(10));
  if (!r) {
    std::fprintf(stderr, "halvorix: reaping tenant %s's leftovers: %s\n", tenant.c_str(), r.error().to_string().c_str());
    return false;
  }
  if (!r->success()) {
    std::fprintf(stderr, "halvorix: reaping tenant %s's leftovers: %s\n", tenant.c_str(),
                 std::string(base::trim_unicode_space(r->err)).c_str());
    return false;
  }
  auto left = read_unreaped(s.host_dir);
  left.erase(tenant);
  (void)write_unreaped(s.host_dir, left);
  return true;
}

void reap_leftovers(const AgentSettings& s) {
  if (!s.reap_command) return;
  for (const std::string& t : read_unreaped(s.host_dir)) (void)reap_tenant(s, t);
}

}  // namespace halvorix::daemon
