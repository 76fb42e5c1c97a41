// The hub's operations: a signed-in person's orgs, members, invites, claimed
// daemon links and fleet, under the hub lock and the role rules.

#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "exec/remote/host_wire.hpp"
#include "hub/hub.hpp"

namespace halvorix::hub {

namespace detail_hub_ops {

// An `args` that is not an object, a missing key, a value of another type and an empty string all
// end in the same error, so a caller gets a non-empty string or stops.
Result<std::string> required_text_arg(const nlohmann::json& args, const char* name) {
  if (args.is_object()) {
    auto it = args.find(name);
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return fail("`{}` is required", name);
}

// A store with no accounts file gives an empty list, not an error. A failed read or a file that
// does not parse is an error.
Result<std::vector<AccountEntry>> read_hub_accounts(const Hub& hub) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(hub.store(), "auth/accounts.json"));
  if (!bytes) return std::vector<AccountEntry>();
  auto entries = read_accounts(*bytes);
  if (!entries) return fail(std::move(entries.error()).context("auth/accounts.json"));
  return entries;
}

// The pointer leads into `entries`, so it holds only while that vector lives unchanged; callers
// keep the vector in a local beside it. Null means that no entry has the name.
const AccountEntry* account_of(const std::vector<AccountEntry>& entries, std::string_view user) {
  for (const auto& e : entries)
    if (e.name == user) return &e;
  return nullptr;
}

// Rests on the order of `Role`: admin and owner pass, viewer and member are refused.
Status require_admin(Role role, std::string_view action) {
  if (role >= Role::admin) return ok();
  return fail(refused(fmt::format("{} needs the admin role or above", action)));
}

// Lower-cases `code` in place before testing it, so the same code in capitals or small letters
// leads `link_claim` to one `links/` key. The change stays even when the answer is false.
bool is_link_code(std::string& code) {
  for (char& c : code)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return code.size() == 64 &&
         std::all_of(code.begin(), code.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The 24 random bytes become 48 hex digits, so the prefix `hih_` gives a token of 52 characters.
Result<std::string> random_token(std::string_view prefix) {
  HX_ASSIGN(std::string raw, exec::random_bytes(24));
  return std::string(prefix) + base::lower_hex(raw);
}

nlohmann::json fleet_json(const std::vector<Reported>& reports) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : reports) {
    // With exceptions turned off, a state that is not JSON parses to a discarded value. It goes
    // out as null, so one bad report does not spoil the list.
    nlohmann::json state = nlohmann::json::parse(r.state, nullptr, false);
    out.push_back({{"daemon", r.daemon}, {"at", r.at}, {"state", state.is_discarded() ? nlohmann::json() : state}});
  }
  return out;
}

// A store error of a link record, told without the record's key: the key
// holds the link code, which claims the daemon for whoever shows it.
Error link_record_error(const Error& e, std::string_view doing) {
  Error out(e.os_errno() != 0 ? fmt::format("{} a link record: {}", doing, std::strerror(e.os_errno()))
                              : fmt::format("{} a link record failed", doing));
  out.set_errno(e.os_errno());
  return out;
}

Result<nlohmann::json> link_claim(Hub& hub, std::string_view user, const nlohmann::json& args, uint64_t now) {
  HX_ASSIGN(std::string org_name, required_text_arg(args, "org"));
  HX_ASSIGN(auto found, load_org_for_member(hub, user, org_name));
  HX_TRY(require_admin(found.second, "linking a daemon"));
  HX_ASSIGN(std::string code, required_text_arg(args, "hash"));
  if (!is_link_code(code)) return fail("`hash` is the 64 hex digits `halvorix cloud connect` printed");
  HX_ASSIGN(std::string name, required_text_arg(args, "name"));
  if (!is_dns_label(name)) return fail("a daemon's name is a DNS label: a-z, 0-9 and -, up to 40");
  const std::string key = fmt::format("links/{}.json", code);
  auto bytes = seam::store_read(hub.store(), key);
  if (!bytes) return fail(link_record_error(bytes.error(), "reading"));
  // A claimed code may be claimed again by its own org, which rewrites the record with the new
  // name, user and time.
  if (*bytes) {
    auto rec = read_link_rec(**bytes);
    if (rec && rec->org != found.first.name) return fail(refused("that link code is already claimed"));
  }
  if (auto written =
          seam::store_write(hub.store(), key, write_link_rec(LinkRec{found.first.name, name, std::string(user), now}));
      !written)
    return fail(link_record_error(written.error(), "writing"));
  HX_ASSIGN(std::vector<Reported> fleet, read_org_fleet(hub, found.first.name));
  // A daemon with no report yet gets a placeholder with a null state, because
  // `relay_to_org_daemon` and the fleet listing go by the fleet records. An existing report is
  // left as it is.
  if (std::none_of(fleet.begin(), fleet.end(), [&](const Reported& r) { return r.daemon == name; }))
    HX_TRY(write_fleet_report(hub, found.first.name, name, "null", 0));
  HX_ASSIGN(std::string id, origin_id_for_daemon(hub, found.first.name, name));
  return nlohmann::json{{"org", found.first.name}, {"daemon", name}, {"daemon_id", id}};
}

// Works on a loaded copy of the org. `save_org` at the end is the one write, so a refusal on the
// way leaves the stored org as it was.
Result<nlohmann::json> member_set(Hub& hub, std::string_view user, const nlohmann::json& args) {
  HX_ASSIGN(std::string org_name, required_text_arg(args, "org"));
  HX_ASSIGN(auto found, load_org_for_member(hub, user, org_name));
  auto& [org, mine] = found;
  HX_TRY(require_admin(mine, "changing members"));
  HX_ASSIGN(std::string target, required_text_arg(args, "user"));
  auto it = org.members.find(target);
  if (it == org.members.end()) return fail("not a member");
  // Equal roles pass: an admin may change another admin, but not an owner.
  if (mine < it->second) return fail(refused("you cannot change someone above your own role"));
  // Counted before the change, so a count of 1 with an owner as the target means the last owner.
  // With two owners one may be removed or demoted; after that the other is kept.
  const size_t owners = std::count_if(org.members.begin(), org.members.end(),
                                      [](const auto& kv) { return kv.second == Role::owner; });
  // `args` is const, and `[]` on a const json needs the key to exist, so `contains` comes first.
  // Anything but the boolean true leads to the role branch.
  const bool remove = args.contains("remove") && args["remove"].is_boolean() && args["remove"].get<bool>();
  if (remove) {
    if (it->second == Role::owner && owners == 1) return fail(refused("an org keeps at least one owner"));
    org.members.erase(it);
  } else {
    HX_ASSIGN(std::string word, required_text_arg(args, "role"));
    HX_ASSIGN(Role role, parse_role(word));
    // The new role is checked as well as the old one, or an admin could raise a member, or
    // themselves, to owner.
    if (mine < role) return fail(refused("you cannot grant above your own role"));
    if (it->second == Role::owner && owners == 1 && role != Role::owner)
      return fail(refused("an org keeps at least one owner"));
    it->second = role;
  }
  HX_TRY(save_org(hub, org));
  return nlohmann::json{{"org", org.name}, {"user", target}, {"removed", remove}};
}

Result<nlohmann::json> invite(Hub& hub, std::string_view user, const nlohmann::json& args, uint64_t now) {
  HX_ASSIGN(std::string org_name, required_text_arg(args, "org"));
  HX_ASSIGN(auto found, load_org_for_member(hub, user, org_name));
  auto& [org, mine] = found;
  HX_TRY(require_admin(mine, "inviting"));
  // A missing `role`, or one that is not a string, means member; a string that is no role word is
  // an error.
  Role role = Role::member;
  if (args.contains("role") && args["role"].is_string()) {
    HX_ASSIGN(role, parse_role(args["role"].get<std::string>()));
  }
  if (mine < role) return fail(refused("you cannot invite above your own role"));
  HX_ASSIGN(std::string token, random_token("hih_"));
  // Uses the same edge as `invite_accept`: an invite whose `expires` equals `now` has run out.
  std::erase_if(org.invites, [&](const Invite& i) { return i.expires <= now; });
  HX_ASSIGN(std::string who, required_text_arg(args, "who"));
  // The record keeps the hash, and the token itself leaves only in the answer below. With `now` at
  // 1000 the invite expires at 605800: it works at 605799 but not at 605800.
  org.invites.push_back(Invite{base::sha256_hex(token), who, role, now + 604800});
  HX_TRY(save_org(hub, org));
  return nlohmann::json{{"token", token}, {"org", org.name}, {"role", role_word(role)}, {"expires", now + 604800}};
}

// The caller does not name the org, so the records under `orgs/` are read in turn until one holds
// a live invite with the token's hash.
Result<nlohmann::json> invite_accept(Hub& hub, std::string_view user, const nlohmann::json& args, uint64_t now) {
  HX_ASSIGN(std::string token, required_text_arg(args, "token"));
  const std::string hash = base::sha256_hex(token);
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(hub.store(), "orgs/"));
  for (const auto& key : keys) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(hub.store(), key));
    // A key gone since the listing, or a record that does not parse, is passed over so that it
    // cannot block an invite in another org. A store error still ends the search.
    if (!bytes) continue;
    auto org = read_org(*bytes);
    if (!org) continue;
    auto it = std::find_if(org->invites.begin(), org->invites.end(),
                           [&](const Invite& i) { return i.hash == hash && i.expires > now; });
    if (it == org->invites.end()) continue;
    const Role role = it->role;
    // The removal is saved together with the new member, so a token works once.
    org->invites.erase(it);
    // An existing member keeps their role: an owner who accepts a viewer invite stays owner, and
    // the answer says owner.
    org->members.try_emplace(std::string(user), role);
    HX_TRY(save_org(hub, *org));
    return nlohmann::json{{"org", org->name}, {"role", role_word(org->members.at(std::string(user)))}};
  }
  return fail(refused("that invite is not valid, or has expired"));
}

}  // namespace detail_hub_ops

