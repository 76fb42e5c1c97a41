/*
 * Runs git for an agent host and undoes what an agent may have left in a checkout. run_host_git is
 * the one place a git process is started; scrub_checkout uses it to list the old config, keeps the
 * layout keys through scrubbed_config and writes a new file with one origin.
 * rebuild_attempt_commits reaches git through a function its caller supplies, and passes each
 * message through strip_attribution. Nothing is kept between calls except what lies on disk. A
 * checkout has to be scrubbed before a command that relies on its origin.
 */
#include "daemon/host/checkout_safety.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/core.h>
#include <fmt/format.h>
#include <openssl/x509.h>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "daemon/facts/small_functions.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_checkout_safety {

namespace fs = std::filesystem;

// The keys of a repository's layout, the only ones a rewrite keeps.
constexpr std::string_view kLayoutKeys[] = {
    "core.repositoryformatversion", "core.filemode",         "core.bare",
    "core.logallrefupdates",        "core.ignorecase",       "core.precomposeunicode",
    "core.symlinks",                "extensions.objectformat", "extensions.refstorage"};

// What git may keep of the host's own environment: its ssh agent and forge
// login among them.
// the roots it trusts for TLS among them.
constexpr const char* kGitEnvKept[] = {"PATH",           "HOME",          "USER",           "LANG",
                                       "TMPDIR",         "XDG_CONFIG_HOME", "SSH_AUTH_SOCK", "GH_TOKEN",
                                       "GITHUB_TOKEN",   "GIT_SSL_CAINFO",  "GIT_SSL_CAPATH", "SSL_CERT_FILE",
                                       "SSL_CERT_DIR"};

std::string trim_end(std::string_view text) { return std::string(base::trim_unicode_space_end(text)); }

// Lets through only ASCII letters, digits and hyphens, so a value can be written back unquoted: no
// newline, bracket or quote can open another section or key. An empty value passes too.
bool plain_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Backslash and double quote are the characters escaped here, because the result is placed between
// double quotes in the config text.
std::string quoted_config_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The new config text from `git config --list -z` output (none: no file).
std::string scrubbed_config(const std::optional<std::string>& listed, std::string_view url) {
  // An ordered map, so the output does not depend on the input's order of sections: `core` is
  // written before `extensions`.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
  if (listed) {
    for (std::string_view entry : base::split_at(*listed, '\0')) {
      const size_t nl = entry.find('\n');
      // With -z each entry is the key, a newline, then the value. A key without a value has no
      // newline and is dropped, as is the empty piece after the last NUL.
      if (nl == std::string_view::npos) continue;
      const std::string_view key = entry.substr(0, nl);
      const std::string_view value = entry.substr(nl + 1);
      const std::string lower = base::ascii_lower(key);
      const bool layout = std::any_of(std::begin(kLayoutKeys), std::end(kLayoutKeys),
                                      [&](std::string_view k) { return k == lower; });
      // A key must be on the layout list and its value plain. `core.bare` with `false` is kept;
      // `core.hookspath` is dropped by its name, and `core.bare` with `a b` by its value.
      if (!layout || !plain_value(value)) continue;
      // The layout keys have exactly one dot, so the first dot parts section from name:
      // `core.filemode` becomes `filemode` under `[core]`.
      const size_t dot = lower.find('.');
      sections[lower.substr(0, dot)].emplace_back(lower.substr(dot + 1), std::string(value));
    }
  }
  std::string out;
  for (const auto& [section, keys] : sections) {
    out += fmt::format("[{}]\n", section);
    for (const auto& [name, value] : keys) out += fmt::format("\t{} = {}\n", name, value);
  }
  // The origin is written from the given URL alone; a remote in the old config never reaches this
  // text, since no `remote.` key is a layout key.
  out += fmt::format("[remote \"origin\"]\n\turl = \"{}\"\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
                     quoted_config_value(url));
  return out;
}

}  // namespace detail_checkout_safety

