#include "daemon/service/moves/push_log.hpp"

#include <fmt/core.h>

#include "daemon/service/log_readers.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

std::string push_log_key(std::string_view repo) {
  return fmt::format("pushes/{}.ndjson", store::repo_record_dir(repo));
}

Result<std::vector<nlohmann::json>> read_push_log(const seam::TenantStore& store, std::string_view repo) {
  HX_ASSIGN(auto bytes, seam::store_read(store, push_log_key(repo)));
  if (!bytes) return std::vector<nlohmann::json>{};
  return parse_push_lines(*bytes);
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
