/*
 * Turns the action of a move into text and JSON, and reads both back. The JSON writer gives an
 * object with the variant's name as its single key, except for `Open` and for held actions, which
 * become plain strings. The reader looks at the first character: a string goes through the debug
 * text parser, an object through the small form structs, whose shapes name the keys. Both paths
 * check the enumeration words before an action is returned, so a misspelled word is an error, not
 * a default. The text writer and the text parser must change together, since held actions survive
 * a round trip only through them.
 */
#include "daemon/service/moves/move_action.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::daemon {

namespace detail_move_action {

// Indexed by the value of `MoveAction::Kind` in both directions, so the order here must be that of
// the enumerators: a name moved by one place would read and write as another action.
constexpr std::array<std::string_view, 5> kNames{"Open", "Judge", "Status", "Land", "Dispatch"};
// These must stay the same words that status_of_word accepts, because read_json checks against
// this list and then dereferences the result of status_of_word.
constexpr std::array<std::string_view, 3> kStatusWords{"Pending", "Green", "Red"};

std::optional<MoveAction::Kind> kind_named(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<MoveAction::Kind>(i);
  return std::nullopt;
}

// Any state other than green and red is written as "Pending", and so reads back as pending.
std::string_view status_word(core::StatusState s) {
  switch (s) {
    case core::StatusState::green:
      return "Green";
    case core::StatusState::red:
      return "Red";
    default:
      return "Pending";
  }
}

// The match is exact, case included: "green" gives nullopt.
std::optional<core::StatusState> status_of_word(std::string_view word) {
  if (word == "Pending") return core::StatusState::pending;
  if (word == "Green") return core::StatusState::green;
  if (word == "Red") return core::StatusState::red;
  return std::nullopt;
}

template <size_t N>
bool is_one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The fields of each variant with fields, in their written order.
struct JudgeForm {
  std::string commit;
};
// `status` is held as a word, not as a state, so that an unknown word can be refused with the list
// of expected ones.
struct StatusForm {
  std::string sha;
  std::string description;
  std::string status;
};
struct LandForm {
  std::string head;
  std::string how;
};
struct DispatchForm {
  std::string item;
  std::string head;
};

// A word of a small enumeration checked against its words.
template <size_t N>
Status check_word(std::string_view word, const std::array<std::string_view, N>& words) {
  if (is_one_of(words, word)) return ok();
  return std::unexpected(
      base::JsonIn::custom(fmt::format("unknown variant `{}`, expected {}", word, base::JsonIn::one_of(words))));
}

// The fields of a debug text, "name: value" joined by ", ": a value is a
// text in double quotes (a backslash keeps the next byte as it is) or a bare
// word.
Result<std::map<std::string, std::string>> debug_fields(std::string_view body) {
  // For `sha: "a\"b", status: Green` the map ends up as sha -> a"b and status -> Green. An empty
  // body gives an empty map, and the caller then reports the first field it misses.
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t colon = body.find(": ", at);
    if (colon == std::string_view::npos) return fail("a field without its value");
    const std::string name(body.substr(at, colon - at));
    at = colon + 2;
    std::string value;
    if (at < body.size() && body[at] == '"') {
      ++at;
      bool closed = false;
      while (at < body.size()) {
        const char c = body[at++];
        // The escaped byte is taken without a look at it, so `\"` does not close the value. A
        // backslash as the very last byte falls through to the plain case, and the value is then
        // refused as not closed.
        if (c == '\\' && at < body.size()) {
          value.push_back(body[at++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return fail("the value of `{}` is not closed", name);
    } else {
      // A bare word runs to the next ", " or to the end; the min turns the npos of the last field
      // into the body's size. Such a value cannot hold ", " itself, which is why free text is
      // written in quotes.
      const size_t end = std::min(body.find(", ", at), body.size());
      value = std::string(body.substr(at, end - at));
      at = end;
    }
    // `name` is copied into the map, not moved, because the error still needs it.
    if (!out.emplace(name, std::move(value)).second) return fail("duplicate field `{}`", name);
    if (at == body.size()) break;
    if (body.substr(at, 2) != ", ") return fail("`{}` is followed by something that is not the next field", name);
    at += 2;
  }
  return out;
}

// A value in double quotes, with `"` and `\` kept by a backslash.
std::string debug_quoted(std::string_view value) {
  // For example, a"b becomes "a\"b". Only the quote and the backslash are escaped; other bytes,
  // line breaks included, pass through unchanged, as debug_fields expects.
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

constexpr std::string_view kHeld = "held ";

}  // namespace detail_move_action

// Commits and descriptions are quoted, while `status`, `how` and `item` are bare words. The `held`
// mark is not part of this text: the JSON writer puts it in front.
std::string move_action_text(const MoveAction& a) {
  using namespace detail_move_action;
  const std::string_view name = move_action_name(a.kind);
  switch (a.kind) {
    case MoveAction::Kind::Open:
      return std::string(name);
    case MoveAction::Kind::Judge:
      return fmt::format("{} {{ commit: {} }}", name, debug_quoted(a.commit));
    case MoveAction::Kind::Status:
      return fmt::format("{} {{ sha: {}, description: {}, status: {} }}", name, debug_quoted(a.status.sha),
                         debug_quoted(a.status.description), status_word(a.status.state));
    case MoveAction::Kind::Land:
      return fmt::format("{} {{ head: {}, how: {} }}", name, debug_quoted(a.head), a.how);
    case MoveAction::Kind::Dispatch:
      return fmt::format("{} {{ item: {}, head: {} }}", name, a.item, debug_quoted(a.head));
  }
  return std::string(name);
}

std::string_view move_action_name(MoveAction::Kind kind) {
  return detail_move_action::kNames[static_cast<size_t>(kind)];
}

Result<MoveAction> read_move_action_text(std::string_view text) {
  using namespace detail_move_action;
  auto refused = [&](const std::string& why) -> Result<MoveAction> {
    return fail("`{}` is not an action of a move: {}", text, why);
  };
  // Without a blank the position is npos, so the name is the whole text; only `Open` may stand
  // alone like that.
  const size_t blank = text.find(' ');
  const std::string_view name = text.substr(0, blank);
  const auto kind = kind_named(name);
  if (!kind) return refused(fmt::format("unknown variant `{}`, expected {}", name, base::JsonIn::one_of(kNames)));
  MoveAction action;
  action.kind = *kind;
  if (blank == std::string_view::npos) {
    if (*kind == MoveAction::Kind::Open) return action;
    return refused("its fields are missing");
  }
  const std::string_view rest = text.substr(blank + 1);
  // The size test guards the subtraction below: "{ }" passes both the start and the end test by
  // sharing its one blank, but at 3 bytes `size - 4` would wrap around.
  if (*kind == MoveAction::Kind::Open || !rest.starts_with("{ ") || !rest.ends_with(" }") || rest.size() < 4)
    return refused("its fields are not in `{ … }`");
  auto fields = debug_fields(rest.substr(2, rest.size() - 4));
  if (!fields) return refused(fields.error().to_string());
  // Moves the value out and erases the field, so whatever is left in the map after the switch is a
  // field the variant does not have. Fields may therefore come in any order.
  auto take = [&](std::string_view field, std::string& into) -> Status {
    auto it = fields->find(std::string(field));
    if (it == fields->end()) return fail("missing field `{}`", field);
    into = std::move(it->second);
    fields->erase(it);
    return ok();
  };
  // Holds the first failure: each later step runs only while this is ok, so the error names the
  // earliest problem.
  Status took = ok();
  std::string word;
  switch (*kind) {
    case MoveAction::Kind::Judge:
      took = take("commit", action.commit);
      break;
    case MoveAction::Kind::Status:
      took = take("sha", action.status.sha);
      if (took) took = take("description", action.status.description);
      if (took) took = take("status", word);
      if (took) {
        auto state = status_of_word(word);
        if (!state)
          took = fail("unknown variant `{}`, expected {}", word, base::JsonIn::one_of(kStatusWords));
        else
          action.status.state = *state;
      }
      break;
    case MoveAction::Kind::Land:
      took = take("head", action.head);
      if (took) took = take("how", action.how);
      if (took && !is_one_of(kLandHows, action.how))
        took = fail("unknown variant `{}`, expected {}", action.how, base::JsonIn::one_of(kLandHows));
      break;
    case MoveAction::Kind::Dispatch:
      took = take("item", action.item);
      if (took && !is_one_of(kDispatchItems, action.item))
        took = fail("unknown variant `{}`, expected {}", action.item, base::JsonIn::one_of(kDispatchItems));
      if (took) took = take("head", action.head);
      break;
    case MoveAction::Kind::Open:
      break;
  }
  if (!took) return refused(took.error().to_string());
  // Tested last, so a missing field or a wrong word is reported before an unknown field. The map
  // is sorted, so the one named is the first in byte order.
  if (!fields->empty()) return refused(fmt::format("unknown field `{}`", fields->begin()->first));
  return action;
}

}  // namespace halvorix::daemon

namespace halvorix::base {

// The variants' fields are told as "struct variant MoveAction::<name>".
template <>
struct Shape<daemon::detail_move_action::JudgeForm> {
  using F = daemon::detail_move_action::JudgeForm;
  static constexpr std::string_view name = "variant MoveAction::Judge";
  static constexpr auto keys = KeyList{key("commit", &F::commit, must)};
};

// `status` is read here as any text; read_json checks the word and turns it into a state.
template <>
struct Shape<daemon::detail_move_action::StatusForm> {
  using F = daemon::detail_move_action::StatusForm;
  static constexpr std::string_view name = "variant MoveAction::Status";
  static constexpr auto keys = KeyList{key("sha", &F::sha, must), key("description", &F::description, must),
                                          key("status", &F::status, must)};
};

template <>
struct Shape<daemon::detail_move_action::LandForm> {
  using F = daemon::detail_move_action::LandForm;
  static constexpr std::string_view name = "variant MoveAction::Land";
  static constexpr auto keys = KeyList{key("head", &F::head, must), key("how", &F::how, must)};
};

template <>
struct Shape<daemon::detail_move_action::DispatchForm> {
  using F = daemon::detail_move_action::DispatchForm;
  static constexpr std::string_view name = "variant MoveAction::Dispatch";
  static constexpr auto keys = KeyList{key("item", &F::item, must), key("head", &F::head, must)};
};

// As an example, the string `held Judge { commit: "ab" }` loses its first 5 bytes, the rest parses
// as a Judge with commit ab, and `held` is then set. The object form has no place for that mark
// and leaves it at its default.
Result<daemon::MoveAction> Codec<daemon::MoveAction>::read_json(JsonIn& in) {
  using namespace daemon::detail_move_action;
  using daemon::MoveAction;
  HX_ASSIGN(auto c, in.peek());
  if (c && *c == '"') {
    // "Open", or an action's debug text as earlier daemons wrote it.
    std::string text;
    HX_TRY(in.read_string(text));
    const bool held = std::string_view(text).starts_with(kHeld);
    auto read = daemon::read_move_action_text(held ? std::string_view(text).substr(kHeld.size()) : text);
    // Raised again through the reader, so that the parser's message becomes an error of this JSON
    // input.
    if (!read) return std::unexpected(in.error_here(read.error().to_string()));
    read->held = held;
    return std::move(*read);
  }
  if (!c || *c != '{') return std::unexpected(in.invalid_type("enum MoveAction"));
  MoveAction out;
  // Set by the first key: a second key is refused inside the callback, and an empty object, for
  // which the callback does not run, is refused after it.
  bool seen = false;
  HX_TRY(in.read_object("enum MoveAction", [&](std::string_view key) -> Status {
    if (seen) return std::unexpected(JsonIn::custom("invalid type: map, expected map with a single key"));
    seen = true;
    const auto kind = kind_named(key);
    if (!kind)
      return std::unexpected(
          JsonIn::custom(fmt::format("unknown variant `{}`, expected {}", key, JsonIn::one_of(kNames))));
    out.kind = *kind;
    switch (*kind) {
      case MoveAction::Kind::Open: {
        // `{"Open": null}` is accepted besides the plain string "Open"; the writer gives only the
        // string.
        HX_ASSIGN(bool null, in.read_null());
        if (!null) return std::unexpected(in.invalid_type("unit variant"));
        return ok();
      }
      case MoveAction::Kind::Judge: {
        HX_ASSIGN(JudgeForm f, json_read<JudgeForm>(in));
        out.commit = std::move(f.commit);
        return ok();
      }
      case MoveAction::Kind::Status: {
        HX_ASSIGN(StatusForm f, json_read<StatusForm>(in));
        // Must come before the next line, which dereferences the optional of status_of_word
        // without a test.
        HX_TRY(check_word(f.status, kStatusWords));
        out.status = daemon::MoveStatus{std::move(f.sha), *status_of_word(f.status), std::move(f.description)};
        return ok();
      }
      case MoveAction::Kind::Land: {
        HX_ASSIGN(LandForm f, json_read<LandForm>(in));
        HX_TRY(check_word(f.how, daemon::kLandHows));
        out.head = std::move(f.head);
        out.how = std::move(f.how);
        return ok();
      }
      case MoveAction::Kind::Dispatch: {
        HX_ASSIGN(DispatchForm f, json_read<DispatchForm>(in));
        HX_TRY(check_word(f.item, daemon::kDispatchItems));
        out.item = std::move(f.item);
        out.head = std::move(f.head);
        return ok();
      }
    }
    return ok();
  }));
  if (!seen) return std::unexpected(in.error_here("invalid type: map, expected map with a single key"));
  return out;
}

void Codec<daemon::MoveAction>::write_json(JsonOut& out, const daemon::MoveAction& v) {
  using namespace daemon::detail_move_action;
  using daemon::MoveAction;
  // Tested before the kind, so a held `Open` is written as "held Open" and keeps its mark.
  if (v.held) {
    out.str(std::string(kHeld) + daemon::move_action_text(v));
    return;
  }
  if (v.kind == MoveAction::Kind::Open) {
    out.str("Open");
    return;
  }
  out.begin_object();
  out.key(daemon::move_action_name(v.kind));
  switch (v.kind) {
    case MoveAction::Kind::Judge:
      json_write(out, JudgeForm{v.commit});
      break;
    case MoveAction::Kind::Status:
      json_write(out, StatusForm{v.status.sha, v.status.description, std::string(status_word(v.status.state))});
      break;
    case MoveAction::Kind::Land:
      json_write(out, LandForm{v.head, v.how});
      break;
    case MoveAction::Kind::Dispatch:
      json_write(out, DispatchForm{v.item, v.head});
      break;
    case MoveAction::Kind::Open:
      break;
  }
  out.end_object();
}

}  // namespace halvorix::base
