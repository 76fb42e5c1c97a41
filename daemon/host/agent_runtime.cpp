/*
 * Prepares an attempt's private home and reads back what an agent runtime left behind. Before a
 * run it gives the command line, names the credential files and copies them into the attempt's
 * home; afterwards it looks for credentials left there, and reads the cost, a usage limit or a
 * question. Both output readers share one walk over the JSON lines from the end, since the latest
 * matching line is the one that counts. A runtime other than the two named ones is treated as a
 * command line with no credential files.
 */
#include "daemon/host/agent_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "daemon/facts/small_functions.hpp"

namespace halvorix::daemon {

namespace detail_agent_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

// Relative to a home directory. This is the one file that may come from the credential store when
// it is missing on disk.
constexpr std::string_view kClaudeCredentials = ".claude/.credentials.json";
constexpr std::string_view kClaudeStoreItem = "Claude Code-credentials";

// Each line of the text from the last to the first (a carriage return
// before a line's end cut), parsed when it reads as one JSON value that
// starts with "{"; `take` says whether the walk stops at it.
template <class Take>
void walk_json_lines_backwards(std::string_view text, const Take& take) {
  // `end` is where the current line stops, exclusive. For `a`, newline, `{}`, newline (5 bytes)
  // the walk sees an empty line, then `{}` at 2 to 4, then `a`.
  size_t end = text.size();
  while (true) {
    // At 0 the `end - 1` would wrap round and search the whole text again, so a text that starts
    // with a newline would never finish.
    size_t start = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(from, end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = base::trim_unicode_space(line);
    // The cheap look at the first character spares a parse of ordinary log lines and admits
    // objects only.
    if (trimmed.starts_with('{')) {
      // Parsing without exceptions: a broken line comes back as discarded and the walk goes on.
      json value = json::parse(trimmed, nullptr, false);
      if (!value.is_discarded() && take(value)) return;
    }
    if (start == std::string_view::npos) return;
    end = start;
  }
}

// Writes `text` to a new or emptied file of mode 0600.
Status write_private_file(const fs::path& path, std::string_view text) {
  // A symbolic link at the path is refused and not followed, so the text cannot land in the link's
  // target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("writing {}: {}", path.string(), std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted call is repeated, and a short write continues from `done`.
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because closing may change `errno`.
      const int e = errno;
      ::close(fd);
      return fail("writing {}: {}", path.string(), std::strerror(e));
    }
    done += size_t(n);
  }
  // The mode given to `open` applies only to a file it creates; this also tightens one that was
  // already there.
  const bool moded = ::fchmod(fd, 0600) == 0;
  const int e = errno;
  // The close comes first in the test so that it happens even when setting the mode failed. The
  // message then takes the saved error of the mode, or else that of the close.
  if (::close(fd) != 0 || !moded) return fail("writing {}: {}", path.string(), std::strerror(moded ? errno : e));
  return ok();
}

// Existing directories are no error; a target without a parent part is.
Status make_parents(const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail("no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("making {}: {}", parent.string(), ec.message());
  return ok();
}

// The text cut to at most `n` bytes, never inside a character.
std::string_view cut_at_char(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  // `text[at]` is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
  // would split a character, so it moves back: `aé` (3 bytes) cut to 2 gives `a`.
  size_t at = n;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

}  // namespace detail_agent_runtime

// The first word is the program. A text without words gives an empty list, which the caller has to
// expect.
std::vector<std::string> runtime_command_line(std::string_view runtime) {
  if (runtime == "claude")
    return {"claude", "-p", "--output-format", "json", "--settings", std::string(kClaudeSettings)};
  if (runtime == "codex") return {"codex", "exec", "--full-auto"};
  std::vector<std::string> words;
  for (std::string_view w : base::unicode_words(runtime)) words.emplace_back(w);
  return words;
}

// Paths are relative to the user's home and keep their place in the attempt's home.
std::vector<std::string> runtime_credential_files(std::string_view runtime) {
  if (runtime == "claude") return {std::string(detail_agent_runtime::kClaudeCredentials), ".claude.json"};
  if (runtime == "codex") return {".codex/auth.json", ".codex/config.toml"};
  return {};
}

// Always answers that it has nothing, so with this store a missing credential file is simply not
// copied.
CredentialStore platform_credential_store() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

// The file on disk wins over the store. A credential found in neither place is no failure: the
// attempt starts without it.
Status copy_runtime_credential(const std::filesystem::path& user_home, const std::filesystem::path& attempt_home,
                               std::string_view relative, const CredentialStore& store) {
  namespace d = detail_agent_runtime;
  namespace fs = std::filesystem;
  const fs::path source = user_home / relative;
  const fs::path target = attempt_home / relative;
  std::error_code ec;
  if (fs::exists(source, ec)) {
    HX_TRY(d::make_parents(target));
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("copying {} to {}: {}", source.string(), target.string(), ec.message());
    // The copy may carry the source's mode, so it is set to owner read and write explicitly.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return fail("setting the mode of {}: {}", target.string(), ec.message());
    return ok();
  }
  // An empty `store` function is allowed and means there is no store to ask.
  if (relative != d::kClaudeCredentials || !store) return ok();
  std::optional<std::string> text = store(d::kClaudeStoreItem);
  if (!text) return ok();
  HX_TRY(d::make_parents(target));
  return d::write_private_file(target, *text);
}

Status prepare_attempt_home(const std::filesystem::path& user_home, const std::filesystem::path& attempt_home,
                            const std::vector<std::string>& files, const CredentialStore& store) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(attempt_home, ec);
  if (ec) return fail("making {}: {}", attempt_home.string(), ec.message());
  // Set to owner-only before any credential is copied in, also when the directory existed with a
  // wider mode.
  fs::permissions(attempt_home, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("setting the mode of {}: {}", attempt_home.string(), ec.message());
  for (const std::string& f : files) HX_TRY(copy_runtime_credential(user_home, attempt_home, f, store));
  return ok();
}

// Searches in two ways, by forbidden path and through files_named_like with the given texts. The
// lists are joined as they are, so a path found both ways appears twice.
std::vector<std::filesystem::path> credentials_in_home(const std::filesystem::path& home,
                                                       const std::vector<std::string>& texts) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  for (std::string_view rel : kForbiddenInAttemptHome) {
    std::error_code ec;
    const fs::path p = home / rel;
    // The link itself is examined, so a forbidden name counts even when it is a link to nothing.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) found.push_back(p);
  }
  std::vector<fs::path> holding;
  files_named_like(home, texts, holding);
  for (const fs::path& p : holding) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only files that are valid UTF-8 as a whole are reported from this second search.
    if (base::utf8_valid(bytes)) found.push_back(p);
  }
  return found;
}

