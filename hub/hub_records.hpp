#pragma once
// The hub's records and their stored JSON forms: orgs with their invites,
// claimed link records, fleet reports, origin records, handoffs and
// sessions, and the accounts list the hub reads. Readers give the record or
// the first fault with its line and column; writers do not fail. Called by
// the hub's state (hub.hpp), its operations and the relay.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::hub {

// A person's role in an org, lowest first.
enum class Role : uint8_t { viewer, member, admin, owner };
std::string_view role_word(Role r);
// The four lower-case words; anything else: "a role is viewer, member, admin
// or owner".
Result<Role> parse_role(std::string_view word);

struct Invite {
  std::string hash;  // SHA-256 hex of the token
  std::string who;
  Role role = Role::member;
  uint64_t expires = 0;
};

struct Org {
  std::string name;
  uint64_t created = 0;
  std::map<std::string, Role> members;
  std::vector<Invite> invites;
};

struct LinkRec {
  std::string org;
  std::string daemon;
  std::string by;
  uint64_t at = 0;
};

struct Reported {
  std::string daemon;
  uint64_t at = 0;
  std::string state = "null";  // the daemon's state, compact JSON with sorted keys
};

struct Named {
  std::string org;
  std::string daemon;
};

// A handoff or a session at a daemon's origin.
struct Held {
  std::string user;
  std::string org;
  std::string daemon_id;
  uint64_t expires = 0;
};

// One account as the hub reads `auth/accounts.json`.
struct AccountEntry {
  std::string name;
  std::optional<std::string> email;
  bool verified = true;
};

Result<Org> read_org(std::string_view bytes);
std::string write_org(const Org& org);  // pretty
Result<LinkRec> read_link_rec(std::string_view bytes);
std::string write_link_rec(const LinkRec& rec);
Result<Reported> read_reported(std::string_view bytes);
std::string write_reported(const Reported& rec);
Result<Named> read_named(std::string_view bytes);
std::string write_named(const Named& rec);
Result<Held> read_held_record(std::string_view bytes);
std::string write_held_record(const Held& rec);
Result<std::vector<AccountEntry>> read_accounts(std::string_view bytes);

}  // namespace halvorix::hub
