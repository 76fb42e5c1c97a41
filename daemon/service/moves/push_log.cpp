/*
 * Turns push records into single JSON lines and back, and keeps them in one log per repo. Writing
 * goes from a push through its line to the store's append; reading takes the whole log, cuts it at
 * line feeds and decodes each piece by itself, so a bad line costs only its own record. Nothing is
 * cached between calls.
 */
#include "daemon/service/moves/push_log.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_push_log {

bool text(const nlohmann::json& v, const char* name, std::string& out) {
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A negative or fractional number fails the unsigned test, so an `at` of -1 or 1.5 rejects the
// record instead of being converted.
bool whole(const nlohmann::json& v, const char* name, uint64_t& out) {
  auto it = v.find(name);
  if (it == v.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

}  // namespace detail_push_log

Result<Push> push_from_json(std::string_view line) { return base::from_json<Push>(line); }

std::string push_log_key(std::string_view repo) {
  return fmt::format("pushes/{}.ndjson", store::repo_record_dir(repo));
}

std::string push_line(const Push& p) {
  nlohmann::ordered_json line;
  line["at"] = p.at;
  line["repo"] = p.repo;
  line["from"] = p.from;
  line["number"] = p.number;
  line["old"] = p.old;
  line["new"] = p.new_;
  line["to"] = p.to;
  line["onto"] = p.onto;
  line["by"] = p.by;
  line["reason"] = p.reason;
  auto files = nlohmann::ordered_json::array();
  for (const auto& [a, b] : p.files) files.push_back(nlohmann::ordered_json::array({a, b}));
  line["files"] = std::move(files);
  line["result"] = p.result;
  // Line feeds inside texts come out escaped, which keeps a record on one line; the replace
  // handler turns invalid UTF-8 into U+FFFD where the default handler would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json push_value(const Push& p) { return nlohmann::json::parse(push_line(p)); }

std::optional<Push> read_push_line(std::string_view line) {
  using namespace detail_push_log;
  // With exceptions off, malformed text gives a discarded value, which the object test then turns
  // away.
  const nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  Push p;
  if (!whole(v, "at", p.at) || !text(v, "repo", p.repo) || !text(v, "from", p.from) || !text(v, "old", p.old) ||
      !text(v, "new", p.new_) || !text(v, "to", p.to) || !text(v, "onto", p.onto) || !text(v, "by", p.by) ||
      !text(v, "reason", p.reason) || !text(v, "result", p.result))
    return std::nullopt;
  auto number = v.find("number");
  // A null number passes and leaves `p.number` at its default 0; a missing key rejects the record.
  if (number == v.end() || !(number->is_null() || whole(v, "number", p.number))) return std::nullopt;
  auto files = v.find("files");
  if (files == v.end() || !files->is_array()) return std::nullopt;
  for (const nlohmann::json& pair : *files) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    p.files.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return p;
}

Status append_push(const seam::TenantStore& store, const Push& push) {
  return seam::store_append(store, push_log_key(push.repo), push_line(push));
}

Result<std::vector<Push>> read_pushes(const seam::TenantStore& store, std::string_view repo) {
  HX_ASSIGN(auto bytes, seam::store_read(store, push_log_key(repo)));
  std::vector<Push> out;
  if (!bytes) return out;
  const std::string text = base::utf8_lossy(*bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed is still decoded: for "A\nB" the loop takes A, then B, and
    // the empty rest ends it.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto p = read_push_line(line)) out.push_back(std::move(*p));
  }
  return out;
}

const Push* last_pushed_event(const std::vector<Push>& log, std::string_view from, std::string_view commit) {
  // Searched from the end so the latest matching push wins; the pointer leads into `log` and holds
  // only while that vector lives unchanged.
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->from == from && it->new_ == commit && it->result == "pushed") return &*it;
  return nullptr;
}

}  // namespace halvorix::daemon
