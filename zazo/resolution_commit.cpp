/*
 * Reads path names out of git patch text and turns a patch into a two-parent commit. patch_paths
 * passes each "diff --git" header to header_names, which relies on unquote_git_path for quoted
 * names. commit_patch_resolution works in a scratch clone: it checks out the follow-up, applies
 * the patch to the index, writes the tree, commits it and pushes the result back. That order
 * matters, as each step reads what the one before left in the clone.
 */
#include "zazo/resolution_commit.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "zazo/hardened.hpp"
#include "zazo/worktree_files.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_resolution_commit {

// The name after a prefix ("a/", "b/"), or none.
std::optional<std::string> without(std::optional<std::string> name, std::string_view prefix) {
  if (!name || !name->starts_with(prefix)) return std::nullopt;
  return name->substr(prefix.size());
}

// The two names of one "diff --git " header's rest.
std::pair<std::string, std::string> header_names(std::string_view rest) {
  if (rest.empty()) return {"", ""};
  // An unreadable header yields its whole rest as both names, so the caller still sees something
  // instead of losing the entry.
  const std::pair<std::string, std::string> fallback{std::string(rest), std::string(rest)};
  if (rest.starts_with('"')) {
    auto a = unquote_git_path(rest);
    if (!a || !a->second.starts_with(' ')) return fallback;
    const std::string_view after = a->second.substr(1);
    std::optional<std::string> b;
    if (after.starts_with('"')) {
      if (auto q = unquote_git_path(after)) b = std::move(q->first);
    } else {
      b = std::string(after);
    }
    auto old_name = without(std::move(a->first), "a/");
    auto new_name = without(std::move(b), "b/");
    if (!old_name || !new_name) return fallback;
    return {*old_name, *new_name};
  }
  if (rest.starts_with("a/") && rest.size() > 2) {
    const std::string_view s = rest.substr(2);
    // X, " b/", X: the split at the middle.
    if (s.size() >= 3 && (s.size() - 3) % 2 == 0) {
      // Unquoted names have no escape for spaces, so equal halves are tried first. "p b/q b/p b/q"
      // has 13 bytes, half is 5, and both sides are "p b/q"; splitting at the first " b/" would
      // give "p".
      const size_t half = (s.size() - 3) / 2;
      const std::string_view x = s.substr(0, half);
      if (s.substr(half, 3) == " b/" && s.substr(half + 3) == x) return {std::string(x), std::string(x)};
    }
    // Git quotes each name separately, so a plain old name can precede a quoted new one.
    if (const size_t q = s.find(" \"b/"); q != std::string_view::npos) {
      if (auto b = unquote_git_path(s.substr(q + 1)))
        if (auto new_name = without(std::move(b->first), "b/")) return {std::string(s.substr(0, q)), *new_name};
      return fallback;
    }
    // A rename such as "old b/new" has unequal halves and is split at the first " b/".
    if (const size_t b = s.find(" b/"); b != std::string_view::npos)
      return {std::string(s.substr(0, b)), std::string(s.substr(b + 3))};
    return fallback;
  }
  return fallback;
}

}  // namespace detail_resolution_commit

std::optional<std::pair<std::string, std::string_view>> unquote_git_path(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string bytes;
  size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    // Bytes are converted to text only at the closing quote, because one character may span
    // several escapes: \303\251 is a single two-byte character.
    if (c == '"') return std::pair<std::string, std::string_view>{base::utf8_lossy(bytes), text.substr(i + 1)};
    if (c != '\\') {
      bytes.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    // The two tables run in parallel: 'n' is at index 3, and kControls[3] is 10, the line feed.
    static constexpr std::string_view kLetters = "abfnrtv";
    static constexpr char kControls[] = {7, 8, 12, 10, 13, 9, 11};
    if (const size_t k = kLetters.find(e); k != std::string_view::npos) {
      bytes.push_back(kControls[k]);
      i += 2;
    } else if (e >= '0' && e <= '7') {
      if (i + 3 >= text.size()) return std::nullopt;
      unsigned v = 0;
      for (size_t d = 1; d <= 3; ++d) {
        const char o = text[i + d];
        if (o < '0' || o > '7') return std::nullopt;
        v = v * 8 + unsigned(o - '0');
      }
      // Three octal digits can reach 511, so \400 (256) is refused as no byte.
      if (v > 255) return std::nullopt;
      bytes.push_back(static_cast<char>(v));
      i += 4;
    } else {
      // An escaped quote or backslash ends up here and stands for itself.
      bytes.push_back(e);
      i += 2;
    }
  }
  return std::nullopt;
}

std::vector<std::string> patch_paths(std::string_view patch) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    // Both names of an unrenamed file are equal, so the second add is dropped.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  size_t at = 0;
  while (at < patch.size()) {
    size_t nl = patch.find('\n', at);
    std::string_view line = patch.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? patch.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Lines of file content in a patch start with a space, '+' or '-', so a header quoted inside a
    // file does not match.
    if (line.size() < 11 || !line.starts_with("diff --git ")) continue;
    auto [a, b] = detail_resolution_commit::header_names(line.substr(11));
    add(std::move(a));
    add(std::move(b));
  }
  return out;
}

Result<std::string> commit_patch_resolution(const PatchResolution& in) {
  HX_TRY(prepare_scratch(in.scratch_dir));
  // The steps run in a lambda so that an early return from a failed one still reaches
  // discard_scratch.
  auto made = [&]() -> Result<std::string> {
    const std::filesystem::path& dir = in.scratch_dir;
    HX_ASSIGN(std::string source, clone_source(in.repo_dir));
    HX_TRY(clone_shared(dir, source));
    // A default git clone takes only branches and tags, so the pinned ref is fetched by name.
    HX_TRY(hardened_git_text(dir, {"fetch", "-q", "origin", fmt::format("refs/halvorix/c/{}", in.followup_commit)}));
    HX_TRY(hardened_git_text(dir, {"checkout", "-q", "--detach", in.followup_commit}));
    // git apply rejects empty input, so a blank patch must skip it; the follow-up's tree is then
    // committed as it is.
    if (!trim_zazo_text(in.patch).empty()) {
      HX_TRY(write_worktree_file(dir, ".git/HALVORIX_PATCH", in.patch));
      // --index is needed because write-tree reads the index, not the work tree.
      HX_TRY(hardened_git_text(dir, {"apply", "--index", "--binary", (dir / ".git" / "HALVORIX_PATCH").string()}));
    }
    HX_ASSIGN(uint64_t first_time, commit_time(dir, in.first_parent));
    HX_ASSIGN(uint64_t second_time, commit_time(dir, in.second_parent));
    const EnvPairs env = commit_environment(in.identity, first_time, second_time);
    HX_ASSIGN(std::string tree, hardened_git_text(dir, {"write-tree"}));
    HX_TRY(write_worktree_file(dir, ".git/HALVORIX_RESOLUTION", in.message));
    // Only the follow-up's tree is used; it is not a parent, so it does not enter the history.
    HX_ASSIGN(std::string commit, hardened_git_text(dir,
                                                    {"commit-tree", tree, "-p", in.first_parent, "-p", in.second_parent,
                                                     "-F", (dir / ".git" / "HALVORIX_RESOLUTION").string()},
                                                    env));
    // Until this push the commit exists only in the scratch clone, which is about to be removed.
    HX_TRY(hardened_git_text(dir, {"push", "-q", "origin", fmt::format("{}:refs/halvorix/resolved/{}", commit, commit)}));
    return commit;
  }();
  discard_scratch(in.scratch_dir);
  return made;
}

}  // namespace halvorix::zazo
