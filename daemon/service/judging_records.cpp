/*
 * Builds the store keys for move verdicts, open work and first-seen times, and reads and writes
 * those records. Verdicts and work each share one key function between reading and writing, so a
 * change to the escaping leaves existing records unfound. A verdict or work text that does not
 * parse is an error and not an absence, while a first-seen time that does not parse is replaced.
 * The codec at the end fixes the field order of a work record and which fields are left out.
 */
#include "daemon/service/judging_records.hpp"

#include <charconv>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::daemon {

namespace detail_judging_records {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
size_t utf8_len(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// close_open_work writes the text null when it cannot remove a record, and read_open_work takes
// that as no record.
bool is_tombstone(std::string_view bytes) {
  return core::trim_text(bytes) == "null";
}

template <class T>
Result<std::optional<T>> read_strict(const seam::TenantStore& store, std::string_view key, bool null_is_absent) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  if (!bytes) return std::optional<T>{};
  if (null_is_absent && is_tombstone(*bytes)) return std::optional<T>{};
  auto value = base::from_json<T>(*bytes);
  if (!value) return fail(std::move(value.error()).context(fmt::format("{} does not read", key)));
  return std::optional<T>(std::move(*value));
}

}  // namespace detail_judging_records

std::string safe_file_name(std::string_view name) {
  using namespace detail_judging_records;
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += (ascii_alnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c) : '_';
      ++i;
    } else {
      out += '_';
      // The min keeps a sequence cut short at the end of the name from moving i past that end.
      i += std::min(utf8_len(c), name.size() - i);
    }
  }
  // Leading dots go, so ..x becomes x and a name of dots alone becomes empty; the result cannot
  // name a parent folder.
  const size_t dots = out.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : out.substr(dots);
}

std::string repo_record_dir(std::string_view repo) {
  std::string joined;
  for (char c : repo) {
    // A slash becomes two underscores before the general replacement, so team/app gives team__app
    // and stays one folder level.
    if (c == '/') joined += "__";
    else joined += c;
  }
  return safe_file_name(joined);
}

std::string escape_name(std::string_view name) {
  using detail_judging_records::ascii_alnum;
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The underscore is itself escaped, so each underscore in the result starts a two-digit hex
    // code and different names stay different: flake/a_1 becomes flake_2fa_5f1. A dot is kept
    // except as the first character, where it becomes _2e.
    if (ascii_alnum(c) || c == '-' || (i > 0 && c == '.')) out += static_cast<char>(c);
    else out += fmt::format("_{:02x}", c);
  }
  return out;
}

std::string verdict_file_key(std::string_view repo, std::string_view commit, std::string_view config) {
  return fmt::format("verdicts/{}/{}-{}.json", repo_record_dir(repo), safe_file_name(commit),
                     safe_file_name(config.substr(0, 16)));
}

Result<std::optional<MoveVerdict>> verdict_of_head(const seam::TenantStore& store, std::string_view repo,
                                                   std::string_view commit, std::string_view config) {
  return detail_judging_records::read_strict<MoveVerdict>(store, verdict_file_key(repo, commit, config), false);
}

Status book_move_verdict(const seam::TenantStore& store, const MoveVerdict& verdict) {
  return seam::store_write(store, verdict_file_key(verdict.repo, verdict.commit, verdict.config),
                           base::to_json_pretty(verdict));
}

std::string open_work_key(std::string_view repo, std::string_view key) {
  return fmt::format("open-work/{}/{}.json", repo_record_dir(repo), escape_name(key));
}

Result<std::optional<Work>> read_open_work(const seam::TenantStore& store, std::string_view repo,
                                           std::string_view key) {
  return detail_judging_records::read_strict<Work>(store, open_work_key(repo, key), true);
}

Status write_open_work(const seam::TenantStore& store, const Work& work) {
  return seam::store_write(store, open_work_key(work.repo, work.from), base::to_json_pretty(work));
}

Status close_open_work(const seam::TenantStore& store, std::string_view repo, std::string_view key) {
  const std::string k = open_work_key(repo, key);
  if (seam::store_remove(store, k)) return ok();
  return seam::store_write(store, k, "null");
}

Result<uint64_t> first_seen_at(const seam::TenantStore& store, std::string_view repo, std::string_view head,
                               uint64_t now) {
  const std::string key = fmt::format("seen/{}/{}.txt", repo_record_dir(repo), safe_file_name(head));
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  if (bytes) {
    const std::string_view text = core::trim_text(*bytes);
    uint64_t secs = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    // The whole trimmed text has to be a number that fits in 64 bits: 1700 is returned as it
    // stands, while 1700x or an empty file falls through and is overwritten with now.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return secs;
  }
  HX_TRY(seam::store_write(store, key, std::to_string(now)));
  return now;
}

}  // namespace halvorix::daemon

namespace halvorix::base {

void Codec<daemon::Work>::write_json(JsonOut& out, const daemon::Work& w) {
  out.begin_object();
  json_write_entry_str(out, "whose", w.whose);
  json_write_entry_str(out, "kind", w.kind);
  json_write_entry_str(out, "repo", w.repo);
  json_write_entry_str(out, "from", w.from);
  json_write_entry_str(out, "to", w.to);
  json_write_entry_str(out, "head", w.head);
  json_write_entry(out, "items", w.items);
  json_write_entry_opt_str(out, "claimed_by", w.claimed_by);
  json_write_entry_opt_u64(out, "claimed_at", w.claimed_at);
  // lease, held and handed_back appear only when set or nonzero, so a record without them keeps
  // its shorter form.
  if (w.lease) json_write_entry_u64(out, "lease", *w.lease);
  if (w.held != 0) json_write_entry_u64(out, "held", w.held);
  json_write_entry(out, "attempts", w.attempts);
  json_write_entry_bool(out, "pushed", w.pushed);
  json_write_entry_u64(out, "at", w.at);
  if (w.handed_back != 0) json_write_entry_u64(out, "handed_back", w.handed_back);
  out.end_object();
}

}  // namespace halvorix::base