// Takes its figures from the last JSON line that has a cost or a usage member; earlier such lines
// are not added up.
RuntimeResult read_runtime_result(std::string_view text) {
  using nlohmann::json;
  RuntimeResult out;
  detail_agent_runtime::walk_json_lines_backwards(text, [&](const json& v) {
    if (!v.is_object() || (!v.contains("total_cost_usd") && !v.contains("usage"))) return false;
    if (const json& cost = v["total_cost_usd"]; cost.is_number()) out.dollars = cost.get<double>();
    const json& usage = base::json_member(v, "usage");
    uint64_t sum = 0;
    for (const char* key : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
      const json& n = base::json_member(usage, key);
      // Counts that are missing, negative or not whole numbers add 0.
      const uint64_t count = n.is_number_unsigned() ? n.get<uint64_t>() : 0;
      // Sticks at the maximum instead of wrapping: the test subtracts, so it cannot overflow
      // itself.
      sum = count > UINT64_MAX - sum ? UINT64_MAX : sum + count;
    }
    // A sum of 0 leaves `tokens` unset, so missing usage does not look like a measured zero.
    if (sum != 0) out.tokens = sum;
    if (const json& r = base::json_member(v, "result"); r.is_string()) out.result = r.get<std::string>();
    return true;
  });
  return out;
}

// Gives the seconds to wait when the run hit a usage limit, or none. The exit code is asked first
// and settles it without reading the output.
std::optional<uint64_t> usage_limit_delay(std::optional<int> code, std::string_view stdout_text, uint64_t now) {
  using nlohmann::json;
  constexpr uint64_t kHour = 3600;
  if (code && *code == kUsageLimitExit) return kHour;
  // A reset time that is not in the future falls back to an hour: with `now` 1000, 1600 gives 600
  // and 900 gives 3600.
  const auto until = [&](uint64_t at) { return at > now ? at - now : kHour; };
  // The outer optional says whether a result line was found, the inner one holds the delay. Both
  // kinds of none end as the same answer.
  std::optional<std::optional<uint64_t>> decided;
  detail_agent_runtime::walk_json_lines_backwards(stdout_text, [&](const json& v) {
    if (base::json_text_member(v, "type") != "result") return false;
    // Either the named error or an error flagged with HTTP status 429, Too Many Requests, counts
    // as a limit.
    const bool limit = base::json_text_member(v, "api_error") == "usage_limit_reached" ||
                       (base::json_true(base::json_member(v, "is_error")) &&
                        base::json_member(v, "api_error_status").is_number_integer() &&
                        base::json_member(v, "api_error_status").get<int64_t>() == 429);
    if (!limit) {
      // The last result line is final: one without a limit stops the walk, so an older limit
      // further up is ignored.
      decided = std::optional<uint64_t>();
      return true;
    }
    const json& resets = base::json_at(v, {"api_error_params", "rate_limit_info", "resetsAt"});
    if (resets.is_number_unsigned()) {
      decided = until(resets.get<uint64_t>());
      return true;
    }
    const json& result = base::json_member(v, "result");
    if (result.is_string() && result.get<std::string>().find('|') != std::string::npos) {
      const std::string r = result.get<std::string>();
      // The time is read after the last `|` of the result text: with `now` 1000, `limit|1600`
      // gives 600, and text that is no whole number gives an hour.
      const std::optional<uint64_t> at = base::decimal_whole(base::trim_unicode_space(std::string_view(r).substr(r.rfind('|') + 1)));
      decided = at ? until(*at) : kHour;
      return true;
    }
    decided = kHour;
    return true;
  });
  return decided ? *decided : std::nullopt;
}

// None means there is no question; an empty or blank file gives an empty text, which is a
// different answer.
Result<std::optional<std::string>> read_question(const std::filesystem::path& checkout) {
  namespace fs = std::filesystem;
  const fs::path path = checkout / "QUESTION.md";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(Error::make("{}", std::strerror(errno)).context("reading QUESTION.md"));
  }
  // Only a regular file counts. lstat does not follow links, so a link or a directory of this name
  // is no question.
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  // The path may have become a link since the check above, so following is refused here too.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(Error::make("{}", std::strerror(errno)).context("reading QUESTION.md"));
  // At most this many bytes are read, however large the file is; the rest is left out without an
  // error.
  std::string bytes(kQuestionMax, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(Error::make("{}", std::strerror(e)).context("reading QUESTION.md"));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  bytes.resize(got);
  const std::string text = base::utf8_lossy(bytes);
  // The cap is applied again because the lossy conversion may make the text longer than the bytes
  // read.
  const std::string_view trimmed = detail_agent_runtime::cut_at_char(base::trim_unicode_space(text), kQuestionMax);
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace halvorix::daemon
