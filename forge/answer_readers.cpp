/*
 * Turns the raw answers of a forge's web API into the program's own records. Two kinds of function
 * share the work: answer_json, check_members and check_items are strict and give an error that
 * names the offending path, while the record readers below them are lenient and skip an element or
 * fall back to a default when a member has an unexpected type. A caller that must tell a missing
 * member from an empty one has to check the shape before reading. delivery_outline stands apart:
 * it reads a body piece by piece and builds just the members it was asked for.
 */
#include "forge/answer_readers.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::forge {

namespace detail_answer_readers {

// What a JSON value is, in the words of a shape error.
std::string_view found_word(const nlohmann::json* v) {
  // A null pointer stands for a member that is not there, as distinct from one holding JSON null.
  if (!v) return "nothing";
  switch (v->type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_unsigned: return "a whole number";
    // A signed number of 0 or more is still whole; -1 and 1.5 are both called "a number".
    case nlohmann::json::value_t::number_integer: return v->get<int64_t>() >= 0 ? "a whole number" : "a number";
    default: return "a number";
  }
}

std::string want_word(Want want, bool or_null) {
  std::string_view w;
  switch (want) {
    case Want::text: w = "a string"; break;
    case Want::whole: w = "a whole number"; break;
    case Want::flag: w = "a boolean"; break;
    case Want::object: w = "an object"; break;
    case Want::array: w = "an array"; break;
  }
  return or_null ? fmt::format("{} or null", w) : std::string(w);
}

bool fits(const nlohmann::json& v, Want want) {
  switch (want) {
    case Want::text: return v.is_string();
    // gitea_issue_ref and hook_from_json take their numbers with json_whole too, so check and
    // reading agree on what is whole.
    case Want::whole: return json_whole(v).has_value();
    case Want::flag: return v.is_boolean();
    case Want::object: return v.is_object();
    case Want::array: return v.is_array();
  }
  return false;
}

Status expected(std::string_view path, Want want, bool or_null, const nlohmann::json* found) {
  // Example: "expected `head.sha` to be a string, found nothing".
  return fail(fmt::format("expected `{}` to be {}, found {}", path, want_word(want, or_null), found_word(found)));
}

}  // namespace detail_answer_readers

Error shape_error(std::string_view forge, std::string_view method, std::string_view path, const Error& what) {
  Error e = Error::make("an answer of the wrong shape: {}", what.to_string());
  e.context(fmt::format("{} {} {}", forge, method, path));
  return e;
}

Error failed_call_error(std::string_view forge, std::string_view method, std::string_view path, uint16_t status,
                        std::string_view message) {
  Error e = Error::make("{} {} {}: {} {}", forge, method, path, status, message);
  // A recognised refusal travels as the error's payload, so a caller can act on it without parsing
  // the text.
  if (auto refused = refusal_of(status, message, path)) e.set_payload(std::move(*refused));
  return e;
}

Result<nlohmann::json> answer_json(std::string_view forge, std::string_view method, std::string_view path,
                                   uint16_t status, std::string_view body) {
  // all_of is true for an empty range, so an empty body counts as blank and gives JSON null
  // whatever the status.
  const bool blank = std::ranges::all_of(body, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) return nlohmann::json();
  auto value = base::json_value_from_bytes(body);
  if (value) return std::move(*value);
  // The body is parsed before the status is looked at, so a JSON body of a failed call is kept. A
  // failed call with another body, say an HTML page with a 502, gives null instead of a parse
  // error, which leaves the status for the caller to report.
  if (status < 200 || status > 299) return nlohmann::json();
  Error e = Error::make("a {} whose body is not JSON: {}", status, value.error().to_string());
  e.context(fmt::format("{} {} {}", forge, method, path));
  return std::unexpected(std::move(e));
}

Status check_members(const nlohmann::json& value, std::span<const Need> needs) {
  using namespace detail_answer_readers;
  if (!value.is_object()) return fail(fmt::format("expected an object, found {}", found_word(&value)));
  for (const Need& need : needs) {
    // Each step of a dotted path must be an object holding the next.
    const nlohmann::json* at = &value;
    // For the path `head.repo.id` the walk finds `head`, then `head.repo`, and an error on the way
    // names just the part reached so far. The last step leaves the loop without the object test,
    // because `want` decides what it must be.
    size_t start = 0;
    for (;;) {
      const size_t dot = need.path.find('.', start);
      const std::string_view step = need.path.substr(start, dot == std::string_view::npos ? dot : dot - start);
      auto it = at->find(step);
      const nlohmann::json* next = it == at->end() ? nullptr : &*it;
      if (dot == std::string_view::npos) {
        // This may become a null pointer; the tests after the loop rely on that to report a
        // missing member.
        at = next;
        break;
      }
      const std::string_view so_far = need.path.substr(0, dot);
      if (!next || !next->is_object()) return expected(so_far, Want::object, false, next);
      at = next;
      start = dot + 1;
    }
    // or_null accepts a null that is present, not an absent member, and it skips the check of
    // items as well.
    if (at && need.or_null && at->is_null()) continue;
    if (!at || !fits(*at, need.want)) return expected(need.path, need.want, need.or_null, at);
    if (need.want == Want::array && !need.items.empty())
      if (auto items = check_items(*at, need.items); !items)
        return fail(fmt::format("`{}` {}", need.path, items.error().to_string()));
  }
  return ok();
}

