/*
 * Builds a shell script that probes a work dir as the run_as user, has a caller-supplied runner
 * run it, and turns the printed lines into success or one refusal. Script and reader are joined
 * only by line prefixes such as "uid " and "cannot write ", so both must change together. The
 * second half finds rooms already on a machine: a glob made from shared_workdir lists directories,
 * the tenant is cut out of each path, and the machine is rebound to that tenant.
 */
#include "exec/tenant_rooms.hpp"

#include <fmt/core.h>

#include "config/backend.hpp"
#include "exec/compute_backend.hpp"
#include "exec/list_builders.hpp"
#include "exec/run_as_prelude.hpp"
#include "exec/run_findings.hpp"
#include "exec/shell_quote.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::exec {

namespace detail_tenant_rooms {

// A lone "/" is kept, so the root does not turn into an empty path: "/srv/a//" gives "/srv/a" and
// "/" stays "/".
std::string cut_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// `inner` equals `outer` or lies under it, part by part.
bool inside(std::string_view inner, std::string_view outer) {
  const std::string o = cut_slashes(outer);
  if (inner == o) return true;
  // The root needs its own case, since the test below would look for a second slash after the
  // first.
  if (o == "/") return inner.starts_with("/");
  // The next byte must be a slash, so "/srv/ab" is not inside "/srv/a" while "/srv/a/b" is.
  return inner.starts_with(o) && inner.size() > o.size() && inner[o.size()] == '/';
}

// True when the shared path itself carries the placeholder. It selects the ancestor checks and the
// 0700 work dir in the script, and the advice given when the dir cannot be written.
bool room_mode(const config::Backend& b) {
  return b.shared_workdir && b.shared_workdir->find("{tenant}") != std::string::npos;
}

// Empty lines are kept, one trailing carriage return is dropped, and a final newline adds no extra
// line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> output_lines(std::string_view out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

std::optional<uint32_t> read_uid(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  // Ten digits hold every uint32_t and cannot overflow the 64-bit sum, so the range test after the
  // loop is exact: 4294967295 passes and 4294967296 does not.
  if (rest.empty() || rest.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

}  // namespace detail_tenant_rooms

Result<std::string> tenant_room_script(const config::Backend& entry, const std::vector<std::string>& forbidden,
                                       const std::optional<std::string>& job_dir) {
  using namespace detail_tenant_rooms;
  const std::string w = cut_slashes(entry.workdir);
  HX_ASSIGN(std::string s, run_as_prelude(entry));
  // Without this newline the first command would be joined to the prelude's last line.
  if (!s.empty() && s.back() != '\n') s += '\n';
  s += "echo \"uid $(id -u)\"\n";
  for (const std::string& p : forbidden) {
    const std::string q = shell_quote(p);
    // A directory the user can enter but not list still counts as reached, because names below it
    // that are known can be opened.
    s += fmt::format("if [ -r {0} ] || {{ [ -d {0} ] && [ -x {0} ]; }}; then printf 'reaches %s\\n' {0}; fi\n", q);
  }
  const std::string qw = shell_quote(w);
  if (room_mode(entry)) {
    s += "bad=\n";
    // Walks the parents of the work dir, not the dir itself: /srv/rooms/acme tests /srv/rooms,
    // /srv and then /. A parent owned by the user is let through, which is what allows a room
    // under the user's own home.
    std::string a = w;
    while (true) {
      const size_t slash = a.rfind('/');
      if (slash == std::string::npos) break;
      a = slash == 0 ? std::string("/") : a.substr(0, slash);
      if (!a.empty())
        s += fmt::format("if [ -w {0} ] && [ ! -O {0} ]; then printf 'writable %s\\n' {0}; bad=1; fi\n", shell_quote(a));
      if (a == "/") break;
    }
    // Nothing is made when a parent was reported, as the room is refused anyway. Errors of mkdir
    // and chmod are dropped because the owner and write tests after them decide; chmod also closes
    // a directory that existed before.
    s += fmt::format(
        "if [ -z \"$bad\" ]; then mkdir -p -m 0700 {0} 2>/dev/null; chmod 0700 {0} 2>/dev/null; [ -O {0} ] && [ -w {0} ] "
        "|| printf 'cannot write %s\\n' {0}; fi\n",
        qw);
  } else {
    // Without the placeholder only existence and write access are asked for; owner and mode are
    // not looked at.
    s += fmt::format("mkdir -p {0} 2>/dev/null && [ -w {0} ] || printf 'cannot write %s\\n' {0}\n", qw);
  }
  if (job_dir)
    s += fmt::format("mkdir -p {0} 2>/dev/null && [ -w {0} ] || printf 'cannot write %s\\n' {0}\n", shell_quote(*job_dir));
  return s;
}

// Gives the first rule broken as the answer, so the order of the checks decides which message an
// operator sees.
Status make_tenant_rooms(std::string_view name, const config::Backend& entry, const std::vector<std::string>& forbidden,
                         const std::optional<std::string>& job_dir, const RoomScriptRunner& run,
                         std::optional<uint32_t> forbidden_uid) {
  using namespace detail_tenant_rooms;
  if (!entry.run_as || (entry.kind != config::Kind::local && entry.kind != config::Kind::host)) return ok();
  const std::string& user = *entry.run_as;
  auto refuse = [&](std::string message) { return fail("{}: {}", name, message); };
  const std::string w = cut_slashes(entry.workdir);
  // Compared as path text before the script is built, because running it would already create the
  // work dir inside the forbidden place.
  for (const std::string& p : forbidden)
    if (inside(w, p))
      return refuse(fmt::format("its workdir {} is inside {}, which {} must not reach: give it a workdir of its own", w,
                                cut_slashes(p), user));
  HX_ASSIGN(std::string script, tenant_room_script(entry, forbidden, job_dir));
  auto ran = run(script, 60);
  if (!ran) return refuse(fmt::format("cannot run as {}: {}", user, ran.error().to_string()));
  const std::vector<std::string> lines = output_lines(ran->output);
  // Asked before the uid is looked for, so that this more exact reason is not hidden behind the
  // general "cannot run as" refusal.
  if (auto reason = unsafe_path_note(ran->exited, ran->code, ran->output))
    return refuse(fmt::format("{}'s checks do not start: {} (make each one root's and closed to others: `chown "
                              "root: <dir> && chmod go-w <dir>`)",
                              user, *reason));
  std::optional<uint32_t> uid;
  // A "uid " line without a readable number is passed over: "uid x" followed by "uid 1001" gives
  // 1001.
  for (const std::string& l : lines)
    if (l.starts_with("uid "))
      if ((uid = read_uid(std::string_view(l).substr(4)))) break;
  // No uid line means nothing shows that the script ran as the user. Up to three lines of output
  // are quoted, as they may say why.
  if (!uid) {
    std::string first;
    for (size_t i = 0; i < lines.size() && i < 3; ++i) first += (i ? " / " : "") + lines[i];
    return refuse(fmt::format("cannot run as {} through `sudo -n -u {}` ({}): {}", user, user,
                              config::check_user_how(user), first));
  }
  if (*uid == 0) return refuse(fmt::format("{} is uid 0: root", user));
  // With no forbidden_uid this test is skipped and the others still apply.
  if (forbidden_uid && *uid == *forbidden_uid)
    return refuse(fmt::format("{} is uid {}: the daemon's own user (or a pull host's runner)", user, *uid));
  // Reached paths are gathered into one message, while the write checks below stop at their first
  // line.
  std::string reached;
  for (std::string_view name : reached_names(lines)) {
    if (!reached.empty()) reached += ", ";
    reached += name;
  }
  if (!reached.empty())
    return refuse(fmt::format(
        "{} can read {}: close them to it (the daemon's home is 0700, each tenant's run_as its own user)", user, reached));
  for (const std::string& l : lines)
    if (l.starts_with("writable "))
      return refuse(fmt::format(
          "{} can write {}, above its work dir and not its own: another tenant's build would read what it plants "
          "there; give each tenant a work dir under its own user's home (`useradd --create-home` makes it)",
          user, l.substr(9)));
  for (const std::string& l : lines) {
    if (!l.starts_with("cannot write ")) continue;
    // 13 is the length of "cannot write ". The path may be the work dir or the job dir, since the
    // script prints the same prefix for both.
    const std::string path = l.substr(13);
    if (!entry.shared_workdir)
      return refuse(fmt::format("{} cannot write {} (made by another user? give the backend a workdir of its own)", user,
                                path));
    if (room_mode(entry))
      return refuse(fmt::format(
          "{} cannot make its work dir {}: its home is {}'s own, made with the user (`useradd --create-home {}`)",
          user, path, user, user));
    return refuse(fmt::format(
        "{} cannot write {}: as root, `install -d -o {} -g {} -m 0700 {}`", user, path, user, user, w));
  }
  return ok();
}

// With shared_workdir "/home/{tenant}/work", the path "/home/acme/work/x" leaves "acme/work/x"
// after the prefix; "/work" is found at 4, so the tenant is "acme".
std::optional<std::string> tenant_of_room_dir(const config::Backend& entry, std::string_view path) {
  using namespace detail_tenant_rooms;
  if (!entry.shared_workdir) return std::nullopt;
  const std::string u = cut_slashes(*entry.shared_workdir);
  std::string tenant;
  if (const size_t at = u.find("{tenant}"); at != std::string::npos) {
    const std::string x = u.substr(0, at);
    const std::string y = u.substr(at + 8);
    if (!path.starts_with(x)) return std::nullopt;
    std::string_view r = path.substr(x.size());
    if (!y.empty()) {
      const size_t found = r.find(y);
      if (found == std::string_view::npos) return std::nullopt;
      const size_t end = found + y.size();
      // The suffix must end a path part, so "/home/acme/workshop" belongs to no tenant.
      if (end != r.size() && r[end] != '/') return std::nullopt;
      tenant = std::string(r.substr(0, found));
    } else {
      tenant = std::string(r.substr(0, r.find('/')));
    }
  } else {
    // Here the tenant is the first part below the shared dir. The added slash keeps
    // "/srv/rooms2/a" out of "/srv/rooms".
    if (!path.starts_with(u + "/")) return std::nullopt;
    std::string_view r = path.substr(u.size() + 1);
    tenant = std::string(r.substr(0, r.find('/')));
  }
  // "/home/a/b/work" would give "a/b" and "/home//work" an empty name; neither is a room.
  if (tenant.empty() || tenant.find('/') != std::string::npos) return std::nullopt;
  if (!seam::parse_tenant_id(tenant)) return std::nullopt;
  return tenant;
}

std::string tenant_rooms_script(const config::Backend& entry) {
  using namespace detail_tenant_rooms;
  if (!entry.shared_workdir) return {};
  const std::string u = cut_slashes(*entry.shared_workdir);
  std::string glob;
  // Only the star stays outside the quotes, so the shell expands it and takes the rest literally:
  // '/home/'*'/work'.
  if (const size_t at = u.find("{tenant}"); at != std::string::npos)
    glob = shell_quote(u.substr(0, at)) + "*" + shell_quote(u.substr(at + 8));
  else
    glob = shell_quote(u) + "/*";
  // The -d test also drops the pattern itself, which the shell leaves in place when nothing
  // matches. The closing exit 0 is needed because the loop ends with a failed status when its last
  // entry is no directory.
  return fmt::format("cd / || exit 97\nfor d in {}; do [ -d \"$d\" ] && printf 'tenant\\t%s\\n' \"$d\"; done\nexit 0\n",
                     glob);
}

std::vector<MachineBackend> list_tenant_rooms(const MachineBackend& machine, const RoomScriptRunner& run) {
  using namespace detail_tenant_rooms;
  if (!machine.entry.shared_workdir) return {};
  auto ran = run(tenant_rooms_script(machine.entry), 60);
  if (!ran) return {};
  // The exit status is not looked at; the lines alone decide.
  return tenant_rooms_listed(machine, output_lines(ran->output), machine.entry.bound_tenant, {});
}

std::vector<MachineBackend> tenant_rooms_listed(const MachineBackend& machine, const std::vector<std::string>& lines,
                                                const std::optional<std::string>& skip,
                                                const std::set<std::string>& skipped) {
  std::vector<MachineBackend> out;
  for (const std::string& line : lines) {
    if (!line.starts_with("tenant\t")) continue;
    const auto tenant = tenant_of_room_dir(machine.entry, std::string_view(line).substr(7));
    // An unset skip equals no tenant, so nothing is passed over on its account. Repeated lines for
    // one tenant are not merged.
    if (!tenant || tenant == skip || skipped.contains(*tenant)) continue;
    if (auto bound = machine_for_tenant(machine, *tenant)) out.push_back(std::move(*bound));
  }
  return out;
}

std::optional<MachineBackend> machine_for_tenant(const MachineBackend& machine, std::string_view tenant) {
  std::optional<config::Backend> entry = config::rebind_backend(machine.entry, tenant);
  if (!entry) return std::nullopt;
  // Copied whole before the entry is replaced, so that the other fields carry over to the bound
  // machine.
  MachineBackend out = machine;
  out.entry = std::move(*entry);
  return out;
}

RoomScriptRunner lease_room_runner(ComputeBackend& backend, const Lease& lease, std::string tenant) {
  // The lease and tenant are copied into the runner and may go away before it is called; the
  // backend is held by reference. Each call makes its own cancel token, so the run is not tied to
  // a cancel of the caller's.
  return [&backend, lease, tenant = std::move(tenant)](const std::string& script,
                                                       uint64_t limit) -> Result<RoomScriptRun> {
    RunRequest req;
    req.name = lease.id;
    req.tenant = tenant;
    req.dir = lease.dir;
    req.script = script;
    req.limit_secs = limit;
    HX_ASSIGN(RunResult ran, backend.run_cancellable(req, seam::new_cancel()));
    return RoomScriptRun{ran.exited, ran.code, ran.output};
  };
}

}  // namespace halvorix::exec
