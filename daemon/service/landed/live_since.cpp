/*
 * Finds when a landing's release went live by matching it, by version or by commit, against the
 * records of the swap log and the update record. Both files are read afresh on each call and their
 * records pooled, so the answer follows the files and no state is kept.
 */
#include "daemon/service/landed/live_since.hpp"

#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/utf8.hpp"

namespace halvorix::daemon {

namespace detail_live_since {

using json = nlohmann::json;

// With `lines` each line is parsed alone, so a half-written or blank line is dropped without
// losing the others. A missing file adds nothing.
void add_records(std::vector<json>& out, const std::filesystem::path& path, bool lines) {
  auto text = base::read_file_if_exists(path);
  if (!text || !*text) return;
  if (!lines) {
    json v = json::parse(**text, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
    return;
  }
  std::string_view rest(**text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. It must then empty `rest` explicitly, because npos + 1
    // wraps to 0 and the loop would never end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    json v = json::parse(line, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
}

// The returned view points into `record` and is valid only while that record stays unchanged.
std::optional<std::string_view> text_member(const json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace detail_live_since

// "v1.4.2 published" gives "1.4.2". Trimming comes first so that a leading space cannot hide the
// "v".
std::string release_step_version(std::string_view output) {
  const size_t cut = output.find(" published");
  std::string_view v = base::trim_unicode_space(output.substr(0, cut));
  while (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

std::optional<uint64_t> release_live_since(const std::filesystem::path& home, const std::vector<StepRun>& steps,
                                           std::string_view commit) {
  using namespace detail_live_since;
  std::optional<std::string> version;
  for (const StepRun& s : steps)
    if (s.step.starts_with("release")) {
      version = release_step_version(s.detail);
      break;
    }
  std::vector<json> records;
  add_records(records, home / "swaps.ndjson", true);
  add_records(records, home / "update.json", false);
  std::optional<uint64_t> live;
  for (const json& r : records) {
    if (!r.is_object()) continue;
    if (const auto rb = r.find("rolled_back"); rb != r.end() && rb->is_boolean() && rb->get<bool>()) continue;
    bool counts = false;
    if (version) {
      auto named = text_member(r, "version");
      if (!named) named = text_member(r, "to");
      counts = named && *named == *version;
    }
    // The commit is tried for each record whose version did not match, not only when the landing
    // has no version.
    if (!counts && !commit.empty()) {
      const auto c = text_member(r, "commit");
      counts = c && *c == commit;
    }
    if (!counts) continue;
    const auto at = r.find("live_at");
    // A negative time is refused because it would turn into a huge unsigned one and win as the
    // latest.
    if (at == r.end() || !at->is_number_integer() || (!at->is_number_unsigned() && at->get<int64_t>() < 0))
      continue;
    const uint64_t t = at->get<uint64_t>();
    // A release that went live at 100 and again at 300 gives 300.
    if (!live || t > *live) live = t;
  }
  return live;
}

}  // namespace halvorix::daemon
