#include "zazo/diff_batch.hpp"

#include <string_view>

#include "base/text.hpp"
#include "zazo/git_process.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_diff_batch {

bool is_object_id(std::string_view s) {
  return base::is_full_hex_id(s);
}

// The output split into fields ending in `end` (the last one may lack it).
std::vector<std::string_view> fields_of(std::string_view out, char end) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < out.size()) {
    size_t stop = out.find(end, at);
    if (stop == std::string_view::npos) stop = out.size();
    fields.push_back(out.substr(at, stop - at));
    at = stop + 1;
  }
  return fields;
}

}  // namespace detail_diff_batch

bool diff_config_plain(const std::filesystem::path& dir) {
  // Exit 1 is "no such setting": the plain answer.
  auto run = spawn_git(dir, {"config", "--get-regexp", "^(diff\\.|color\\.(ui|diff)$)"});
  if (!run) return false;
  if (run->exited() && run->exit_code() == 1) return true;
  if (!run->success()) return false;
  for (std::string_view line : detail_diff_batch::fields_of(run->out, '\n')) {
    if (line.starts_with("diff.")) return false;
    const size_t sp = line.find(' ');
    const std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (value == "always") return false;
  }
  return true;
}

std::optional<std::vector<std::string>> batched_diffs(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& flags,
                                                      const std::vector<std::pair<std::string, std::string>>& pairs) {
  using namespace detail_diff_batch;
  std::vector<std::string> out;
  if (pairs.empty()) return out;
  // diff-tree takes "<commit> <parent>" and prints the commit's id before
  // the diff from the parent to it: the same trees `git diff <parent>
  // <commit>` compares.
  std::string input;
  for (const auto& [from, to] : pairs) {
    if (!is_object_id(from) || !is_object_id(to)) return std::nullopt;
    input += to + " " + from + "\n";
  }
  if (!diff_config_plain(dir)) return std::nullopt;
  bool nul = false;
  for (const std::string& f : flags) nul = nul || f == "-z";
  std::vector<std::string> args{"diff-tree", "--stdin", "-r", "--always"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto run = spawn_git(dir, args, {}, std::string_view(input));
  if (!run || !run->success()) return std::nullopt;
  // Each record is its header field (the commit id as asked) and the fields
  // up to the next header. A field that equals any header other than where
  // one is due makes the split unsure.
  const char end = nul ? '\0' : '\n';
  const std::string_view text = run->out;
  const std::vector<std::string_view> fields = fields_of(text, end);
  std::vector<size_t> starts;  // the byte offset of each header field
  {
    size_t offset = 0;
    size_t next = 0;
    for (std::string_view f : fields) {
      bool header = false;
      for (const auto& pair : pairs) header = header || f == pair.second;
      if (header) {
        if (next >= pairs.size() || f != pairs[next].second) return std::nullopt;
        starts.push_back(offset);
        ++next;
      } else if (starts.empty()) {
        return std::nullopt;
      }
      offset += f.size() + 1;
    }
    if (next != pairs.size()) return std::nullopt;
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t body = starts[i] + pairs[i].second.size() + 1;
    const size_t stop = i + 1 < starts.size() ? starts[i + 1] : text.size();
    const std::string_view raw = body <= stop ? text.substr(body, stop - body) : std::string_view();
    out.emplace_back(trim_zazo_text_end(lossy_text(raw)));
  }
  return out;
}

}  // namespace halvorix::zazo