Status check_items(const nlohmann::json& value, std::span<const Need> needs) {
  if (!value.is_array()) return fail(fmt::format("expected an array, found {}", detail_answer_readers::found_word(&value)));
  size_t i = 0;
  for (const auto& item : value) {
    // The first item that does not fit ends the check; items count from 0.
    if (auto st = check_members(item, needs); !st) return fail(fmt::format("item {}: {}", i, st.error().to_string()));
    ++i;
  }
  return ok();
}

uint64_t json_time(const nlohmann::json& value) {
  // A value that is not a string and a time that cannot be parsed both give 0, so 0 has to be read
  // as unknown.
  if (!value.is_string()) return 0;
  return parse_rfc3339_seconds(value.get_ref<const std::string&>()).value_or(0);
}

std::vector<std::string> text_list(const nlohmann::json& member) {
  std::vector<std::string> out;
  if (!member.is_array()) return out;
  for (const auto& e : member)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::string> name_list(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) {
    const auto& name = json_member(e, "name");
    // An element whose name is not a string is left out; the order of the others is kept.
    if (name.is_string()) out.push_back(name.get<std::string>());
  }
  return out;
}

std::vector<IssueComment> comment_list(const nlohmann::json& array) {
  std::vector<IssueComment> out;
  if (!array.is_array()) return out;
  // Unlike the name list, this keeps one entry for each element, even where some of its members
  // could not be read.
  for (const auto& e : array)
    out.push_back(IssueComment{json_text(json_at(e, {"user", "login"})), json_text(json_member(e, "body")),
                               json_time(json_member(e, "created_at"))});
  return out;
}

std::vector<ForgeReview> review_list(const std::map<std::string, std::optional<ForgeReview>>& by_login) {
  std::vector<ForgeReview> out;
  // The map is sorted by login, so the reviews come out in that order and not by time. An entry
  // without a review is passed over.
  for (const auto& [login, review] : by_login)
    if (review) out.push_back(*review);
  return out;
}

std::vector<MergeMethod> rule_merge_methods(const nlohmann::json& allowed) {
  std::vector<MergeMethod> out;
  if (!allowed.is_array()) return out;
  for (const auto& e : allowed) {
    if (!e.is_string()) continue;
    const auto& w = e.get_ref<const std::string&>();
    // A word other than these three is ignored, so the list can come out empty although the rule
    // named something.
    if (w == "merge") out.push_back(MergeMethod::merge);
    else if (w == "squash") out.push_back(MergeMethod::squash);
    else if (w == "rebase") out.push_back(MergeMethod::rebase);
  }
  return out;
}

std::vector<MergeMethod> github_repo_merge_methods(const nlohmann::json& repository) {
  std::vector<MergeMethod> out;
  const std::pair<const char*, MergeMethod> flags[] = {{"allow_merge_commit", MergeMethod::merge},
                                                       {"allow_squash_merge", MergeMethod::squash},
                                                       {"allow_rebase_merge", MergeMethod::rebase}};
  for (const auto& [name, method] : flags) {
    const auto& v = json_member(repository, name);
    // Just an explicit false takes a method away; a member of another type leaves it allowed. An
    // answer with allow_squash_merge false and the other two not boolean gives merge and rebase.
    if (!(v.is_boolean() && !v.get<bool>())) out.push_back(method);
  }
  return out;
}

