// The hub's records, operations, daemon messages, origins and the relay
// through the link registry.

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "hub/hub.hpp"
#include "hub/hub_assertion.hpp"
#include "hub/hub_relay.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::hub::hub_test {

// Tests work through the hub's operations and also read and plant raw records in its store, so
// they fix the stored form as well as the answers.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = halvorix::testing::make_temp_dir("hx-hub");
    hub = open_hub(std::make_shared<store::DiskStore>(home));
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  // For an operation that must succeed. A failure is recorded and gives a null JSON value; now is
  // the clock the operation sees.
  nlohmann::json op(std::string_view user, std::string_view name, nlohmann::json args, uint64_t now = 1000) {
    auto r = run_hub_op(*hub, user, name, args, now);
    EXPECT_TRUE(r) << name << ": " << r.error().to_string();
    return r ? *r : nlohmann::json();
  }
  // The counterpart of op: the operation must fail, and its error text comes back, or an empty
  // text if it went through.
  std::string refusal(std::string_view user, std::string_view name, nlohmann::json args, uint64_t now = 1000) {
    auto r = run_hub_op(*hub, user, name, args, now);
    EXPECT_FALSE(r) << name;
    return r ? std::string() : r.error().to_string();
  }
  // The raw stored text under a key. A failed read and a missing record both give an empty text,
  // so comparing with "" is how the tests say that nothing is there.
  std::string file(std::string_view key) {
    auto b = seam::store_read(hub->store(), key);
    return b && *b ? **b : std::string();
  }
  std::filesystem::path home;
  std::shared_ptr<Hub> hub;
};