Result<nlohmann::json> run_hub_op(Hub& hub, std::string_view user, std::string_view op, const nlohmann::json& args,
                                  uint64_t now) {
  namespace d = detail_hub_ops;
  // Held until the function returns, so the loads, checks and saves of one operation are not mixed
  // with those of another. The helpers above do not take the lock themselves.
  bound::CheckedGuard guard = hub.lock().lock();
  // A new operation that writes must be added here, or it runs without the verified-email check.
  const bool changes = op == "org_create" || op == "invite" || op == "invite_accept" || op == "member_set" ||
                       op == "link_claim";
  if (changes) {
    HX_ASSIGN(std::vector<AccountEntry> accounts, d::read_hub_accounts(hub));
    const AccountEntry* me = d::account_of(accounts, user);
    if (me && !me->verified)
      return fail(refused("verify your email first: open the link we mailed you, or ask for another on the Orgs page"));
  }
  if (op == "account") {
    HX_ASSIGN(std::vector<AccountEntry> accounts, d::read_hub_accounts(hub));
    const AccountEntry* me = d::account_of(accounts, user);
    nlohmann::json email = me && me->email ? nlohmann::json(*me->email) : nlohmann::json();
    // A user with no accounts entry counts as verified, the same rule as the check above.
    return nlohmann::json{{"user", user}, {"email", email}, {"verified", !me || me->verified}};
  }
  if (op == "orgs") {
    HX_ASSIGN(auto orgs, orgs_of_member(hub, user));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [name, role] : orgs) out.push_back({{"org", name}, {"role", role_word(role)}});
    return out;
  }
  if (op == "org_create") {
    HX_ASSIGN(std::string name, d::required_text_arg(args, "org"));
    if (!is_dns_label(name)) return fail("an org name is a DNS label: a-z, 0-9 and -, up to 40");
    HX_ASSIGN(std::optional<Org> existing, load_org(hub, name));
    // The lock covers this test and the save, so two requests for one name cannot both find it
    // free here.
    if (existing) return fail(refused(fmt::format("{} is taken", name)));
    Org org{name, now, {{std::string(user), Role::owner}}, {}};
    HX_TRY(save_org(hub, org));
    return nlohmann::json{{"org", name}, {"role", "owner"}};
  }
  if (op == "org" || op == "members" || op == "fleet") {
    HX_ASSIGN(std::string name, d::required_text_arg(args, "org"));
    HX_ASSIGN(auto found, load_org_for_member(hub, user, name));
    const auto& [org, role] = found;
    if (op == "members") {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& [who, r] : org.members) out.push_back({{"user", who}, {"role", role_word(r)}});
      return out;
    }
    HX_ASSIGN(std::vector<Reported> fleet, read_org_fleet(hub, org.name));
    if (op == "fleet") return nlohmann::json{{"org", org.name}, {"daemons", d::fleet_json(fleet)}};
    return nlohmann::json{{"org", org.name},
                          {"role", role_word(role)},
                          {"created", org.created},
                          {"members", org.members.size()},
                          {"daemons", fleet.size()}};
  }
  if (op == "invite") return d::invite(hub, user, args, now);
  if (op == "invite_accept") return d::invite_accept(hub, user, args, now);
  if (op == "member_set") return d::member_set(hub, user, args);
  if (op == "link_claim") return d::link_claim(hub, user, args, now);
  return fail("no hub operation `{}`", op);
}

}  // namespace halvorix::hub