std::vector<MergeMethod> gitea_repo_merge_methods(const nlohmann::json& repository) {
  std::vector<MergeMethod> out;
  struct Entry {
    const char* name;
    MergeMethod method;
    bool allowed;
  };
  // The last column is used when the member is not a boolean: merge, squash and rebase then count
  // as allowed and fast-forward does not. The fast-forward setting is reported as
  // MergeMethod::none.
  const Entry entries[] = {{"allow_merge_commits", MergeMethod::merge, true},
                           {"allow_squash_merge", MergeMethod::squash, true},
                           {"allow_rebase", MergeMethod::rebase, true},
                           {"allow_fast_forward_only_merge", MergeMethod::none, false}};
  for (const auto& e : entries) {
    const auto& v = json_member(repository, e.name);
    if (v.is_boolean() ? v.get<bool>() : e.allowed) out.push_back(e.method);
  }
  return out;
}

std::vector<IssueRef> github_blockers(const nlohmann::json& nodes) {
  std::vector<IssueRef> out;
  if (!nodes.is_array()) return out;
  for (const auto& n : nodes) {
    const auto& state = json_member(n, "state");
    // The state is compared exactly: upper case here, lower case in gitea_blockers. Closed
    // blockers, and those with no readable state, do not count.
    if (!(state.is_string() && state.get_ref<const std::string&>() == "OPEN")) continue;
    const auto& repo = json_at(n, {"repository", "nameWithOwner"});
    const auto number = json_whole(json_member(n, "number"));
    // A blocker needs both repository and number to be pointed at; there is no fallback to the
    // asking repository here.
    if (!repo.is_string() || !number) continue;
    out.push_back(IssueRef{repo.get<std::string>(), *number});
  }
  return out;
}

std::optional<IssueRef> gitea_issue_ref(const nlohmann::json& element, std::string_view asking_repo) {
  const auto number = json_whole(json_member(element, "number"));
  // Without a number there is no reference, while a missing repository name is filled in with the
  // asking one: number 7 asked from `a/b` becomes `a/b` 7.
  if (!number) return std::nullopt;
  const auto& full = json_at(element, {"repository", "full_name"});
  return IssueRef{full.is_string() ? full.get<std::string>() : std::string(asking_repo), *number};
}

std::vector<IssueRef> gitea_blockers(const nlohmann::json& array, std::string_view asking_repo) {
  std::vector<IssueRef> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) {
    const auto& state = json_member(e, "state");
    if (!(state.is_string() && state.get_ref<const std::string&>() == "open")) continue;
    // An open element without a usable number is dropped silently.
    if (auto ref = gitea_issue_ref(e, asking_repo)) out.push_back(std::move(*ref));
  }
  return out;
}

std::vector<ReleaseAsset> asset_list(const nlohmann::json& array) {
  std::vector<ReleaseAsset> out;
  if (!array.is_array()) return out;
  // Each element gives an asset, even when its name or id is not usable.
  for (const auto& e : array) out.push_back(ReleaseAsset{json_text(json_member(e, "name")), json_u64(json_member(e, "id"))});
  return out;
}

ForgeRelease release_from_json(const nlohmann::json& release) {
  // The values follow the order of ForgeRelease's fields, and the first three are all text, so
  // swapping two of them would still compile.
  return ForgeRelease{json_text(json_member(release, "tag_name")),
                      json_text(json_member(release, "target_commitish")),
                      json_text(json_member(release, "body")),
                      asset_list(json_member(release, "assets")),
                      json_u64(json_member(release, "id")),
                      json_true(json_member(release, "draft"))};
}

std::vector<ForgeRelease> release_list(const nlohmann::json& array) {
  std::vector<ForgeRelease> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) out.push_back(release_from_json(e));
  return out;
}

std::optional<ForgeHook> hook_from_json(std::string_view kind_word, const nlohmann::json& element) {
  const auto& type = json_member(element, "type");
  const auto& name = json_member(element, "name");
  // Either member may carry the kind word; one match is enough, and a hook of another kind gives
  // none.
  const bool kept = (type.is_string() && type.get_ref<const std::string&>() == kind_word) ||
                    (name.is_string() && name.get_ref<const std::string&>() == kind_word);
  if (!kept) return std::nullopt;
  ForgeHook hook;
  // Without a whole number the id stays as ForgeHook starts it, so no made-up id is written.
  if (auto id = json_whole(json_member(element, "id"))) hook.id = std::to_string(*id);
  hook.url = json_text(json_at(element, {"config", "url"}));
  hook.events = text_list(json_member(element, "events"));
  // The response is recorded just when it has a whole code. Its message is made valid UTF-8, then
  // trimmed, then cut, so surrounding space does not use up the 200. Code 404 with " Not Found "
  // gives "404 Not Found", and with an empty message "404".
  if (auto code = json_whole(json_at(element, {"last_response", "code"}))) {
    const std::string message = base::utf8_lossy(json_text(json_at(element, {"last_response", "message"})));
    const std::string trimmed(base::trim_unicode_space(message));
    const std::string cut(base::utf8_prefix(trimmed, 200));
    hook.last_response = cut.empty() ? std::to_string(*code) : fmt::format("{} {}", *code, cut);
  }
  const auto& active = json_member(element, "active");
  // A hook counts as active just on an explicit true.
  hook.active = active.is_boolean() && active.get<bool>();
  return hook;
}

