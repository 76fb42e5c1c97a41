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
  std::stable_sort(out.begin(), out.end(), [](const Measured& a, const Measured& b) { return a.at > b.at; });
  return out;
}

std::vector<Measured> list_measurements(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                                        const std::function<bool(std::string_view)>& running) {
  auto listed = move_measurements(store, repo, from);
  if (!listed) return {};
  for (Measured& m : *listed) {
    if (m.state != "measuring" || running(m.key)) continue;
    m.state = "error";
    m.why = std::string(kMeasureEndedNote);
  }
  return std::move(*listed);
}

}  // namespace halvorix::daemon
