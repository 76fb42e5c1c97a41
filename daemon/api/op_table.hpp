#pragma once
// The op table: every operation the install answers (the HTTP API, the MCP
// tools, the web forms, `halvorix call`), declared once, in a fixed order,
// with its help, its parameters, the scope a token needs, whether the hub
// answers it and whether it reads the running daemon's memory.
//
// Whether this build answers an op is the row's own mark: a row marked
// `Wired::no` is listed nowhere (the operations index, the MCP tools, the
// tools document, `halvorix call`'s list) and every way in answers it 501
// `not_available` before its arguments are judged. Wiring an op is giving it
// its arm and dropping the mark from its row, in one change.
//
// Owns: the constant rows, their lookup and their argument schema. Calls
// nothing. Called by the op call path (op_call.hpp), the router, the MCP
// endpoint, the API documents and the command line.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

enum class TokenScope : uint8_t;  // daemon/tokens.hpp

// One declared parameter of an op.
struct OpParam {
  std::string_view name;
  std::string_view type;  // "string", "integer", ..., or alternatives "string|array"
  bool required = false;
  std::string_view help;
};

// Whether this build answers the op.
enum class Wired : bool { no = false, yes = true };

// What calling the op does to stored state. A row of scope `read` only
// reads unless marked `changes` (a password, the caller's own record, a
// notification channel); a row of a higher scope changes state unless
// marked `reads` (it only shows what its scope guards).
enum class Effect : uint8_t { as_scope, reads, changes };

// One row of the op table.
struct OpSpec {
  std::string_view name;
  std::string_view help;
  std::span<const OpParam> params;
  TokenScope scope;
  bool hub = false;   // answered by the hub
  bool live = false;  // reads the running daemon's memory
  Wired wired = Wired::yes;
  Effect effect = Effect::as_scope;
};

// Who answers an op, decided by its row alone.
enum class OpClass : uint8_t { tenant, host, hub };

// The rows in table order.
std::span<const OpSpec> op_table();

// The row named `name` byte for byte; nullptr when none.
const OpSpec* lookup_op(std::string_view name);
// The same, or the unknown-op error ("no operation `{}`", 404 `unknown_op`).
Result<const OpSpec*> find_op(std::string_view name);

OpClass op_class(const OpSpec& op);
bool op_wired(const OpSpec& op);
// Whether this build answers the op of that name: it is in the table and
// wired. A text that tells someone to call an op asks this first.
bool op_answers(std::string_view name);
// 501 `not_available` for an op this build does not answer; nothing for
// one it does.
Status check_op_wired(const OpSpec& op);
// Whether the op refuses every agent's token, whatever its scopes: what
// only a person does (an approval, a rejection).
bool op_for_people_only(std::string_view name);
// Whether calling the op changes stored state: its row's effect, or its
// scope when the row marks none.
bool op_changes_state(const OpSpec& op);
// Whether calling the op only reads (an MCP tool's read-only hint).
bool op_only_reads(const OpSpec& op);
// Whether the op may be called with GET: it is of scope read and changes
// nothing. Every other op is POSTed.
bool op_allows_get(const OpSpec& op);
// Whether the op cancels, removes, revokes or deletes something: a word of
// its name says so (`job_cancel`, `member_remove`, `token_revoke`, ...).
bool op_destroys(const OpSpec& op);
// Whether the op declares a parameter of that name.
bool op_declares(const OpSpec& op, std::string_view param);
const OpParam* op_param(const OpSpec& op, std::string_view param);
// Whether the op is about one change: it names it by its branch (a `from` of
// type string) or by its number (a `change` that is not a head commit's
// text). A `from` that is a time or a byte offset names no change.
bool op_takes_change(const OpSpec& op);

// The JSON schema of the op's argument object: {"type": "object",
// "properties": {...}, "required": [...]}.
nlohmann::json op_params_schema(const OpSpec& op);

// The parameters as text for messages: "repo (string, required), ..." or
// "no arguments".
std::string describe_op_params(const OpSpec& op);

}  // namespace halvorix::daemon