std::optional<std::string> file_content_text(const nlohmann::json& answer) {
  const auto bytes = base64_decode(json_text(json_member(answer, "content")));
  // None means that the base64 could not be decoded. Decoded bytes that are not UTF-8 still give
  // text.
  if (!bytes) return std::nullopt;
  return base::utf8_lossy(*bytes);
}

ForgeChange change_from_rest(const nlohmann::json& pull) {
  ForgeChange c;
  c.number = json_u64(json_member(pull, "number"));
  c.url = json_text(json_member(pull, "html_url"));
  c.head = json_text(json_at(pull, {"head", "ref"}));
  c.head_sha = json_text(json_at(pull, {"head", "sha"}));
  c.base = json_text(json_at(pull, {"base", "ref"}));
  c.draft = json_true(json_member(pull, "draft"));
  // The two names are compared as JSON values, so a null head repository, set against a named
  // base, counts as another repository.
  c.cross_repo = !(json_at(pull, {"head", "repo", "full_name"}) == json_at(pull, {"base", "repo", "full_name"}));
  c.author = json_text(json_at(pull, {"user", "login"}));
  // The id stays optional, so an author without a number is not mixed up with id 0.
  c.author_id = json_whole(json_at(pull, {"user", "id"}));
  c.labels = name_list(json_member(pull, "labels"));
  c.title = json_text(json_member(pull, "title"));
  c.body = json_text(json_member(pull, "body"));
  c.base_sha = json_text(json_at(pull, {"base", "sha"}));
  return c;
}

Result<nlohmann::json> delivery_outline(std::string_view body, std::initializer_list<std::string_view> whole,
                                        std::initializer_list<std::pair<std::string_view, std::string_view>> inner) {
  base::JsonIn in(body, true);
  HX_ASSIGN(const std::optional<char> first, in.peek());
  // A body that does not begin with an object goes to the ordinary reader, which gives its value
  // or its error.
  if (first != '{') return base::json_value_from_bytes(body);
  nlohmann::json out = nlohmann::json::object();
  // A value that is not wanted must still be read past, or the reader would not stand at the next
  // member. Checking it also means that broken JSON in a dropped part fails the whole read.
  const auto dropped = [&]() -> Status {
    HX_ASSIGN(std::string_view checked, in.check_value());
    (void)checked;
    return ok();
  };
  auto read = in.read_object("a map", [&](std::string_view key) -> Status {
    const std::string name(key);
    // `whole` is asked first, so a key in both lists is kept entire. With action in `whole` and
    // (repository, full_name) in `inner`,
    // {"action":"x","repository":{"id":1,"full_name":"a/b"},"n":2} becomes
    // {"action":"x","repository":{"full_name":"a/b"}}.
    if (std::find(whole.begin(), whole.end(), key) != whole.end()) {
      nlohmann::json v;
      HX_TRY(in.read_value(v));
      out[name] = std::move(v);
      return ok();
    }
    // The first pair with this key is the one used, so `inner` can keep one member for each key.
    const auto part = std::find_if(inner.begin(), inner.end(), [&](const auto& p) { return p.first == key; });
    if (part == inner.end()) return dropped();
    HX_ASSIGN(const std::optional<char> next, in.peek());
    if (next != '{') {
      // Not an object: kept as it is, as a whole read would have it.
      nlohmann::json v;
      HX_TRY(in.read_value(v));
      out[name] = std::move(v);
      return ok();
    }
    // A fresh object for each occurrence: if the key comes twice, the later one replaces the
    // earlier instead of merging with it. When the wanted member is absent, an empty object is
    // kept.
    nlohmann::json kept = nlohmann::json::object();
    HX_TRY(in.read_object("a map", [&](std::string_view member) -> Status {
      if (member != part->second) return dropped();
      nlohmann::json v;
      HX_TRY(in.read_value(v));
      kept[std::string(member)] = std::move(v);
      return ok();
    }));
    out[name] = std::move(kept);
    return ok();
  });
  // The end is checked just after a good read, so an error from within the object is not replaced
  // by a later one.
  if (read) read = in.end();
  if (!read) return std::unexpected(in.finish(std::move(read).error()));
  return out;
}

}  // namespace halvorix::forge
