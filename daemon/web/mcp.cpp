// MCP over HTTP: one JSON-RPC 2.0 request per POST to /mcp. Every op of the
// op table the caller's token may use is a tool; a tool call runs the op
// through the same op layer as the HTTP API. No MCP session is kept.
// Answers are written compact; a request's `id` is a string, a number or
// null, and an `MCP-Protocol-Version` header names a version spoken here.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "base/record.hpp"
#include "base/utf8.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

namespace detail_mcp {

constexpr std::string_view kTenantInstructions =
    "Halvorix's operations for this tenant. `done` opens or updates a PR, and its failures come back to you: "
    "`my_work` lists your open work (what failed, the repro, the excerpt, the diff), `watch` with `mine` follows "
    "your changes. Agent hosts: `claim` takes a work item, `report` finishes it, `ask` asks the owner.";
constexpr std::string_view kHostInstructions =
    "Halvorix's host operations: tenants, tokens, the cloud link and Access, the update channel, and the host's "
    "backends.";
constexpr std::string_view kHubInstructions =
    "Halvorix's hub operations: your organisations, their members and invites, and the fleet of linked daemons.";

constexpr std::string_view kAgentOps[] = {"log", "poke", "watch", "my_work", "measure", "artifact", "me_update"};

bool agent_op(std::string_view name) {
  for (auto op : kAgentOps)
    if (op == name) return true;
  return false;
}

constexpr std::string_view kVersions[] = {"2025-06-18", "2025-03-26"};

bool spoken_version(std::string_view v) {
  for (auto known : kVersions)
    if (v == known) return true;
  return false;
}

HttpResponse rpc_answer(uint16_t status, const nlohmann::json& body) { return compact_json_response(status, body); }

nlohmann::json result(const nlohmann::json& id, nlohmann::json value) {
  return nlohmann::json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(value)}};
}

nlohmann::json error(const nlohmann::json& id, int code, std::string message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Result<nlohmann::json> call_tool(McpMode mode, const McpServer& server, const TokenHolder& caller,
                                 std::string_view name, const nlohmann::json& args) {
  switch (mode) {
    case McpMode::tenant:
      return call_op(tenant_op_context(*server.tenant), caller, name, args);
    case McpMode::host:
      return run_host_console_op(server.state, caller, name, args);
    case McpMode::hub:
      return call_hub_op(hub_answer_of(server.state), caller, name, args);
  }
  return fail("no such MCP mode");
}

// The number at the start of compact JSON text, appended as the answer's
// tree writes it in the tool's text: a whole number as it stands, any other
// read back and written by nlohmann's writer (1e16 is "1e+16" there). Gives
// the length read.
size_t append_number(std::string& out, std::string_view text) {
  size_t end = 0;
  bool whole = true;
  while (end < text.size()) {
    const char c = text[end];
    if (c == '.' || c == 'e' || c == 'E') whole = false;
    else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) break;
    ++end;
  }
  if (whole) {
    out.append(text.substr(0, end));
    return end;
  }
  double value = 0;
  std::from_chars(text.data(), text.data() + end, value);
  out += nlohmann::json(value).dump();
  return end;
}

