/*
 * Gathers the material for resolving a merge conflict: the marked passages of the files and each
 * side's diff from the merge base, cut to a size limit. conflict_report sees file contents only
 * through a FileReader, so the same code serves a work tree on disk and the tree object that
 * merge_tree_probe has git write.
 */
#include "zazo/conflict_report.hpp"

#include "base/text.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/hardened.hpp"
#include "zazo/worktree_files.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_conflict_report {

bool is_hex_id(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace detail_conflict_report

std::string cut_text(std::string_view text) {
  if (text.size() <= kCutBytes) return std::string(text);
  // Backs up off UTF-8 continuation bytes so no character is split, then to the last newline
  // before that, if there is one. The notice is added after the cut, so the result can exceed
  // kCutBytes.
  size_t cut = kCutBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  size_t nl = text.substr(0, cut).rfind('\n');
  if (nl != std::string_view::npos) cut = nl;
  return fmt::format("{}\n\u2026 (cut at {} bytes of {})", text.substr(0, cut), kCutBytes, text.size());
}

std::string conflict_excerpt(std::string_view text) {
  std::vector<std::string> lines = split_text_lines(text);
  std::vector<bool> keep(lines.size(), false);
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("<<<<<<<")) inside = true;
    if (inside) {
      size_t from = i >= 3 ? i - 3 : 0;
      size_t to = std::min(lines.size() - 1, i + 3);
      for (size_t k = from; k <= to; ++k) keep[k] = true;
    }
    if (lines[i].starts_with(">>>>>>>")) inside = false;
  }
  std::string out;
  bool any = false;
  size_t last = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!keep[i]) continue;
    if (any && i != last + 1) out += "\u2026\n";
    out += lines[i];
    out += '\n';
    any = true;
    last = i;
  }
  if (!any) out = "(deleted on one side, changed on the other)\n";
  return out;
}

ConflictReport conflict_report(const std::filesystem::path& dir, const FileReader& reader,
                               const std::string& change_head, const std::string& target_head,
                               std::vector<std::string> conflicted, std::vector<std::string> touched) {
  ConflictReport report;
  if (auto base = hardened_git_text(dir, {"merge-base", change_head, target_head})) report.merge_base = *base;

  std::string excerpts;
  for (size_t i = 0; i < conflicted.size() && i < kExcerptFiles; ++i) {
    excerpts += fmt::format("== {}\n", conflicted[i]);
    excerpts += conflict_excerpt(reader(conflicted[i]));
  }
  report.excerpts = cut_text(excerpts);

  auto side_diff = [&](const std::string& head) {
    std::vector<std::string> args{"diff", "--no-color", report.merge_base, head, "--"};
    args.insert(args.end(), conflicted.begin(), conflicted.end());
    auto diff = hardened_git_text(dir, args);
    // A failed diff leaves that side empty and the report goes on.
    return cut_text(diff ? *diff : std::string());
  };
  report.target_diff = side_diff(target_head);
  report.change_diff = side_diff(change_head);
  // Moved only now, since side_diff still reads the list through its reference.
  report.conflicted = std::move(conflicted);
  report.touched = std::move(touched);
  return report;
}

Result<ConflictReport> merge_tree_probe(const std::filesystem::path& repo_dir, const std::string& change_head,
                                        const std::string& target_head, std::vector<std::string> conflicted,
                                        std::vector<std::string> touched) {
  HX_ASSIGN(GitOutcome merged,
            hardened_git_command(repo_dir, {"merge-tree", "--write-tree", "--no-messages", target_head, change_head}));
  const std::string_view first = base::first_line(merged.text);
  // The exit status can't decide this, as git merge-tree also exits non-zero for a merge with
  // conflicts; a tree id on the first line shows that a tree was written.
  if (!detail_conflict_report::is_hex_id(first))
    return git_failed("git merge-tree {} {} failed: {}", target_head, change_head, merged.text);
  std::string tree(first);
  // repo_dir is held by reference, which is enough because the reader is used only within this
  // call. A path absent from the tree reads as empty, which conflict_excerpt reports as deleted on
  // one side.
  FileReader tree_reader = [&repo_dir, tree](const std::string& path) -> std::string {
    auto run = spawn_git(repo_dir, {"show", fmt::format("{}:{}", tree, path)});
    if (!run || !run->success()) return {};
    return lossy_text(run->out);
  };
  return conflict_report(repo_dir, tree_reader, change_head, target_head, std::move(conflicted),
                         std::move(touched));
}

std::vector<std::string> paths_new_since_base(const std::filesystem::path& repo_dir, const std::string& commit_a,
                                              const std::string& commit_b, const std::vector<std::string>& paths) {
  auto base = run_git_env(repo_dir, {"merge-base", commit_a, commit_b}, {});
  // With no merge base no path can be shown to be old, so all count as new.
  if (!base) return paths;
  std::string base_id(trim_zazo_text(*base));
  std::vector<std::string> fresh;
  for (const auto& path : paths)
    if (!run_git_env(repo_dir, {"cat-file", "-e", fmt::format("{}:{}", base_id, path)}, {})) fresh.push_back(path);
  return fresh;
}

FileReader work_tree_reader(std::filesystem::path root) {
  return [root = std::move(root)](const std::string& path) -> std::string {
    auto bytes = read_worktree_file(root, path);
    return bytes ? lossy_text(*bytes) : std::string();
  };
}

}  // namespace halvorix::zazo
