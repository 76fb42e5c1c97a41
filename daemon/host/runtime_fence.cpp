#include "daemon/host/runtime_fence.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"

namespace halvorix::daemon {

namespace detail_runtime_fence {

namespace fs = std::filesystem;

// Run as root of a user namespace of its own, with its own mount and pid
// namespaces and a fresh /proc. Its arguments: the checkout, the attempt
// home, the runtime's dir to put back (or empty), the uid and gid to run as,
// the hidden dirs, "--", then the runtime's command. It opens the kept dirs
// first, covers each hidden dir with an empty tmpfs, puts the kept dirs back
// at their paths from the open descriptors, and runs the runtime in a
// further user namespace as the user again: without any capability over
// these mounts, it cannot lift them.
// Run as root of a user namespace of its own, with its own mount and pid
// namespaces and a fresh /proc. Its arguments: the checkout, the attempt
// home, the runtime's dir or file to put back read-only (or empty), the uid
// and gid to run as, the hidden dirs, "--", then the runtime's command. It
// opens what it puts back first, covers each hidden dir with an empty tmpfs,
// puts the runtime back and then the kept dirs over it, at their paths, from
// the open descriptors, and runs the runtime in a further user namespace as
// the user again: without any capability over these mounts, it cannot lift
// them.
constexpr std::string_view kFenceScript =
    "fail() { echo \"halvorix: the runtime's fence could not be set up: $1\" >&2; exit 125; }\n"
    "co=$1 ah=$2 rp=$3 uid=$4 gid=$5; shift 5\n"
    "exec 3<\"$co\" 4<\"$ah\" || fail 'opening the checkout'\n"
    "if [ -n \"$rp\" ]; then\n"
    "  if [ -d \"$rp\" ]; then rk=dir; else rk=file; fi\n"
    "  exec 5<\"$rp\" || fail 'opening the runtime'\n"
    "fi\n"
    "while [ \"$#\" -gt 0 ] && [ \"$1\" != -- ]; do\n"
    "  mount -t tmpfs -o mode=0700,size=1m,nosuid,nodev halvorix-hidden \"$1\" || fail \"hiding $1\"\n"
    "  shift\n"
    "done\n"
    "shift\n"
    "bind() { mount --no-canonicalize --bind \"/proc/self/fd/$1\" \"$2\" || fail \"keeping $2\"; }\n"
    "if [ -n \"$rp\" ]; then\n"
    "  if [ \"$rk\" = dir ]; then mkdir -p \"$rp\" || fail \"keeping $rp\"\n"
    "  else mkdir -p \"${rp%/*}\" && { [ -e \"$rp\" ] || : > \"$rp\"; } || fail \"keeping $rp\"; fi\n"
    "  bind 5 \"$rp\"\n"
    "  mount -o remount,bind,ro \"$rp\" || fail \"keeping $rp read-only\"\n"
    "fi\n"
    "mkdir -p \"$co\" \"$ah\" || fail 'keeping the checkout'\n"
    "bind 3 \"$co\"\n"
    "bind 4 \"$ah\"\n"
    "exec 3<&- 4<&- 5<&-\n"
    "cd \"$co\" || fail 'entering the checkout'\n"
    // The runtime is no namespace's first process, so a TERM at its
    // deadline reaches it; when this shell ends, so does all it left.
    "unshare --user --map-user=\"$uid\" --map-group=\"$gid\" -- \"$@\" &\n"
    "wait $!\n";

// A path made whole: resolved where it exists, else made absolute.
fs::path whole(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (!ec) return c;
  return fs::absolute(p, ec).lexically_normal();
}

// `a` is `b` or lies inside it.
bool inside(const fs::path& a, const fs::path& b) {
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// The program as the child would find it on `path_var`; none when it is
// not found (the run then fails as it would unfenced).
std::optional<fs::path> find_program(const std::string& program, const std::string& path_var) {
  if (program.find('/') != std::string::npos) return whole(program);
  for (std::string_view dir : base::split_at(path_var, ':')) {
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return whole(candidate);
  }
  return std::nullopt;
}

}  // namespace detail_runtime_fence

Result<bound::Command> fenced_runtime_command(const RuntimeFence& fence, const FenceKept& kept, bound::Command run) {
  namespace d = detail_runtime_fence;
  namespace fs = std::filesystem;
  std::vector<fs::path> hidden;
  for (const fs::path& h : fence.hidden) {
    if (h.empty()) continue;
    std::error_code ec;
    if (!fs::is_directory(h, ec)) continue;
    hidden.push_back(d::whole(h));
  }
  // A dir inside another hidden one is hidden with it (and, once that is
  // covered, no longer there to cover).
  std::sort(hidden.begin(), hidden.end());
  hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
  for (size_t i = 0; i < hidden.size();) {
    bool within = false;
    for (size_t j = 0; j < hidden.size(); ++j)
      if (j != i && d::inside(hidden[i], hidden[j])) within = true;
    if (within) hidden.erase(hidden.begin() + long(i));
    else ++i;
  }
  const fs::path checkout = d::whole(kept.checkout);
  const fs::path home = d::whole(kept.home);
  for (const fs::path& h : hidden)
    if (h != checkout && h != home && (d::inside(h, checkout) || d::inside(h, home)))
      return fail("{} lies inside what the runtime works in ({}): it cannot be hidden from it", h.string(),
                  d::inside(h, checkout) ? checkout.string() : home.string());

  // A program under a hidden dir (a runtime installed in the user's home) is
  // run by its real path, its dir put back read-only; the file alone when
  // that dir is a hidden one or holds one, or holds what the runtime works in.
  std::string path_var;
  if (auto it = run.env.find("PATH"); it != run.env.end() && it->second) path_var = *it->second;
  else if (!run.clear_env)
    if (const char* p = std::getenv("PATH")) path_var = p;
  std::string runtime_kept;
  if (auto found = d::find_program(run.program, path_var)) {
    for (const fs::path& h : hidden)
      if (d::inside(*found, h)) {
        const fs::path dir = found->parent_path();
        bool whole_dir = !d::inside(checkout, dir) && !d::inside(home, dir);
        for (const fs::path& other : hidden) whole_dir = whole_dir && !d::inside(other, dir);
        runtime_kept = whole_dir ? dir.string() : found->string();
        run.program = found->string();
        break;
      }
  }

  bound::Command fenced(fence.unshare, {"--user", "--map-root-user", "--mount", "--pid", "--fork", "--kill-child",
                                        "--mount-proc", "--propagation", "private", "--", "/bin/sh", "-c",
                                        std::string(d::kFenceScript), "halvorix-fence", checkout.string(),
                                        home.string(), runtime_kept, std::to_string(::getuid()),
                                        std::to_string(::getgid())});
  for (const fs::path& h : hidden) fenced.args.push_back(h.string());
  fenced.args.push_back("--");
  fenced.args.push_back(run.program);
  fenced.args.insert(fenced.args.end(), run.args.begin(), run.args.end());
  fenced.cwd = run.cwd;
  fenced.clear_env = run.clear_env;
  fenced.env = run.env;
  fenced.stdout_cap = run.stdout_cap;
  fenced.stderr_cap = run.stderr_cap;
  fenced.own_session = run.own_session;
  fenced.output_file = run.output_file;
  return fenced;
}

std::optional<std::string> runtime_fence_unavailable(const RuntimeFence& fence, const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  // Attempts probe side by side: each in a dir of its own.
  const fs::path dir = scratch / fmt::format(".fence-probe-{}-{}", ::getpid(), core::new_unique_id());
  std::error_code ec;
  fs::create_directories(dir / "hidden" / "kept", ec);
  if (ec) return fmt::format("making {}: {}", dir.string(), ec.message());
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } gone{dir};
  RuntimeFence probe = fence;
  probe.hidden = {dir / "hidden"};
  bound::Command run("/bin/sh", {"-c", "test -d \"$1\" && ! test -e \"$2\"", "probe", (dir / "hidden/kept").string(),
                                 (dir / "hidden/other").string()});
  run.clear_env = true;
  run.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  std::ofstream(dir / "hidden/other").flush();
  auto fenced = fenced_runtime_command(probe, {dir / "hidden/kept", dir / "hidden/kept"}, std::move(run));
  if (!fenced) return fenced.error().to_string();
  auto done = bound::run_bounded_no_input(*fenced, 30s);
  if (!done) return done.error().to_string();
  if (done->success()) return std::nullopt;
  const std::string said(base::trim_unicode_space(base::utf8_lossy(done->err)));
  if (!said.empty()) return fmt::format("{} said: {}", fence.unshare, said);
  return fmt::format("{} ended with status {}", fence.unshare, done->exited() ? done->code() : -done->signal());
}

}  // namespace halvorix::daemon
