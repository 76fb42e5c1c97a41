/*
 * Builds the job key, store key and download address of a measurement, and reads a branch's stored
 * measurements back. Records are found by listing the store under a directory made from the repo
 * and branch names, so the key builder and the listing must shape those two parts alike. Making
 * names safe can fold two of them into one directory, which is why the listing compares the names
 * inside each record as well. The view's listing goes through the same path and corrects stale
 * states on its own copies. The codec at the end accepts the several JSON forms of kept outputs.
 */
#include "daemon/service/jobs/measurements.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/text_helpers.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_measurements {

// ASCII letters, digits and "-" kept; every other character "_".
std::string safe_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += kept ? c : '_';
  }
  return out;
}

// A slash becomes two underscores before the other characters are replaced, so "acme/web" gives
// "acme__web" while "acme_web" stays as it is.
std::string safe_repo(std::string_view repo) {
  std::string joined;
  for (char c : repo) {
    if (c == '/') joined += "__";
    else joined += c;
  }
  return safe_part(joined);
}

}  // namespace detail_measurements

std::string measure_key(std::string_view from, const std::optional<std::string>& onto, std::string_view check) {
  if (onto) return fmt::format("measure:{}>{}:{}", from, *onto, check);
  return fmt::format("measure:{}:{}", from, check);
}

std::string measure_store_key(std::string_view repo, std::string_view from, const std::optional<std::string>& onto,
                              std::string_view check) {
  using namespace detail_measurements;
  // The extra directory keeps a check measured onto a later target apart from the same check at
  // the branch's own hop; both still lie under the prefix that `move_measurements` lists.
  const std::string hop = onto ? fmt::format("onto/{}/", safe_part(*onto)) : std::string();
  return fmt::format("measure/{}/{}/{}{}.json", safe_repo(repo), safe_part(from), hop, safe_part(check));
}

std::string artifact_url(std::string_view repo, std::string_view from, const std::optional<std::string>& onto,
                         std::string_view check) {
  std::string url =
      fmt::format("/api/artifact?repo={}&from={}", core::percent_encode(repo, true), core::percent_encode(from, true));
  if (onto) url += fmt::format("&onto={}", core::percent_encode(*onto, true));
  url += fmt::format("&check={}&raw=true", core::percent_encode(check, true));
  return url;
}

Result<std::vector<Measured>> move_measurements(const seam::TenantStore& store, std::string_view repo,
                                                std::string_view from) {
  using namespace detail_measurements;
  const std::string prefix = fmt::format("measure/{}/{}/", safe_repo(repo), safe_part(from));
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(store, prefix));
  std::vector<Measured> out;
  for (const std::string& key : keys) {
    if (!key.ends_with(".json")) continue;
    auto read = store::read_record_tolerant<Measured>(store, key);
    if (!read || !*read) continue;
    // Two names can be made safe alike: only this repo's branch counts.
    if ((*read)->repo != repo || (*read)->from != from) continue;
    out.push_back(std::move(**read));
  }
  // Records with equal `at` keep the order in which the store listed them.
  std::stable_sort(out.begin(), out.end(), [](const Measured& a, const Measured& b) { return a.at > b.at; });
  return out;
}

std::vector<Measured> list_measurements(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                                        const std::function<bool(std::string_view)>& running) {
  auto listed = move_measurements(store, repo, from);
  if (!listed) return {};
  for (Measured& m : *listed) {
    // `running` is asked only about records still "measuring"; finished ones pass through
    // unchanged.
    if (m.state != "measuring" || running(m.key)) continue;
    m.state = "error";
    m.why = std::string(kMeasureEndedNote);
  }
  return std::move(*listed);
}

}  // namespace halvorix::daemon

namespace halvorix::base {

halvorix::Result<std::optional<daemon::KeptOutputs>> Codec<std::optional<daemon::KeptOutputs>>::read_json(JsonIn& in) {
  HX_ASSIGN(bool null, in.read_null());
  if (null) return std::optional<daemon::KeptOutputs>();
  HX_ASSIGN(std::optional<char> next, in.peek());
  if (next != '[') {
    daemon::KeptOutputs kept;
    HX_TRY(json_read_into(in, kept));
    return std::optional<daemon::KeptOutputs>(std::move(kept));
  }
  // An array: the record's own array form begins with its outputs list; an
  // earlier build's list holds objects, or nothing.
  HX_ASSIGN(std::string_view text, in.check_value());
  // The value is known to start with "[", so one character is dropped and the first one after any
  // whitespace tells the forms apart.
  std::string_view inner = text.substr(1);
  while (!inner.empty() && (inner.front() == ' ' || inner.front() == '\t' || inner.front() == '\n' || inner.front() == '\r'))
    inner.remove_prefix(1);
  // The nested parse fails with its own error; only its text is carried over into an error of the
  // outer reader.
  const auto bare = [](const Error& e) {
    const auto* info = e.payload_as<JsonErrorInfo>();
    return JsonIn::custom(info ? info->text : e.to_string());
  };
  if (inner.starts_with("]")) return std::optional<daemon::KeptOutputs>();
  if (inner.starts_with("{")) {
    auto listed = from_json<std::vector<daemon::KeptOutputs>>(text);
    if (!listed) return std::unexpected(bare(listed.error()));
    if (listed->empty()) return std::optional<daemon::KeptOutputs>();
    // Only the first set of the list is kept; any further ones are dropped.
    return std::optional<daemon::KeptOutputs>(std::move(listed->front()));
  }
  auto kept = from_json<daemon::KeptOutputs>(text);
  if (!kept) return std::unexpected(bare(kept.error()));
  return std::optional<daemon::KeptOutputs>(std::move(*kept));
}

}  // namespace halvorix::base