Result<std::string> run_host_git(const std::filesystem::path& home, const std::filesystem::path& checkout,
                                 const std::vector<std::string>& args, const EnvPairs& env) {
  namespace d = detail_checkout_safety;
  // These settings stand before the subcommand, where git reads them as overrides of every config
  // file, the checkout's own included.
  bound::Command c("git", {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "core.pager=cat"});
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.clear_env = true;
  for (const char* name : d::kGitEnvKept)
    if (const char* v = std::getenv(name)) c.env[name] = std::string(v);
  // HOME replaces the inherited value, and the caller's pairs come after both. A GIT_SSL_CAINFO
  // from host_git_ca_env therefore wins over the one kept from the host's environment.
  c.env["HOME"] = home.string();
  for (const auto& [k, v] : env) c.env[k] = v;
  c.cwd = checkout.string();
  const std::string shown = fmt::format("{}", fmt::join(args, " "));
  auto ran = bound::run_bounded_no_input(c, std::chrono::seconds(bound::current_deadlines().git));
  if (!ran) return fail(std::move(ran).error().context("git {}", shown));
  if (!ran->success())
    return fail("git {} failed: {}", shown, base::trim_unicode_space(base::utf8_lossy(ran->err)));
  // With the trailing newline gone, the output of `rev-parse` or `commit-tree` can be passed on as
  // an argument unchanged, which rebuild_attempt_commits does.
  return d::trim_end(base::utf8_lossy(ran->out));
}

Result<EnvPairs> host_git_ca_env(const std::filesystem::path& dir, const std::optional<std::string>& ca_pem) {
  // Without an authority, or with a blank one, no file is written and git keeps the roots it would
  // use anyway.
  if (!ca_pem || base::trim_unicode_space(*ca_pem).empty()) return EnvPairs{};
  std::string roots_file;
  // The first variable that is set and not empty wins. The bundle must carry the old roots as
  // well, because GIT_SSL_CAINFO names the file git uses in place of its default one.
  for (const char* name : {"GIT_SSL_CAINFO", "SSL_CERT_FILE"})
    if (const char* v = std::getenv(name); v && *v) {
      roots_file = v;
      break;
    }
  if (roots_file.empty()) roots_file = X509_get_default_cert_file();
  std::string bundle;
  if (auto roots = base::read_file_if_exists(roots_file); roots && *roots) bundle = **roots;
  // A PEM block's BEGIN line has to start a line of its own, so a roots file without a final
  // newline gets one before the authority is appended.
  if (!bundle.empty() && !bundle.ends_with('\n')) bundle += '\n';
  bundle += *ca_pem;
  if (!bundle.ends_with('\n')) bundle += '\n';
  const std::filesystem::path file = dir / "git-ca.pem";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("making {}: {}", dir.string(), ec.message());
  HX_TRY(seam::write_file_atomic_mode(file, bundle, 0644));
  return EnvPairs{{"GIT_SSL_CAINFO", file.string()}};
}

// Nothing is put between the two parts, so the clone base must bring its own separator: `BASE/`
// and `owner/name` give `BASE/owner/name.git`.
std::string origin_url(std::string_view clone_base, std::string_view repo) {
  return fmt::format("{}{}.git", clone_base, repo);
}

