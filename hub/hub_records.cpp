/*
 * Maps the hub's records to JSON and back. Each `Shape` ties a record's members to its stored
 * keys, `Words` ties the roles to their words, and the functions at the end hand bytes or records
 * to the base JSON code, which works from these tables. Fleet reports and accounts pass through
 * private form structs, because their stored layout differs from the record the hub uses. The
 * specializations must stand before the functions that use them, and the forms before their own
 * shapes.
 */
#include "hub/hub_records.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"

namespace halvorix::hub::detail_hub_records {
// A fleet report as read and written: the state as a generic value.
struct ReportedForm {
  std::string daemon;
  uint64_t at = 0;
  nlohmann::json state;
};
// An accounts entry in its stored layout. `read_accounts` passes on the name, email and verified
// flag; the hash, scopes and the rest stop here.
struct EntryForm {
  std::string name;
  std::string hash;
  std::set<std::string> scopes;
  uint64_t created = 0;
  std::optional<std::string> email;
  // Starts as true, and its key is not marked `must` in the shape below, unlike `name` or `hash`.
  bool verified = true;
  bool split = false;
};
}  // namespace halvorix::hub::detail_hub_records

namespace halvorix::base {

// Serves both directions: `role_word` looks up the word and `parse_role` walks the pairs. A new
// role needs a pair here, a larger array size and a new error text in `parse_role`. Role checks
// compare the enum's values, so the order of these pairs does not affect them.
template <>
struct Words<hub::Role> {
  using E = hub::Role;
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words{
      {{E::viewer, "viewer"}, {E::member, "member"}, {E::admin, "admin"}, {E::owner, "owner"}}};
};

template <>
struct Shape<hub::Invite> {
  using R = hub::Invite;
  static constexpr std::string_view name = "Invite";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("hash", &R::hash, must), key("who", &R::who, must),
                                          key("role", &R::role, must), key("expires", &R::expires, must)};
};

// The key strings are the stored format, so renaming one cuts the code off from org records
// already written. Renaming a C++ member only means changing the pointer beside its key.
template <>
struct Shape<hub::Org> {
  using R = hub::Org;
  static constexpr std::string_view name = "Org";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("name", &R::name, must), key("created", &R::created, must),
                                          key("members", &R::members, must), key("invites", &R::invites)};
};

template <>
struct Shape<hub::LinkRec> {
  using R = hub::LinkRec;
  static constexpr std::string_view name = "LinkRec";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("org", &R::org, must), key("daemon", &R::daemon, must),
                                          key("by", &R::by, must), key("at", &R::at, must)};
};

// Describes the form and not `Reported` itself, so that the state is stored as nested JSON and not
// as a quoted string.
template <>
struct Shape<hub::detail_hub_records::ReportedForm> {
  using R = hub::detail_hub_records::ReportedForm;
  static constexpr std::string_view name = "Reported";
  static constexpr bool strict = false;
  static constexpr auto keys =
      KeyList{key("daemon", &R::daemon, must), key("at", &R::at, must), key("state", &R::state, must)};
};

template <>
struct Shape<hub::Named> {
  using R = hub::Named;
  static constexpr std::string_view name = "Named";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("org", &R::org, must), key("daemon", &R::daemon, must)};
};

template <>
struct Shape<hub::Held> {
  using R = hub::Held;
  static constexpr std::string_view name = "Held";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("user", &R::user, must), key("org", &R::org, must),
                                          key("daemon_id", &R::daemon_id, must), key("expires", &R::expires, must)};
};

template <>
struct Shape<hub::detail_hub_records::EntryForm> {
  using R = hub::detail_hub_records::EntryForm;
  static constexpr std::string_view name = "Entry";
  static constexpr bool strict = false;
  static constexpr auto keys =
      KeyList{key("name", &R::name, must),     key("hash", &R::hash, must),   key("scopes", &R::scopes, must),
                 key("created", &R::created, must), key("email", &R::email),     key("verified", &R::verified),
                 key("split", &R::split)};
};

}  // namespace halvorix::base

namespace halvorix::hub {

std::string_view role_word(Role r) { return base::to_word(r); }

// The match is exact and case-sensitive: `admin` gives `Role::admin`, while `Admin` is an error.
Result<Role> parse_role(std::string_view word) {
  for (const auto& [value, text] : base::Words<Role>::words)
    if (text == word) return value;
  return fail("a role is viewer, member, admin or owner");
}

Result<Org> read_org(std::string_view bytes) { return base::from_json_bytes<Org>(bytes); }
std::string write_org(const Org& org) { return base::to_json_pretty(org); }

Result<LinkRec> read_link_rec(std::string_view bytes) { return base::from_json_bytes<LinkRec>(bytes); }
std::string write_link_rec(const LinkRec& rec) { return base::to_json(rec); }

Result<Reported> read_reported(std::string_view bytes) {
  HX_ASSIGN(auto form, base::from_json_bytes<detail_hub_records::ReportedForm>(bytes));
  // Turns the nested state back into text, so a stored `"state": {"alarms": []}` becomes the
  // string `{"alarms":[]}`.
  return Reported{std::move(form.daemon), form.at, base::json_compact(form.state)};
}

std::string write_reported(const Reported& rec) {
  detail_hub_records::ReportedForm form{rec.daemon, rec.at, nullptr};
  auto state = base::json_value_from_str(rec.state);
  // Text that is not JSON leaves the null set above, so the report is still written with its
  // daemon and time.
  if (state) form.state = std::move(*state);
  return base::to_json(form);
}

Result<Named> read_named(std::string_view bytes) { return base::from_json_bytes<Named>(bytes); }
std::string write_named(const Named& rec) { return base::to_json(rec); }

Result<Held> read_held_record(std::string_view bytes) { return base::from_json_bytes<Held>(bytes); }
std::string write_held_record(const Held& rec) { return base::to_json(rec); }

Result<std::vector<AccountEntry>> read_accounts(std::string_view bytes) {
  HX_ASSIGN(auto forms, base::from_json_bytes<std::vector<detail_hub_records::EntryForm>>(bytes));
  std::vector<AccountEntry> out;
  out.reserve(forms.size());
  // The forms are local and not used again, so their strings are moved out, not copied.
  for (auto& f : forms) out.push_back({std::move(f.name), std::move(f.email), f.verified});
  return out;
}

}  // namespace halvorix::hub