// The first '"' or '\\' from `p` on (`end` when none), eight bytes at a time.
const char* quote_or_escape(const char* p, const char* const end) {
  constexpr uint64_t ones = ~uint64_t{0} / 255;
  constexpr uint64_t highs = ones * 0x80;
  const auto zero_bytes = [](uint64_t v) { return (v - ones) & ~v & highs; };
  for (uint64_t w; p + 8 <= end; p += 8) {
    std::memcpy(&w, p, 8);
    // The lowest mark is exact: the first such byte, in memory order.
    if (const uint64_t marks = zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\')))
      return p + (std::countr_zero(marks) >> 3);
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// mcp_tool_text's layout written from `w` on, stopping short of `stop`
// (false when it would pass it); `quoted`: as a JSON string, in quotes and
// escaped (a line end as a backslash and "n", the texts' quotes and escapes
// escaped once more), in the same one pass. Room is looked for once a token,
// for the most it can write.
template <bool quoted>
bool write_layout(char*& w, char* const stop, std::string_view compact) {
  constexpr std::string_view line_end = quoted ? "\\n" : "\n";
  constexpr std::string_view quote = quoted ? "\\\"" : "\"";
  size_t depth = 0;
  const auto room = [&](size_t n) { return static_cast<size_t>(stop - w) >= n; };
  const auto raw = [&](const char* text, size_t n) {
    std::memcpy(w, text, n);
    w += n;
  };
  const auto newline = [&] {
    raw(line_end.data(), line_end.size());
    std::memset(w, ' ', depth * 2);
    w += depth * 2;
  };
  if constexpr (quoted) {
    if (!room(1)) return false;
    *w++ = '"';
  }
  const char* p = compact.data();
  const char* const end = p + compact.size();
  std::string number;
  while (p < end) {
    const char c = *p;
    switch (c) {
      case '"': {
        // A text: found up to its closing quote, then copied with its
        // escapes as they are (each escaped once more when quoted).
        const char* const open = p + 1;
        const char* q = open;
        bool escapes = false;
        while ((q = quote_or_escape(q, end)) < end && *q != '"') {
          escapes = true;
          q += std::min<ptrdiff_t>(2, end - q);
        }
        const size_t length = static_cast<size_t>(q - open);
        if (!room(2 * length + 2 * quote.size())) return false;
        raw(quote.data(), quote.size());
        if (!quoted || !escapes) {
          raw(open, length);
        } else {
          for (const char* at = open; at < q;) {
            const char* slash = static_cast<const char*>(std::memchr(at, '\\', static_cast<size_t>(q - at)));
            if (!slash) slash = q;
            raw(at, static_cast<size_t>(slash - at));
            if (slash == q) break;
            raw("\\\\", 2);
            at = slash + 1;
            if (at < q) {
              if (*at == '"') raw("\\\"", 2);
              else if (*at == '\\') raw("\\\\", 2);
              else *w++ = *at;
              ++at;
            }
          }
        }
        raw(quote.data(), quote.size());
        p = q < end ? q + 1 : q;
        continue;
      }
      case '{':
      case '[':
        if (!room(2 + line_end.size() + (depth + 1) * 2)) return false;
        if (p + 1 < end && p[1] == (c == '{' ? '}' : ']')) {
          raw(p, 2);
          p += 2;
          continue;
        }
        ++depth;
        *w++ = c;
        newline();
        break;
      case '}':
      case ']':
        depth -= depth != 0;
        if (!room(1 + line_end.size() + depth * 2)) return false;
        newline();
        *w++ = c;
        break;
      case ',':
        if (!room(1 + line_end.size() + depth * 2)) return false;
        *w++ = ',';
        newline();
        break;
      case ':':
        if (!room(2)) return false;
        raw(": ", 2);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number.clear();
          p += append_number(number, std::string_view(p, static_cast<size_t>(end - p)));
          if (!room(number.size())) return false;
          raw(number.data(), number.size());
          continue;
        }
        if (!room(1)) return false;
        *w++ = c;
    }
    ++p;
  }
  if constexpr (quoted) {
    if (!room(1)) return false;
    *w++ = '"';
  }
  return true;
}

// The layout appended to `out`, in a buffer sized once for most answers (a
// deeper one is written again into a larger one).
template <bool quoted>
void lay_out(std::string& out, std::string_view compact) {
  const size_t at = out.size();
  for (size_t room = compact.size() * 2 + 64;; room *= 2) {
    bool fit = false;
    out.resize_and_overwrite(at + room, [&](char* buf, size_t n) {
      char* w = buf + at;
      fit = write_layout<quoted>(w, buf + n, compact);
      return fit ? static_cast<size_t>(w - buf) : at;
    });
    if (fit) return;
  }
}

}  // namespace detail_mcp

std::string mcp_tool_text(std::string_view compact, bool quoted) {
  std::string out;
  out.reserve(compact.size() * 2);
  if (quoted) detail_mcp::lay_out<true>(out, compact);
  else detail_mcp::lay_out<false>(out, compact);
  return out;
}

namespace detail_mcp {

// The tools/call answer of an op whose answer was written as compact text:
// the same bytes as mcp_tool_result's, built around the text. None when the
// text is no UTF-8 (the tree's road says why).
std::optional<std::string> tool_result_text(const nlohmann::json& id, std::string_view compact) {
  if (compact.empty() || !base::utf8_valid(compact)) return std::nullopt;
  const bool object = compact.front() == '{';
  std::string out;
  out.reserve(compact.size() * 3 + 160);
  out += "{\"id\":";
  base::json_write_value(out, id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
  lay_out<true>(out, compact);
  out += ",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":";
  if (!object) out += "{\"result\":";
  out += compact;
  if (!object) out += '}';
  out += "}}";
  return out;
}

}  // namespace detail_mcp

HttpResponse mcp_tenant_tool_call(const nlohmann::json& id, const OpContext& ctx, const TokenHolder& caller,
                                  std::string_view tool, const nlohmann::json& args) {
  namespace d = detail_mcp;
  // An op that writes its answer as text, for a token without a reach: the
  // text goes into the result as it is written, no tree between.
  if (caller.reach.empty() && find_tenant_text_arm(tool)) {
    auto text = call_op_text(ctx, caller, tool, args, false);
    if (!text) return d::rpc_answer(200, mcp_tool_result(id, tool, fail(std::move(text).error())));
    if (auto written = d::tool_result_text(id, *text)) {
      // UTF-8 throughout: the text was, the id was read as JSON, the rest is
      // ASCII.
      HttpResponse out;
      out.status = 200;
      out.content_type = "application/json";
      out.body = std::move(*written);
      return out;
    }
  }
  return d::rpc_answer(200, mcp_tool_result(id, tool, call_op(ctx, caller, tool, args)));
}

nlohmann::json mcp_tool_result(const nlohmann::json& id, std::string_view tool, const Result<nlohmann::json>& answer) {
  namespace d = detail_mcp;
  const auto tool_error = [&](std::string text, nlohmann::json structured) {
    return d::result(id, nlohmann::json{{"content", nlohmann::json::array({nlohmann::json{{"text", std::move(text)}, {"type", "text"}}})},
                                        {"isError", true},
                                        {"structuredContent", std::move(structured)}});
  };
  if (answer) {
    // An answer that cannot be written as JSON (text that is not UTF-8) is
    // the tool's failure, never a reply that is not JSON.
    std::string text;
    try {
      text = answer->dump(2);
    } catch (const nlohmann::json::exception& e) {
      const std::string why = fmt::format("`{}` gave an answer that cannot be written as JSON: {}", tool, e.what());
      return tool_error(why, nlohmann::json{{"code", "internal"}, {"error", why}});
    }
    nlohmann::json structured = answer->is_object() ? *answer : nlohmann::json{{"result", *answer}};
    return d::result(id, nlohmann::json{{"content", nlohmann::json::array({nlohmann::json{{"text", std::move(text)}, {"type", "text"}}})},
                                        {"isError", false},
                                        {"structuredContent", std::move(structured)}});
  }
  nlohmann::json e;
  (void)op_error_json(answer.error(), e);
  std::string text = e.contains("error") && e["error"].is_string() ? e["error"].get<std::string>() : std::string();
  if (e.contains("hint") && e["hint"].is_string()) text += "\nhint: " + e["hint"].get<std::string>();
  return tool_error(std::move(text), std::move(e));
}

std::vector<const OpSpec*> tools_for_token(McpMode mode, const TokenHolder& caller) {
  std::vector<const OpSpec*> out;
  for (const OpSpec& op : op_table()) {
    const bool fits = mode == McpMode::hub ? op.hub : !op.hub && ((op.scope == TokenScope::admin) == (mode == McpMode::host));
    if (!fits || !op_wired(op)) continue;
    if (token_has_scope(caller, op.scope) ||
        (caller.scopes.has(TokenScope::agent) && detail_mcp::agent_op(op.name)))
      out.push_back(&op);
  }
  return out;
}

bool tool_listed(std::span<const OpSpec* const> tools, std::string_view name) {
  for (const OpSpec* op : tools)
    if (op->name == name) return true;
  return false;
}

nlohmann::json op_mcp_tool(const OpSpec& op) {
  const bool read_only = op_only_reads(op);
  return nlohmann::json{{"name", std::string(op.name)},
                        {"description", std::string(op.help)},
                        {"inputSchema", op_params_schema(op)},
                        {"annotations", {{"readOnlyHint", read_only}, {"destructiveHint", !read_only && op_destroys(op)}}}};
}

nlohmann::json write_mcp_tools_json(std::string_view version) {
  nlohmann::json tools = nlohmann::json::array();
  nlohmann::json scopes = nlohmann::json::object();
  for (const OpSpec& op : op_table()) {
    if (op.scope == TokenScope::admin || !op_wired(op)) continue;
    tools.push_back(op_mcp_tool(op));
    scopes[std::string(op.name)] = std::string(base::to_word(op.scope));
  }
  return nlohmann::json{
      {"server", {{"name", "halvorix"}, {"version", std::string(version)}}},
      {"about",
       "The tools of a tenant's MCP endpoint (`halvorix mcp`, or POST /mcp). tools/list shows a token only those its "
       "scopes allow; `scopes` says which scope each needs. An agent host's token also gets watch, my_work and log."},
      {"tools", std::move(tools)},
      {"scopes", std::move(scopes)}};
}

HttpResponse serve_mcp(McpMode mode, const McpServer& server, const TokenHolder& caller, const HttpRequest& http) {
  namespace d = detail_mcp;
  if (auto version = http.header("mcp-protocol-version"); version && !d::spoken_version(*version))
    return d::rpc_answer(400, d::error(nullptr, -32600,
                                       fmt::format("MCP-Protocol-Version `{}` is not spoken here: {} or {}",
                                                   base::utf8_lossy(*version), d::kVersions[0], d::kVersions[1])));
  auto parsed = read_body_json(http.body);
  if (!parsed) return d::rpc_answer(400, d::error(nullptr, -32700, fmt::format("parse error: {}", parsed.error().to_string())));
  const nlohmann::json& request = *parsed;
  // The versions spoken here take one request per POST: a batch is refused
  // rather than acknowledged with nothing run.
  if (request.is_array())
    return d::rpc_answer(400, d::error(nullptr, -32600,
                                       fmt::format("invalid request: a batch is not taken (protocol version {}): "
                                                   "send one JSON-RPC request per POST",
                                                   d::kVersions[0])));
  if (!request.is_object())
    return d::rpc_answer(400, d::error(nullptr, -32600, "invalid request: a JSON-RPC request is an object"));
  if (!request.contains("id")) {
    HttpResponse out;
    out.status = 202;
    out.content_type = "application/json";
    return out;
  }
  const nlohmann::json& id = request["id"];
  if (!id.is_string() && !id.is_number() && !id.is_null())
    return d::rpc_answer(400, d::error(nullptr, -32600, "invalid request: an `id` is a string, a number or null"));
  const std::string method = request.contains("method") && request["method"].is_string()
                                 ? request["method"].get<std::string>()
                                 : std::string();
  nlohmann::json params = request.contains("params") ? request["params"] : nlohmann::json::object();
  if (!params.is_object()) params = nlohmann::json::object();

  if (method == "ping") return d::rpc_answer(200, d::result(id, nlohmann::json::object()));
  if (method == "initialize") {
    std::string version(d::kVersions[0]);
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string() &&
                                                  d::spoken_version(it->get_ref<const std::string&>()))
      version = it->get<std::string>();
    const std::string_view instructions = mode == McpMode::tenant ? d::kTenantInstructions
                                          : mode == McpMode::host ? d::kHostInstructions
                                                                  : d::kHubInstructions;
    return d::rpc_answer(200, d::result(id, nlohmann::json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
                                                           {"instructions", std::string(instructions)},
                                                           {"protocolVersion", version},
                                                           {"serverInfo",
                                                            {{"name", "halvorix"}, {"version", server.state.version}}}}));
  }
  if (method == "tools/list") {
    nlohmann::json tools = nlohmann::json::array();
    for (const OpSpec* op : tools_for_token(mode, caller)) tools.push_back(op_mcp_tool(*op));
    return d::rpc_answer(200, d::result(id, nlohmann::json{{"tools", std::move(tools)}}));
  }
  if (method == "tools/call") {
    const std::string name =
        params.contains("name") && params["name"].is_string() ? params["name"].get<std::string>() : std::string();
    const auto tools = tools_for_token(mode, caller);
    if (!tool_listed(tools, name))
      return d::rpc_answer(200, d::error(id, -32602, fmt::format("no tool `{}` for this token", name)));
    const nlohmann::json args = params.contains("arguments") ? params["arguments"] : nlohmann::json::object();
    if (mode == McpMode::tenant) return mcp_tenant_tool_call(id, tenant_op_context(*server.tenant), caller, name, args);
    return d::rpc_answer(200, mcp_tool_result(id, name, d::call_tool(mode, server, caller, name, args)));
  }
  return d::rpc_answer(200, d::error(id, -32601, fmt::format("no method `{}`", method)));
}

}  // namespace halvorix::daemon
