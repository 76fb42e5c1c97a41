// The generated documents the router serves to anyone: built in memory from
// the program's own tables, once per process, never written to disk. This
// build makes the MCP tools list; the OpenAPI document, the JSON schemas
// and the facts reference join the table as their builders come.

#include <mutex>

#include <nlohmann/json.hpp>

#include "daemon/api/api_helpers.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

Result<std::vector<ApiDoc>> api_doc_files(std::string_view version) {
  std::vector<ApiDoc> docs;
  docs.push_back({"mcp/tools.json", pretty_json_line(write_mcp_tools_json(version))});
  return docs;
}

const std::vector<ApiDoc>& api_doc_table(std::string_view version) {
  static std::once_flag once;
  static std::vector<ApiDoc> table;
  std::call_once(once, [&] {
    if (auto docs = api_doc_files(version)) table = std::move(*docs);
  });
  return table;
}

}  // namespace halvorix::daemon