TEST_F(HubTest, RecordsReadAndWriteInTheirForms) {
  // The input has its fields out of order, an unknown field and no invites: all of that is
  // accepted.
  auto org = read_org(R"({"created":5,"name":"acme","members":{"zed":"member","0a":"owner"},"later":[1]})");
  ASSERT_TRUE(org) << org.error().to_string();
  EXPECT_TRUE(org->invites.empty());
  // Writing uses a fixed field order and sorts the members, so "0a" comes before "zed". The
  // unknown "later" is gone and the absent invites become an empty list.
  EXPECT_EQ(write_org(*org), "{\n  \"name\": \"acme\",\n  \"created\": 5,\n  \"members\": {\n    \"0a\": \"owner\",\n"
                             "    \"zed\": \"member\"\n  },\n  \"invites\": []\n}");
  struct Case {
    std::string text;
    std::string error;
  };
  // Stricter than a plain nlohmann parse, which would keep the last of two equal names. A negative
  // time is a wrong value, while 1.0 is a wrong type even though it is whole.
  for (const Case& c : std::vector<Case>{
           {R"({"name":"a","created":1,"members":{"x":"Owner"}})", "unknown variant `Owner`"},
           {R"({"name":"a","created":-1,"members":{}})", "invalid value"},
           {R"({"name":"a","created":1.0,"members":{}})", "invalid type"},
           {R"({"name":"a","members":{}})", "missing field `created`"},
           {R"({"name":"a","name":"b","created":1,"members":{}})", "duplicate field `name`"},
           {"  ", "line 1"},
       }) {
    auto r = read_org(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  // The expiry is the largest unsigned 64-bit number. It must come back digit for digit, which a
  // detour through floating point would not give.
  auto held = read_held_record(R"({"user":"ada","org":"acme","daemon_id":"d1","expires":18446744073709551615,"x":1})");
  ASSERT_TRUE(held);
  EXPECT_EQ(write_held_record(*held), R"({"user":"ada","org":"acme","daemon_id":"d1","expires":18446744073709551615})");
  auto report = read_reported(R"({"daemon":"ci","at":3,"state":{"z":1,"a":1e3}})");
  ASSERT_TRUE(report);
  // The outer fields keep their fixed order, but the state is free JSON: its keys come out sorted
  // and 1e3 is written as 1000.0.
  EXPECT_EQ(write_reported(*report), R"({"daemon":"ci","at":3,"state":{"a":1000.0,"z":1}})");
  auto accounts = read_accounts(R"([{"name":"ada","hash":"h","scopes":["b","a","a"],"created":1}])");
  ASSERT_TRUE(accounts);
  // An account without "verified" counts as verified, so older or plain records are not held up by
  // the email check. The scopes, by contrast, are required, as the read without them shows.
  EXPECT_TRUE((*accounts)[0].verified);
  EXPECT_FALSE((*accounts)[0].email);
  EXPECT_FALSE(read_accounts(R"([{"name":"ada","hash":"h","created":1}])"));
  // Role names match exactly: neither case nor blanks are forgiven.
  EXPECT_FALSE(parse_role("Owner"));
  EXPECT_FALSE(parse_role(" owner"));
  // 40 characters is the longest label and 41 is refused below. Dashes may repeat inside but not
  // stand at either end.
  EXPECT_TRUE(is_dns_label(std::string(40, 'a')));
  EXPECT_TRUE(is_dns_label("a--b"));
  for (std::string bad : {std::string(41, 'a'), std::string("-a"), std::string("a-"), std::string("A"),
                          std::string("a.b"), std::string()})
    EXPECT_FALSE(is_dns_label(bad)) << bad;
}

TEST_F(HubTest, OperationsKeepTheRoleRules) {
  // Whoever creates an org becomes its owner.
  EXPECT_EQ(op("ada", "org_create", {{"org", "acme"}}), (nlohmann::json{{"org", "acme"}, {"role", "owner"}}));
  EXPECT_EQ(refusal("bob", "org_create", {{"org", "acme"}}), "acme is taken");
  EXPECT_EQ(refusal("bob", "org_create", {{"org", "Acme"}}), "an org name is a DNS label: a-z, 0-9 and -, up to 40");
  EXPECT_EQ(refusal("bob", "members", {{"org", "acme"}}), "acme is not an org you are in");
  // The wording is the same as for an org that exists but that bob is not in, so this answer does
  // not tell the two apart.
  EXPECT_EQ(refusal("bob", "members", {{"org", "nope"}}), "nope is not an org you are in");
  // A refusal by the rules carries a mark that is_refused can read from the error, besides its
  // text.
  EXPECT_TRUE(is_refused(run_hub_op(*hub, "bob", "members", {{"org", "acme"}}, 1000).error()));

  const std::string token = op("ada", "invite", {{"org", "acme"}, {"who", "bob"}})["token"];
  // The prefix "hih_" and 48 more characters.
  EXPECT_EQ(token.size(), 52u);
  EXPECT_TRUE(token.starts_with("hih_"));
  // The org record holds the token's SHA-256, not the token, so the token is given out only in the
  // answer to the invite.
  EXPECT_NE(file("orgs/acme.json").find(base::sha256_hex(token)), std::string::npos);
  EXPECT_EQ(op("bob", "invite_accept", {{"token", token}})["role"], "member");
  // Accepting used the invite up, so the same token fails even for the member who took it.
  EXPECT_EQ(refusal("bob", "invite_accept", {{"token", token}}), "that invite is not valid, or has expired");
  EXPECT_EQ(refusal("bob", "invite", {{"org", "acme"}, {"who", "x"}}), "inviting needs the admin role or above");
  EXPECT_EQ(refusal("ada", "member_set", {{"org", "acme"}, {"user", "ada"}, {"remove", true}}),
            "an org keeps at least one owner");
  // Only a true boolean removes. The text "yes" is not one, so the call is read as a role change
  // that lacks its role.
  EXPECT_EQ(refusal("ada", "member_set", {{"org", "acme"}, {"user", "bob"}, {"remove", "yes"}}), "`role` is required");

  // Given in capitals; the link record further down is found under the lower-case form.
  const std::string code(64, 'A');
  auto claimed = op("ada", "link_claim", {{"org", "acme"}, {"hash", code}, {"name", "ci"}});
  const std::string id = claimed["daemon_id"];
  EXPECT_EQ(id.size(), 25u);
  // The same org claiming the same code under the same name again is no error and gets the same
  // daemon id.
  EXPECT_EQ(op("ada", "link_claim", {{"org", "acme"}, {"hash", code}, {"name", "ci"}})["daemon_id"], id);
  EXPECT_NE(file("links/" + std::string(64, 'a') + ".json").find("\"daemon\":\"ci\""), std::string::npos);
  // A claim puts a blank report in the fleet, at time 0 with a null state, so the daemon counts as
  // one of the org's before it has sent anything.
  EXPECT_EQ(file("fleet/acme/ci.json"), R"({"daemon":"ci","at":0,"state":null})");
  EXPECT_EQ(refusal("ada", "link_claim", {{"org", "acme"}, {"hash", std::string(63, 'a')}, {"name", "ci"}}),
            "`hash` is the 64 hex digits `halvorix cloud connect` printed");
  op("eve", "org_create", {{"org", "other"}});
  // A code belongs to the org that claimed it first, even though eve owns the org she claims for.
  EXPECT_EQ(refusal("eve", "link_claim", {{"org", "other"}, {"hash", code}, {"name", "ci"}}),
            "that link code is already claimed");
  EXPECT_EQ(op("bob", "orgs", nlohmann::json::object()),
            (nlohmann::json::array({{{"org", "acme"}, {"role", "member"}}})));
  EXPECT_EQ(op("ada", "org", {{"org", "acme"}})["daemons"], 1);
  EXPECT_EQ(refusal("ada", "nope", {}), "no hub operation `nope`");
}

TEST_F(HubTest, TheEmailCheckInvitesAndMemberChangesKeepTheirEdges) {
  op("ada", "org_create", {{"org", "acme"}});
  // A user in no org gets an empty list, not a null or a refusal.
  EXPECT_EQ(op("eve", "orgs", nlohmann::json::object()), nlohmann::json::array());
  // An unproved address stops a change before its org is looked up; one
  // without a record passes.
  ASSERT_TRUE(seam::store_write(hub->store(), "auth/accounts.json",
                                R"([{"name":"eve","hash":"h","scopes":[],"created":1,"email":"e@x","verified":false}])"));
  EXPECT_EQ(refusal("eve", "invite", {{"org", "nope"}, {"who", "x"}}),
            "verify your email first: open the link we mailed you, or ask for another on the Orgs page");
  // The email check holds back changes only: the unverified user may still read the account.
  EXPECT_EQ(op("eve", "account", nlohmann::json::object()),
            (nlohmann::json{{"user", "eve"}, {"email", "e@x"}, {"verified", false}}));
  ASSERT_TRUE(seam::store_write(hub->store(), "auth/accounts.json", "[{"));
  // If the accounts cannot be read the change fails, naming the record, rather than passing as if
  // no address were on file. The next check shows that no org was written.
  EXPECT_TRUE(refusal("bob", "org_create", {{"org", "other"}}).starts_with("auth/accounts.json: "));
  EXPECT_EQ(file("orgs/other.json"), "");
  // Without this the damaged record would stop every change that follows.
  ASSERT_TRUE(seam::store_remove(hub->store(), "auth/accounts.json"));

  // Invites: a role that is not a text is "member"; never above the inviter.
  const std::string member = op("ada", "invite", {{"org", "acme"}, {"who", "bob"}, {"role", 3}})["token"];
  EXPECT_EQ(op("bob", "invite_accept", {{"token", member}}), (nlohmann::json{{"org", "acme"}, {"role", "member"}}));
  // As an admin bob may invite and change members, so the three refusals below come from the rank
  // rules: not inviting, changing or granting above his own role.
  op("ada", "member_set", {{"org", "acme"}, {"user", "bob"}, {"role", "admin"}});
  EXPECT_EQ(refusal("bob", "invite", {{"org", "acme"}, {"who", "x"}, {"role", "owner"}}),
            "you cannot invite above your own role");
  EXPECT_EQ(refusal("bob", "member_set", {{"org", "acme"}, {"user", "ada"}, {"role", "viewer"}}),
            "you cannot change someone above your own role");
  EXPECT_EQ(refusal("bob", "member_set", {{"org", "acme"}, {"user", "bob"}, {"role", "owner"}}),
            "you cannot grant above your own role");
  // A member who takes an invite of a higher role keeps theirs; the invite is used.
  const std::string higher = op("ada", "invite", {{"org", "acme"}, {"who", "bob again"}, {"role", "owner"}})["token"];
  // The invite was made out to "bob again" and bob can still take it: holding the token is what
  // counts, not the name on it.
  EXPECT_EQ(op("bob", "invite_accept", {{"token", higher}})["role"], "admin");
  EXPECT_EQ(file("orgs/acme.json").find(base::sha256_hex(higher)), std::string::npos);
  // An invite is good while now is before its end, and the next invite drops it.
  const std::string lapsing = op("ada", "invite", {{"org", "acme"}, {"who", "cy"}}, 1000)["token"];
  // 604800 seconds are seven days. At exactly 1000 + 604800 the invite has already ended, so the
  // end itself is outside.
  EXPECT_EQ(refusal("cy", "invite_accept", {{"token", lapsing}}, 1000 + 604800),
            "that invite is not valid, or has expired");
  // The refused try leaves the expired entry in the record; writing the next invite is what clears
  // it out.
  EXPECT_NE(file("orgs/acme.json").find(base::sha256_hex(lapsing)), std::string::npos);
  op("ada", "invite", {{"org", "acme"}, {"who", "dee"}}, 1000 + 604800);
  EXPECT_EQ(file("orgs/acme.json").find(base::sha256_hex(lapsing)), std::string::npos);

  // With two owners one may go.
  op("ada", "member_set", {{"org", "acme"}, {"user", "bob"}, {"role", "owner"}});
  // Allowed now because bob is an owner too; ada as the only owner could not be removed.
  EXPECT_EQ(op("bob", "member_set", {{"org", "acme"}, {"user", "ada"}, {"remove", true}}),
            (nlohmann::json{{"org", "acme"}, {"removed", true}, {"user", "ada"}}));
  EXPECT_EQ(op("bob", "members", {{"org", "acme"}}), nlohmann::json::array({{{"role", "owner"}, {"user", "bob"}}}));

  // A claim repeated under another name: the new name's origin, and the
  // report of a name already in the fleet is left as it was.
  const std::string code(64, 'c');
  const std::string first = op("bob", "link_claim", {{"org", "acme"}, {"hash", code}, {"name", "ci"}})["daemon_id"];
  // Plants a real report for cd, so the next claim would show if it put a blank one over it.
  ASSERT_TRUE(seam::store_write(hub->store(), "fleet/acme/cd.json", R"({"daemon":"cd","at":5,"state":{}})"));
  const std::string renamed = op("bob", "link_claim", {{"org", "acme"}, {"hash", code}, {"name", "cd"}})["daemon_id"];
  // Origin ids go with the daemon's name, not with the link code, so a new name under the same
  // code gets another id.
  EXPECT_NE(renamed, first);
  EXPECT_EQ(origin_by_id(*hub, renamed)->daemon, "cd");
  EXPECT_EQ(file("fleet/acme/cd.json"), R"({"daemon":"cd","at":5,"state":{}})");
  // The link record itself is rewritten: the code now leads to cd.
  EXPECT_NE(file("links/" + code + ".json").find("\"daemon\":\"cd\""), std::string::npos);
}

// A link code claims its daemon for whoever shows it: a failure of the
// claim never tells it, in either letter case.
TEST_F(HubTest, AClaimThatFailsInTheStoreDoesNotTellTheLinkCode) {
  op("ada", "org_create", {{"org", "acme"}});
  const std::string code(64, 'b');
  // A folder where the link record belongs: reading it fails.
  std::filesystem::create_directories(home / "t" / "hub" / "links" / (code + ".json"));
  // The record's key is in lower case, so an error quoting the path would show that form even when
  // capitals were given. Hence both the stored and the given form are searched for.
  for (const std::string& given : {code, std::string(64, 'B')}) {
    const std::string said = refusal("ada", "link_claim", {{"org", "acme"}, {"hash", given}, {"name", "ci"}});
    // The text still says which step failed, so leaving out the code does not leave the error
    // empty of use.
    EXPECT_NE(said.find("reading a link record"), std::string::npos) << said;
    EXPECT_EQ(said.find(code), std::string::npos) << said;
    EXPECT_EQ(said.find(given), std::string::npos) << said;
  }
}

TEST_F(HubTest, ALinkedDaemonsMessagesKeepItsReportAndItsUsageOnce) {
  // No org is created here: the handler takes the org and the daemon from the link record, not
  // from the message.
  const LinkRec link{"acme", "ci", "ada", 1};
  EXPECT_EQ(handle_daemon_message(*hub, link, "ping", 5).value(), std::optional<std::string>("pong"));
  // Only the exact text "ping" gets "pong". Anything it does not know is passed over without an
  // answer and without an error.
  EXPECT_EQ(handle_daemon_message(*hub, link, "ping ", 5).value(), std::nullopt);
  EXPECT_EQ(handle_daemon_message(*hub, link, "\"ping\"", 5).value(), std::nullopt);
  // A state must be an object; a number is ignored and, as the next line shows, no report is
  // written.
  EXPECT_EQ(handle_daemon_message(*hub, link, R"({"state":3})", 5).value(), std::nullopt);
  EXPECT_EQ(file("fleet/acme/ci.json"), "");
  EXPECT_EQ(handle_daemon_message(*hub, link, R"({"state":{"b":1,"alarms":[1,2]}})", 7).value(), std::nullopt);
  // The report's time is the hub's clock at arrival, 7, and not something the daemon sent.
  EXPECT_EQ(file("fleet/acme/ci.json"), R"({"daemon":"ci","at":7,"state":{"alarms":[1,2],"b":1}})");
  (void)seam::store_write(hub->store(), "fleet/acme/bad.json", "{");
  // One report that cannot be read is left out, and the rest of the fleet is still listed.
  EXPECT_EQ(read_org_fleet(*hub, "acme").value().size(), 1u);

  nlohmann::json usage = nlohmann::json::array();
  // Ids run from "0000" to "1499", padded with zeros so that their order as text is their order as
  // numbers.
  for (int i = 0; i < 1500; ++i) usage.push_back({{"id", fmt::format("{:04}", i)}});
  // An entry whose id is not a text, placed among the first thousand.
  usage.insert(usage.begin() + 3, nlohmann::json{{"id", 7}});
  auto ack = handle_daemon_message(*hub, link, nlohmann::json{{"usage", usage}}.dump(), 8).value();
  // One message is taken up to 1000 entries: 0000 to 0002, the bad one, then 0003 to 0998. The bad
  // entry uses a place but is not stored, so 999 are kept and the acknowledgement stops at 0998.
  EXPECT_EQ(ack, std::optional<std::string>(R"({"ack":"0998"})"));
  EXPECT_EQ(held_usage_id(*hub, "acme", "ci"), std::optional<std::string>("0998"));
  // Sent again after a lost link: acknowledged, stored once.
  ack = handle_daemon_message(*hub, link, R"({"usage":[{"id":"0001"},{"id":"0999"}]})", 9).value();
  EXPECT_EQ(ack, std::optional<std::string>(R"({"ack":"0999"})"));
  const std::string log = file("usage/acme/ci.jsonl");
  // 999 lines from the first message and one from the second: 0001 is not above the held 0998 and
  // is skipped, 0999 is new.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1000);
  // An empty id cannot mark a place in the log, so nothing is acknowledged.
  EXPECT_EQ(handle_daemon_message(*hub, link, R"({"usage":[{"id":""}]})", 9).value(), std::nullopt);
}

TEST_F(HubTest, AHandoffIsRedeemedOnceOnItsOwnOriginForASession) {
  auto id = daemon_origin_id(*hub, "acme", "ci").value();
  std::string other = daemon_origin_id(*hub, "acme", "cd").value();
  // The id is made at the first request and kept; asking again must not move the daemon to a new
  // origin.
  EXPECT_EQ(daemon_origin_id(*hub, "acme", "ci").value(), id);
  EXPECT_EQ(origin_by_id(*hub, id)->daemon, "ci");
  // An id of the wrong form finds nothing, rather than failing.
  EXPECT_FALSE(origin_by_id(*hub, "d-1"));
  const std::string code = make_handoff(*hub, "ada", "acme", id, 100).value();
  EXPECT_FALSE(redeem_handoff(*hub, code, other, 100));
  EXPECT_FALSE(redeem_handoff(*hub, code, id, 100));  // used up on the wrong host
  const std::string late = make_handoff(*hub, "ada", "acme", id, 100).value();
  // Made at 100 and tried at 161, one second too late; the code that is redeemed at 160 below
  // still works, so it lives 60 seconds with the last one included.
  EXPECT_FALSE(redeem_handoff(*hub, late, id, 161));
  EXPECT_EQ(file("origins/handoff/" + base::sha256_hex(late) + ".json"), "");  // gone at the first try
  // A by-name record without a text id gets a new id, both records rewritten.
  ASSERT_TRUE(seam::store_write(hub->store(), "origins/by-name/acme/cd.json", R"({"id":7})"));
  const std::string fresh = daemon_origin_id(*hub, "acme", "cd").value();
  EXPECT_NE(fresh, other);
  EXPECT_EQ(origin_by_id(*hub, fresh)->daemon, "cd");
  // The by-name record is repaired in place, so the next request finds the new id instead of
  // making yet another.
  EXPECT_EQ(file("origins/by-name/acme/cd.json"), R"({"id":")" + fresh + R"("})");
  // The session check below needs the id that cd has now.
  other = fresh;
  const std::string good = make_handoff(*hub, "ada", "acme", id, 100).value();
  auto session = redeem_handoff(*hub, good, id, 160);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->first.starts_with("hds_"));
  // A session lasts 43200 seconds, or 12 hours, from the redeeming at 160; the last second counts
  // and the one after does not.
  EXPECT_TRUE(find_origin_session(*hub, session->first, id, 160 + 43200));
  EXPECT_FALSE(find_origin_session(*hub, session->first, id, 160 + 43201));
  // The session is still in time here, so it fails only because it belongs to the origin it was
  // redeemed on.
  EXPECT_FALSE(find_origin_session(*hub, session->first, other, 200));
  // Same random part under another prefix: the whole token has to match.
  EXPECT_FALSE(find_origin_session(*hub, "hdx_" + session->first.substr(4), id, 200));
}

// A provider that says which one it is.
class NamedProvider : public forge::SignInProvider {
 public:
  explicit NamedProvider(std::string name) : name_(std::move(name)) {}
  // Gives back the provider's own name in place of an address, so a test can tell which of two
  // registered objects it was handed.
  std::string authorize_url(std::string_view, std::string_view) const override { return name_; }
  Result<forge::SignInIdentity> exchange_code(std::string_view, std::string_view) const override {
    return fail("{}: no exchange here", name_);
  }

 private:
  std::string name_;
};

TEST_F(HubTest, SignInProvidersAreHeldByNameTheNewestWinning) {
  EXPECT_TRUE(signin_provider_names(*hub).empty());
  EXPECT_EQ(find_signin_provider(*hub, "github"), nullptr);
  register_signin_provider(*hub, "github", std::make_shared<NamedProvider>("first github"));
  register_signin_provider(*hub, "google", std::make_shared<NamedProvider>("google"));
  register_signin_provider(*hub, "github", std::make_shared<NamedProvider>("second github"));
  // Registering "github" again drops the old entry and adds the new one at the end, so it now
  // comes after "google".
  EXPECT_EQ(signin_provider_names(*hub), (std::vector<std::string>{"google", "github"}));
  ASSERT_NE(find_signin_provider(*hub, "github"), nullptr);
  EXPECT_EQ(find_signin_provider(*hub, "github")->authorize_url("s", "r"), "second github");
  // Lookup by name is case-sensitive, and an unknown name gives a null pointer.
  EXPECT_EQ(find_signin_provider(*hub, "GitHub"), nullptr);
}

TEST_F(HubTest, TheRelaySignsTheRequestAndWaitsForItsAnswerOnTheLink) {
  op("ada", "org_create", {{"org", "acme"}});
  op("ada", "link_claim", {{"org", "acme"}, {"hash", std::string(64, 'b')}, {"name", "ci"}});
  (void)write_fleet_report(*hub, "acme", "old", R"({"alarms":[1]})", 1);
  RelayAsk ask{"acme", "ci", "ada", "GET", "/queue", "x=1", "", 5000, "https://hub.test"};
  // The daemon is claimed and in the fleet, but no link is open, so the relay fails at once
  // instead of waiting.
  EXPECT_EQ(relay_to_org_daemon(*hub, ask).error().to_string(), "ci is not linked right now");
  RelayAsk stranger = ask;
  stranger.user = "bob";
  // ci is not linked at this point either, so this text shows that membership is checked first;
  // the unknown daemon below shows the same for the fleet.
  EXPECT_EQ(relay_to_org_daemon(*hub, stranger).error().to_string(), "not a member of this org");
  RelayAsk unknown = ask;
  unknown.daemon = "cd";
  EXPECT_EQ(relay_to_org_daemon(*hub, unknown).error().to_string(), "cd is not a daemon of acme");

  const std::string key = hub_public_key(*hub).value();
  // Held in an optional so that the test can end the link later by resetting it.
  std::optional<LinkReceiver> receiver(hub->links().register_link("acme", "ci"));
  // Plays the daemon: it polls the link, checks each request with the hub's key and replies. It
  // stops after two messages, so the third relay below finds nobody taking them.
  std::thread daemon([&] {
    for (int answered = 0; answered < 2;) {
      auto taken = receiver->try_take();
      if (!taken.item) {
        std::this_thread::yield();
        continue;
      }
      auto message = nlohmann::json::parse(taken.item->text);
      // Checked at 5000, the time the request was signed with; the test's clock is fixed, so the
      // assertion cannot expire while the threads run.
      auto claims = check_hub_assertion(key, message["http"], 5000);
      nlohmann::json answer{{"id", message["id"]}, {"status", claims ? 200 : 403}};
      // Sends the shell back as the body, so the test can see what the hub put in the message. A
      // refused assertion would show its reason there.
      answer["body"] = claims ? message["http"]["shell"].dump() : claims.error().to_string();
      // The first reply is a proper answer, the second is not JSON and drives the error case.
      if (answered++ == 0) taken.item->reply.send(answer.dump());
      else taken.item->reply.send("not json");
    }
  });
  auto answer = relay_to_org_daemon(*hub, ask);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ((*answer)["status"], 200);
  auto shell = nlohmann::json::parse((*answer)["body"].get<std::string>());
  EXPECT_EQ(shell["current"], "ci");
  // Sorted by name, with the alarms counted from each stored report: none in ci's blank one, one
  // in old's. ci has an open link here and is still shown as not online, so the flag does not come
  // from the link registry.
  EXPECT_EQ(shell["daemons"], (nlohmann::json::array({{{"alarms", 0}, {"name", "ci"}, {"online", false}},
                                                       {{"alarms", 1}, {"name", "old"}, {"online", false}}})));
  EXPECT_TRUE(relay_to_org_daemon(*hub, ask).error().to_string().starts_with("the daemon's answer: "));
  // The thread uses the receiver by reference, so it must have ended before the receiver is reset.
  daemon.join();
  // Nobody answers: the wait ends; a link whose handler ended is dropped.
  EXPECT_EQ(relay_to_org_daemon(*hub, ask, std::chrono::milliseconds(50)).error().to_string(),
            "ci did not answer in time");
  receiver.reset();
  EXPECT_EQ(relay_to_org_daemon(*hub, ask).error().to_string(), "ci is not linked right now");
  EXPECT_FALSE(hub->links().find("acme", "ci"));
}

}  // namespace halvorix::hub::hub_test
