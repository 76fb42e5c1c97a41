#include "daemon/service/moves/push_log.hpp"

#include <fmt/core.h>

#include "store/record_files.hpp"

namespace halvorix::daemon {

std::string push_log_key(std::string_view repo) {
  return fmt::format("pushes/{}.ndjson", store::repo_record_dir(repo));
}

Result<std::vector<nlohmann::json>> read_push_log(const seam::TenantStore& store, std::string_view repo) {
  HX_ASSIGN(auto bytes, seam::store_read(store, push_log_key(repo)));
  std::vector<nlohmann::json> out;
  if (!bytes) return out;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_discarded() && v.is_object()) out.push_back(std::move(v));
  }
  return out;
}

const nlohmann::json* last_pushed_event(const std::vector<nlohmann::json>& log, std::string_view from,
                                        std::string_view commit) {
  const auto is = [](const nlohmann::json& record, const char* key, std::string_view want) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (is(*it, "from", from) && is(*it, "new", commit) && is(*it, "result", "pushed")) return &*it;
  return nullptr;
}

}  // namespace halvorix::daemon