Status scrub_checkout(const std::filesystem::path& home, std::string_view clone_base,
                      const std::filesystem::path& checkout, std::string_view repo) {
  namespace fs = std::filesystem;
  const fs::path git_dir = checkout / ".git";
  std::error_code ec;
  // The status of the link itself, not of its target: a `.git` that is a symbolic link or a file
  // pointing elsewhere is refused below.
  const fs::file_status st = fs::symlink_status(git_dir, ec);
  if (ec) return fail("{}: {}", git_dir.string(), ec.message());
  if (!fs::is_directory(st)) return fail("the checkout's .git is not a directory");
  // `commondir` makes git take its shared files, the config among them, from another directory,
  // and `config.worktree` can add settings beside the config. Either would get round the rewrite
  // below. Removing a file that is not there is no error.
  for (const char* name : {"commondir", "config.worktree"}) {
    fs::remove(git_dir / name, ec);
    if (ec) return fail("removing {}: {}", (git_dir / name).string(), ec.message());
  }
  std::optional<std::string> listed;
  const fs::path config = git_dir / "config";
  if (fs::symlink_status(config, ec).type() != fs::file_type::not_found && !ec) {
    // With -f git lists this one file and, by default, does not follow its include directives.
    HX_ASSIGN(std::string text, run_host_git(home, checkout, {"config", "-f", ".git/config", "--list", "-z"}));
    listed = std::move(text);
  }
  // A symbolic link in its place is replaced, never written through.
  return seam::write_file_atomic(config, detail_checkout_safety::scrubbed_config(listed, origin_url(clone_base, repo)));
}

// Each line is judged with its outer white space cut but kept as it was, so indentation survives.
// If every line goes, the message is a single newline.
std::string strip_attribution(std::string_view message) {
  std::string out;
  bool first = true;
  for (std::string_view line : base::split_at(message, '\n')) {
    if (!keep_commit_line(base::trim_unicode_space(line))) continue;
    // A flag rather than a test for empty output: when the first kept line is empty, the next one
    // must still begin on a new line.
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  out = detail_checkout_safety::trim_end(out);
  out += '\n';
  return out;
}

// Works one commit at a time and only adds objects: `commit-tree` moves no branch, so the caller
// has to point the branch at the returned commit.
Result<std::optional<std::string>> rebuild_attempt_commits(const CheckoutGit& git, const std::vector<std::string>& bases,
                                                           std::string_view head, const CommitIdentity& identity,
                                                           const std::filesystem::path& message_file) {
  std::vector<std::string> list = {"rev-list", "--reverse", std::string(head), "--not"};
  list.insert(list.end(), bases.begin(), bases.end());
  HX_ASSIGN(std::string listed, git(list, {}));
  if (base::trim_unicode_space(listed).empty()) return std::optional<std::string>();
  const EnvPairs env = {{"GIT_AUTHOR_NAME", identity.name},
                        {"GIT_AUTHOR_EMAIL", identity.email},
                        {"GIT_COMMITTER_NAME", identity.name},
                        {"GIT_COMMITTER_EMAIL", identity.email}};
  // From old commit id to new. With base B and commits C1 and C2, C1 keeps parent B, which is not
  // in the map, and C2 gets the new C1. This needs a parent to be made before its child, hence the
  // oldest-first list.
  std::map<std::string, std::string> made;
  std::string last;
  for (std::string_view commit : base::unicode_words(listed)) {
    const std::string c(commit);
    HX_ASSIGN(std::string tree, git({"show", "-s", "--format=%T", c}, {}));
    HX_ASSIGN(std::string parents, git({"show", "-s", "--format=%P", c}, {}));
    HX_ASSIGN(std::string message, git({"show", "-s", "--format=%B", c}, {}));
    // The message goes through a file because the git function takes arguments and environment
    // only, with no way to give standard input. The file is overwritten for each commit.
    HX_TRY(seam::write_file_atomic(message_file, strip_attribution(message)));
    std::vector<std::string> args = {"commit-tree", tree};
    // One `-p` for each parent in the old order, so a merge stays a merge; a root commit gets
    // none.
    for (std::string_view p : base::unicode_words(parents)) {
      auto it = made.find(std::string(p));
      args.push_back("-p");
      args.push_back(it == made.end() ? std::string(p) : it->second);
    }
    args.push_back("-F");
    args.push_back(message_file.string());
    HX_ASSIGN(std::string fresh, git(args, env));
    made[c] = fresh;
    last = std::move(fresh);
  }
  return std::optional<std::string>(std::move(last));
}

}  // namespace halvorix::daemon
