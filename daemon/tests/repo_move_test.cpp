// Moving a repo between two tenants of a real home: the records and texts of
// the move, how the repo's keys are chosen and split, the zazo's clashes, a
// move applied at once and one staged for the daemon's start.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/yaml_read.hpp"
#include "core/clock.hpp"
#include "core/gzip.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/api/facts_source.hpp"
#include "daemon/accounts.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/dir_listings.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/registry.hpp"
#include "daemon/relocate/move_keys.hpp"
#include "daemon/relocate/move_records.hpp"
#include "daemon/relocate/move_texts.hpp"
#include "daemon/relocate/repo_move.hpp"
#include "daemon/service/train/promotion_start.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tokens.hpp"
#include "seam/seams_file.hpp"
#include "store/secret_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::repo_move_test {

using nlohmann::json;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Tests a repo move from its small helpers up to whole moves between two tenants of a home on
// disk. The first tests feed fixed texts and names to the functions that choose, split, merge and
// rewrite records. The RepoMove fixture then opens a home with acme and beta, seeds it, and
// follows repo_move through dry runs, refusals, a move applied at once and one staged for
// apply_staged_repo_move. The last tests cover readers and listings that stand apart from the
// move.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
// Both values are 40 hex digits, a length collect_hex_ids picks up, and they differ so that one
// repo's result entry can be told from the other's.
const std::string kOther = "fedcba9876543210fedcba9876543210fedcba98";

TEST(RepoMoveRecords, JsonFormsWriteEveryKey) {
  EXPECT_EQ(staged_move_to_json(StagedMove{"o/r", "acme", "beta", std::nullopt, std::nullopt}),
            json::parse(R"({"repo":"o/r","from":"acme","to":"beta","project":null,"title":null})"));
  const json z = move_zazo_to_json(MoveZazo{});
  // Empty fields are written too, so a default value already has its full 15 keys. A key added to
  // the JSON form has to be counted here.
  EXPECT_EQ(z.size(), 15u);
  EXPECT_EQ(z["blockers"], json::array());
  EXPECT_EQ(z["counts"], json::object());
  EXPECT_EQ(key_fate_to_json(KeyFate::move), "move");
  EXPECT_EQ(key_fate_to_json(KeyFate::copy), "copy");
  EXPECT_EQ(key_fate_to_json(KeyFate::split), "split");
}

TEST(RepoMoveRecords, SelectionTests) {
  // Names are compared whole and without regard to case, so team/api2 doesn't pass for team/api.
  // An empty list counts as true, because no name in it differs.
  EXPECT_TRUE(all_names_are({"Team/Api", "team/api"}, "TEAM/api"));
  EXPECT_FALSE(all_names_are({"team/api", "team/web"}, "team/api"));
  EXPECT_FALSE(all_names_are({"team/api2"}, "team/api"));
  EXPECT_TRUE(all_names_are({}, "team/api"));

  const V keys = {"artifacts", "artifacts/blob/x", "logs/a", "artifacts/run1", "artifacts/run2"};
  // The position is passed by reference and carries the search forward. The first call passes over
  // the bare "artifacts", the blob entry and the log to reach run1, the second goes on to run2,
  // and the third finds the end.
  size_t at = 0;
  EXPECT_EQ(next_artifact_key(keys, at), "artifacts/run1");
  EXPECT_EQ(next_artifact_key(keys, at), "artifacts/run2");
  EXPECT_EQ(next_artifact_key(keys, at), std::nullopt);

  // The area is decided by path prefix: env/anchors/ is inside but the rest of env/ isn't, and
  // "log" isn't taken for something under logs/.
  for (auto [key, in] : std::vector<std::pair<std::string, bool>>{
           {"logs/x", true}, {"env/anchors/y", true}, {"env/other", false}, {"log", false}, {"capabilities/z", true}})
    EXPECT_EQ(in_repo_area(key), in) << key;

  struct P {
    std::string name, id;
  };
  const std::vector<P> ps = {{"app", "pr_1"}, {"web", "pr_2"}, {"app", "pr_3"}};
  auto name = [](const P& p) { return p.name; };
  auto id = [](const P& p) { return p.id; };
  // Two entries are called app, and the first in the list wins. Unlike all_names_are, this lookup
  // minds the case, so "App" finds nothing.
  EXPECT_EQ(find_by_name(ps, "app", name)->id, "pr_1");
  EXPECT_EQ(find_by_name(ps, "App", name), nullptr);
  EXPECT_EQ(find_by_text(ps, "pr_2", id)->name, "web");
  EXPECT_TRUE(any_named(ps, "web", name));
  // The entry with the given id is left out of the search. "web" belongs to pr_2, so it is taken
  // from the view of pr_3 but free from the view of pr_2 itself.
  EXPECT_TRUE(any_other_with(ps, "web", "pr_3", name, id));
  EXPECT_FALSE(any_other_with(ps, "web", "pr_2", name, id));
}

TEST(RepoMoveTexts, TenantRewriteAndLineMerge) {
  const std::string text =
      "{\"tenant\":\"acme\",\"b\":1, \"a\":2}\r\n{\"tenant\":\"zeta\"}\n{\"tenant\":null}\nnot json\n\n[1]\n";
  // Only a line whose tenant is acme changes, and as it is written anew its keys come out sorted
  // and its spaces and carriage return are gone. Lines that are not JSON objects stay as they are.
  // The blank line in the middle is kept, but the final newline adds no further entry.
  EXPECT_EQ(retenant_json_lines(text, "acme", "beta"),
            (V{R"({"a":2,"b":1,"tenant":"beta"})", R"({"tenant":"zeta"})", R"({"tenant":null})", "not json", "",
               "[1]"}));
  EXPECT_TRUE(names_tenant(R"({"tenant": "acme"})", "acme"));
  EXPECT_TRUE(names_tenant(R"({"tenant":"acme"})", "acme"));
  // This is a match on the text and not a JSON parse: no space or one space after the colon is
  // recognised, two are not. The closing quote belongs to the match, so acme2 isn't taken for
  // acme.
  EXPECT_FALSE(names_tenant(R"({"tenant":  "acme"})", "acme"));
  EXPECT_FALSE(names_tenant(R"({"tenant":"acme2"})", "acme"));

  // The second list adds only lines the first lacks, and blank lines are dropped: "b" and the
  // empty line go, "c" is appended.
  EXPECT_EQ(joined_lines(merge_line_lists("a\nb\n", "b\n\nc")), "a\nb\nc\n");
  // Joining no lines at all still gives a single newline.
  EXPECT_EQ(joined_lines(merge_line_lists("", "")), "\n");
  // Lines are compared untrimmed, so " a" and "a" are two different lines.
  EXPECT_EQ(merge_line_lists(" a\n", "a\n"), (V{" a", "a"}));
}

TEST(RepoMoveKeys, FormsIdsAndSplits) {
  EXPECT_EQ(repo_key_forms("owner/name"), (V{"owner__name", "owner_name"}));
  const V forms = repo_key_forms("acme/app");
  // A key can name the repo by one of the two flattened forms or by the plain owner/name path. The
  // form has to end where the name ends, which keeps acme__apps out.
  EXPECT_TRUE(key_names_repo("acme/app", forms, "state/moves/acme__app.json"));
  EXPECT_TRUE(key_names_repo("acme/app", forms, "mirrors/acme/app/x"));
  EXPECT_FALSE(key_names_repo("acme/app", forms, "state/moves/acme__apps.json"));

  std::set<std::string> ids;
  // A run of 39 digits is too short and one of 65 too long, and neither is cut down to fit. The 40
  // digits that remain are stored in lower case.
  collect_hex_ids(std::string(39, 'a') + " " + std::string(65, 'b') + " " + std::string(40, 'C'), ids);
  EXPECT_EQ(ids, (std::set<std::string>{std::string(40, 'c')}));

  // JSON lines of two repos: only the moved repo's go; the rest ends in "\n".
  auto lines = split_record("facts/d.ndjson", "{\"repo\":\"acme/app\",\"n\":1}\n{\"repo\":\"acme/web\"}\nbroken\n",
                            "acme/app", forms);
  ASSERT_TRUE(lines && *lines);
  // Each line is judged by itself. A line that can't be parsed can't be tied to the repo, so it
  // stays in the rest.
  EXPECT_EQ((*lines)->repo, "{\"repo\":\"acme/app\",\"n\":1}\n");
  EXPECT_EQ((*lines)->rest, "{\"repo\":\"acme/web\"}\nbroken\n");
  // The same in a gzip record.
  auto gz = split_record("facts/d.ndjson.gz", core::gzip_bytes("{\"repo\":\"ACME/App\"}\n"), "acme/app", forms);
  ASSERT_TRUE(gz && *gz);
  // The part that moves is compressed again, and the repo's name is matched without regard to
  // case.
  EXPECT_EQ(*core::gunzip_bytes((*gz)->repo), "{\"repo\":\"ACME/App\"}\n");
  // With no line left over, the rest is an absent value and not an empty text, so a caller can
  // tell "nothing stays" from "an empty record stays".
  EXPECT_FALSE((*gz)->rest);
  // A damaged gzip record is an error, whereas the broken JSON text further down is not.
  EXPECT_FALSE(split_record("facts/d.gz", "not gzip", "acme/app", forms));
  // An array whose first element is the repo's name moves whole.
  auto whole = split_record("x.json", R"(["acme/app", 1])", "acme/app", forms);
  ASSERT_TRUE(whole && *whole);
  EXPECT_FALSE((*whole)->rest);
  // An object split entry by entry, by key or by value.
  auto obj = split_record("x.json", R"({"acme/app":1,"b":["acme_app"],"c":{"repo":"acme/web"}})", "acme/app", forms);
  ASSERT_TRUE(obj && *obj);
  // The first entry goes because of its key and "b" because its array holds the underscore form of
  // the name. "c" names another repo and stays.
  EXPECT_EQ(json::parse((*obj)->repo), json::parse(R"({"acme/app":1,"b":["acme_app"]})"));
  EXPECT_EQ(json::parse(*(*obj)->rest), json::parse(R"({"c":{"repo":"acme/web"}})"));
  // An object one of whose values is the repo's record is the repo's whole.
  auto nested = split_record("x.json", R"({"a":{"repo":"Acme/App"},"c":{"repo":"acme/web"}})", "acme/app", forms);
  ASSERT_TRUE(nested && *nested);
  // Here "c" goes along although it names acme/web, because the match on "a" claims the whole
  // object.
  EXPECT_FALSE((*nested)->rest);
  auto none = split_record("x.json", "{not json", "acme/app", forms);
  // Success around an empty optional means that the record was looked at and nothing in it belongs
  // to the repo.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Merging keeps the target's values; a different shape keeps the target.
  EXPECT_EQ(json::parse(*merge_record("x.json", R"({"a":1})", R"({"a":2,"b":3})")), json::parse(R"({"a":1,"b":3})"));
  // Arrays are joined without repeats, in the target's order: 2 is there already, so only 3 is
  // appended.
  EXPECT_EQ(json::parse(*merge_record("x.json", "[1,2]", "[2,3]")), json::parse("[1,2,3]"));
  EXPECT_EQ(*merge_record("x.json", "[1]", "{}"), "[1]");
  EXPECT_EQ(*merge_record("x.ndjson", "a\nb\n", "b\nc\n"), "a\nb\nc\n");
  // The tenant rewrite of a document and of an array of objects.
  EXPECT_EQ(json::parse(*retenant_record("x.json", R"([{"tenant":"acme"},{"tenant":"zeta"}])", "acme", "beta")),
            json::parse(R"([{"tenant":"beta"},{"tenant":"zeta"}])"));
  // The key's ending decides whether a record is rewritten. This text would parse as JSON, but
  // under .txt it is returned as it came.
  EXPECT_EQ(*retenant_record("x.txt", R"({"tenant":"acme"})", "acme", "beta"), R"({"tenant":"acme"})");
}

// A home of two tenants, acme holding acme/app and acme/web.
class RepoMove : public ::testing::Test {
 protected:
  void SetUp() override {
    set_token_cache_settle_secs(0);
    dir = testing::make_temp_dir("hx-repomove");
    ASSERT_FALSE(dir.empty());
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home, dir / "home", {"acme", "beta"}));
    acme = seam::TenantStore{*seam::parse_tenant_id("acme"), home->store};
    beta = seam::TenantStore{*seam::parse_tenant_id("beta"), home->store};
    ASSERT_TRUE(set_compute_for_tenant(home->path, "acme", true));
    ASSERT_TRUE(set_compute_for_tenant(home->path, "beta", true));
  }
  void TearDown() override { fs::remove_all(dir); }

  // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
  // whatever was stored.
  void add(const seam::TenantStore& s, const std::string& name, const std::string& project) {
    auto repo = new_repo(name);
    ASSERT_TRUE(repo);
    auto saved = save_repo(s, *repo, project);
    ASSERT_TRUE(saved) << name << ": " << saved.error().to_string();
  }
  void put(const seam::TenantStore& s, const std::string& key, const std::string& bytes) {
    ASSERT_TRUE(seam::store_write(s, key, bytes)) << key;
  }
  // A failed read and a missing key both give nullopt, so a test that expects nothing can't tell
  // the two apart.
  std::optional<std::string> get(const seam::TenantStore& s, const std::string& key) {
    auto got = seam::store_read(s, key);
    return got && *got ? std::optional<std::string>(**got) : std::nullopt;
  }
  RepoMoveAsk ask(std::string repo = "acme/app") { return RepoMoveAsk{std::move(repo), "acme", "beta", {}, {}}; }
  std::string secret(const seam::TenantStore& s, const std::string& name) {
    auto got = home->secrets->get_secret(s.tenant, name);
    return got && *got ? (*got)->first : std::string("<none>");
  }
  // The two repos share nothing but the facts file; the move record names a
  // result entry by its commit.
  void seed_two() {
    add(acme, "acme/app", "gadgets");
    add(acme, "acme/web", "widgets");
    // This record carries a tenant, which lets a test see it renamed to beta. Its head is the only
    // link from acme/app to the result entry stored under kSha.
    put(acme, "state/moves/acme__app.json", R"([{"repo":"acme/app","tenant":"acme","head":")" + kSha + R"("}])");
    put(acme, "state/moves/acme__web.json", R"([{"repo":"acme/web","head":")" + kOther + R"("}])");
    put(acme, "results/" + kSha + ".json", "{}");
    put(acme, "results/" + kOther + ".json", "{}");
    // One line for each repo in a shared file, so moving one of them has to divide the record.
    put(acme, "facts/day.ndjson", "{\"repo\":\"acme/app\",\"tenant\":\"acme\"}\n{\"repo\":\"acme/web\"}\n");
  }

  std::filesystem::path dir;
  std::shared_ptr<Home> home;
  // The store is null until SetUp has opened the home and filled both in again.
  seam::TenantStore acme{*seam::parse_tenant_id("acme"), nullptr}, beta{*seam::parse_tenant_id("beta"), nullptr};
};

TEST_F(RepoMove, TheKeysOfOneRepoAmongOthersAndOfTheLastOne) {
  seed_two();
  // The false says that acme keeps other repos, so only keys tied to acme/app may be planned.
  auto planned = plan_move_keys(acme, "acme/app", false);
  ASSERT_TRUE(planned) << planned.error().to_string();
  std::map<std::string, std::string> kinds;
  for (const auto& k : planned->keys) kinds[k.key] = key_kind_word(k.kind);
  // The result entry doesn't name the repo. It is found through the commit in the state record,
  // and is therefore marked "referenced" instead of "whole". Nothing of acme/web appears.
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"facts/day.ndjson", "split"},
                                                        {"results/" + kSha + ".json", "referenced"},
                                                        {"state/moves/acme__app.json", "whole"}}));
  // Keys are counted by their first path segment.
  EXPECT_EQ(planned->counts, (std::map<std::string, uint64_t>{{"facts", 1}, {"results", 1}, {"state", 1}}));
  // As the last repo: every key but the tenant's own, data entries whole.
  auto last = plan_move_keys(acme, "acme/web", true);
  ASSERT_TRUE(last);
  for (const auto& k : last->keys) {
    EXPECT_FALSE(tenant_level_key(k.key)) << k.key;
    if (k.key.starts_with("results/")) {
      EXPECT_EQ(k.kind, KeyKind::whole) << k.key;
    }
  }
  // Both results are planned, though acme/web's record names only kOther: for the last repo the
  // link through a commit no longer matters.
  EXPECT_EQ(last->counts["results"], 2u);
}

TEST_F(RepoMove, RefusalsAndClashes) {
  seed_two();
  // The same tenant, an unknown repo, an unknown tenant.
  RepoMoveAsk same = ask();
  same.to = "acme";
  // These refusals are errors even in a dry run, unlike the clashes below, which a dry run returns
  // as blockers in a successful answer.
  EXPECT_EQ(repo_move(*home, same, true, 1).error().to_string(), "`acme` is already the repo's tenant");
  EXPECT_EQ(repo_move(*home, ask("acme/none"), true, 1).error().to_string(), "acme/none is not registered with acme");
  RepoMoveAsk nowhere = ask();
  nowhere.to = "gamma";
  EXPECT_FALSE(repo_move(*home, nowhere, true, 1));

  // Two clashes: a secret of beta that reaches every repo, and a token id
  // taken in beta by another token.
  ASSERT_TRUE(home->secrets->put_secret(beta.tenant, "WIDE", "w", store::Scope{}));
  // This secret has the same unlimited scope as WIDE, yet the expected list below has no blocker
  // for it.
  ASSERT_TRUE(home->secrets->put_secret(beta.tenant, "HALVORIX_X", "w", store::Scope{}));
  auto minted = mint_at_shell(TokenPlace::of(acme), "ci", {TokenScope::operate}, 0, 1);
  ASSERT_TRUE(minted);
  auto entries = load_tokens(TokenPlace::of(acme));
  ASSERT_TRUE(entries);
  auto project = find_repo(acme, "acme/app");
  TokenEntry mine = entries->front();
  mine.reach = {(*project)->project};
  // The entry is written back under its own id with its reach narrowed to the project of acme/app.
  // That ties it to the repo, so its id matters in beta.
  ASSERT_TRUE(merge_moved_tokens(TokenPlace::of(acme), {mine}, {}));
  TokenEntry taken = mine;
  // With the same id but another hash, beta's entry is a different token and the two can't share
  // the id.
  taken.hash = std::string(64, '0');
  ASSERT_TRUE(merge_moved_tokens(TokenPlace::of(beta), {taken}, {}));

  auto dry = repo_move(*home, ask(), true, 1);
  ASSERT_TRUE(dry) << dry.error().to_string();
  const V blockers = (*dry)["blockers"].get<V>();
  const V expected = {
      "secret WIDE of beta reaches every repo (or a pattern acme/app matches): moved in, its checks would get it. "
      "Scope it to the repos that need it first",
      "token id " + mine.id + " (ci) is taken in beta: revoke and mint it again first"};
  EXPECT_EQ(blockers, expected);
  EXPECT_EQ((*dry)["dry_run"], true);
  // Nothing has been staged or applied in this home yet, so both fields are null and not left out.
  EXPECT_EQ((*dry)["pending"], nullptr);
  EXPECT_EQ((*dry)["last_applied"], nullptr);
  EXPECT_FALSE((*dry)["last"].get<bool>());
  auto real = repo_move(*home, ask(), false, 1);
  ASSERT_FALSE(real);
  // The real call fails with the dry run's blockers in the same order, one to a line.
  EXPECT_EQ(real.error().to_string(), "repo_move refused, nothing written:\n- " + expected[0] + "\n- " + expected[1]);
  // The registration is still in acme and absent from beta, which bears out the "nothing written"
  // of the message.
  EXPECT_TRUE(find_repo(acme, "acme/app").value().has_value());
  EXPECT_FALSE(find_repo(beta, "acme/app").value().has_value());
}

TEST_F(RepoMove, TheLastRepoOfATenantWithAccountsIsRefused) {
  // With a single repo registered, last is true. That alone blocks nothing: the first dry run only
  // adds a note that acme stays without a repo.
  add(acme, "acme/app", "gadgets");
  auto dry = repo_move(*home, ask(), true, 1);
  ASSERT_TRUE(dry);
  EXPECT_TRUE((*dry)["last"].get<bool>());
  const V notes = (*dry)["notes"].get<V>();
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "acme stays a tenant, with no repo (a move back puts the repo there again)"),
            notes.end());
  EXPECT_TRUE((*dry)["blockers"].empty());
  ASSERT_TRUE(home->store);
  ASSERT_TRUE(add_account(acme, "dana", "a long enough password 1", {TokenScope::manage}, 1));
  // The plan is asked for again, because the first answer was made before the account existed. The
  // account is now the one blocker.
  dry = repo_move(*home, ask(), true, 1);
  ASSERT_TRUE(dry);
  ASSERT_EQ((*dry)["blockers"].size(), 1u);
  EXPECT_EQ((*dry)["blockers"][0],
            "acme has password accounts (dana): moved, they would reach all of beta. Remove them from acme first, or "
            "make them in beta once the move is done");
}

TEST_F(RepoMove, AMoveAppliedAtOnceLeavesNothingOfTheRepoInTheSource) {
  seed_two();
  const uint64_t now = core::now_unix_secs();
  // The repo's own secret, one narrowed to it, one of both repos.
  store::Scope narrow;
  narrow.repos = {"acme/app"};
  store::Scope both;
  // The pattern matches acme/app and acme/web alike, so this secret must stay for the repo that
  // remains.
  both.repos = {"acme/*"};
  ASSERT_TRUE(home->secrets->put_secret(acme.tenant, "DEPLOY", "d", narrow));
  ASSERT_TRUE(home->secrets->put_secret(acme.tenant, "SHARED", "s", both));
  // This one is not limited to a repo. The forge token in it is handed to the moved repo under a
  // name of the repo's own, checked below through its new registration.
  ASSERT_TRUE(home->secrets->put_secret(acme.tenant, "HALVORIX_FORGE_TOKEN", "ft", store::Scope{}));
  // A token reaching acme/app's project alone moves; the others stay.
  auto project = find_repo(acme, "acme/app");
  auto alone = mint_at_shell(TokenPlace::of(acme), "ci", {TokenScope::operate}, 0, now);
  ASSERT_TRUE(alone);
  auto entries = load_tokens(TokenPlace::of(acme));
  TokenEntry e = entries->front();
  // Limiting the reach to one project is what makes this token move. The token minted next is left
  // without such a limit.
  e.reach = {(*project)->project};
  ASSERT_TRUE(merge_moved_tokens(TokenPlace::of(acme), {e}, {}));
  ASSERT_TRUE(mint_at_shell(TokenPlace::of(acme), "whole", {TokenScope::read}, 0, now));
  // A run in flight and the mirror.
  fs::create_directories(home->path / "mirrors" / "acme" / (repo_file_key("acme/app") + ".git"));

  // No run file with a live process was written for this home, so the call applies the move
  // directly instead of staging it.
  auto moved = repo_move(*home, ask(), false, now);
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ((*moved)["applied"], true);
  EXPECT_EQ((*moved)["mirror"], "moved (no fetch from scratch)");
  EXPECT_EQ((*moved)["forge_token"], "the forge token it acted with in acme goes with it as its own (" +
                                         repo_forge_token_name("acme/app") + "): beta's is not used for it");

  // The registration.
  EXPECT_FALSE(find_repo(acme, "acme/app").value());
  auto there = find_repo(beta, "acme/app").value();
  ASSERT_TRUE(there);
  ASSERT_TRUE(there->forge_token);
  // The registration in beta holds the name of a secret, not the token itself. Looking that name
  // up in beta must give acme's old value.
  EXPECT_EQ(secret(beta, *there->forge_token), "ft");
  // The keys: whole moved with the tenant named anew, referenced copied,
  // split divided.
  EXPECT_FALSE(get(acme, "state/moves/acme__app.json"));
  EXPECT_EQ(json::parse(*get(beta, "state/moves/acme__app.json"))[0]["tenant"], "beta");
  EXPECT_TRUE(get(acme, "results/" + kSha + ".json"));
  EXPECT_TRUE(get(beta, "results/" + kSha + ".json"));
  // The result of acme/web is named by none of the moved repo's records, so it isn't copied.
  EXPECT_FALSE(get(beta, "results/" + kOther + ".json"));
  EXPECT_EQ(get(acme, "facts/day.ndjson"), "{\"repo\":\"acme/web\"}\n");
  // The line that moved also has its tenant changed from acme to beta, while the line that stayed
  // is untouched.
  EXPECT_EQ(get(beta, "facts/day.ndjson"), "{\"repo\":\"acme/app\",\"tenant\":\"beta\"}\n");
  // The secrets: the narrow one moved, the shared one stayed.
  EXPECT_EQ(secret(beta, "DEPLOY"), "d");
  EXPECT_EQ(secret(acme, "DEPLOY"), "<none>");
  EXPECT_EQ(secret(acme, "SHARED"), "s");
  EXPECT_EQ(secret(beta, "SHARED"), "<none>");
  // The token works in beta with the same string and no longer in acme.
  EXPECT_TRUE(authenticate_token(TokenPlace::of(beta), alone->token, now));
  EXPECT_FALSE(authenticate_token(TokenPlace::of(acme), alone->token, now));
  EXPECT_TRUE(fs::exists(home->path / "mirrors" / "beta" / (repo_file_key("acme/app") + ".git")));
  // Moving it again finds it gone from acme.
  EXPECT_EQ(repo_move(*home, ask(), false, now).error().to_string(), "acme/app is not registered with acme");
}

TEST_F(RepoMove, AStagedMoveIsAppliedAtTheStartOrRefused) {
  seed_two();
  // Inside the running daemon the call only stages the move.
  fs::create_directories(home->path / "run");
  // The test writes its own process id, which is sure to be alive, so the home looks as if a
  // daemon were serving it. That is what makes repo_move stage the move.
  std::ofstream(home->path / "run" / "daemon.json") << json{{"pid", static_cast<uint64_t>(::getpid())}}.dump();
  auto staged = repo_move(*home, ask(), false, 1);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ((*staged)["applied"], false);
  // Staging changes no registration: the repo still belongs to acme until the move is applied.
  EXPECT_TRUE(find_repo(acme, "acme/app").value());
  ASSERT_TRUE(read_pending_move(home->path));
  EXPECT_EQ(*read_pending_move(home->path), ask());
  std::ifstream restart(home->path / "restart");
  // The restart file holds the reason for the restart as plain text, with no newline after it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restart), {}), "repo_move");
  auto dry = repo_move(*home, ask(), true, 1);
  EXPECT_EQ((*dry)["pending"], repo_move_ask_json(ask()));
  // A staged move alone holds no tenant back. That takes an outcome marked partly for the same
  // ask, as set up at the end of this test.
  EXPECT_TRUE(cut_off_move_tenants(home->path).empty());

  // What an attempt cut off had copied already blocks nothing at the start:
  // a secret copied into beta, the registration made there.
  store::Scope narrow;
  narrow.repos = {"acme/app"};
  ASSERT_TRUE(home->secrets->put_secret(acme.tenant, "DEPLOY", "d", narrow));
  ASSERT_TRUE(home->secrets->put_secret(beta.tenant, "DEPLOY", "d", narrow));
  auto copy = find_repo(acme, "acme/app").value();
  ASSERT_TRUE(save_repo(beta, *copy, "gadgets"));
  // Called directly here, in place of a daemon's start. It reads the staged file, applies it,
  // removes it and leaves the outcome to be read back.
  apply_staged_repo_move(*home);
  EXPECT_FALSE(read_pending_move(home->path));
  json last = read_last_move(home->path);
  EXPECT_EQ(last["applied"], true) << last.dump();
  EXPECT_EQ(last["secrets"], 1);
  EXPECT_EQ(secret(acme, "DEPLOY"), "<none>");
  EXPECT_FALSE(find_repo(acme, "acme/app").value());
  EXPECT_EQ(last["ask"], repo_move_ask_json(ask()));
  // The three keys are those of the plan for acme/app: the split facts file, the referenced result
  // and the whole state record.
  EXPECT_EQ(last["keys"], 3);
  EXPECT_TRUE(find_repo(beta, "acme/app").value());

  // Staged again once done: refused as nothing to do, and the ask removed.
  std::ofstream(home->path / "repo-move.json") << repo_move_ask_json(ask()).dump(2);
  apply_staged_repo_move(*home);
  last = read_last_move(home->path);
  EXPECT_EQ(last["applied"], false);
  // A refusal before any change isn't marked partly, so it can't be mistaken for a move that was
  // cut off midway.
  EXPECT_FALSE(last.contains("partly"));
  EXPECT_EQ(last["why"], "acme/app is in beta already: nothing to do");
  EXPECT_FALSE(fs::exists(home->path / "repo-move.json"));

  // A staged file that is not JSON is no staged move; a cut-off outcome of
  // the same ask holds both tenants back, one of another ask none.
  std::ofstream(home->path / "repo-move.json") << "{";
  EXPECT_FALSE(read_pending_move(home->path));
  std::ofstream(home->path / "repo-move.json") << repo_move_ask_json(ask("acme/web")).dump();
  std::ofstream(home->path / "repo-move.last.json")
      << json{{"ask", repo_move_ask_json(ask("acme/web"))}, {"partly", true}, {"applied", false}}.dump();
  EXPECT_EQ(cut_off_move_tenants(home->path), (V{"acme", "beta"}));
  std::ofstream(home->path / "repo-move.json") << repo_move_ask_json(ask()).dump();
  // The saved outcome still speaks of acme/web while the staged ask is now for acme/app, so they
  // don't match and neither tenant is held back.
  EXPECT_TRUE(cut_off_move_tenants(home->path).empty());
}

TEST(RepoMoveDisk, DfOutput) {
  // The figure comes from the fourth field of the second line and is counted in units of 1024
  // bytes: 40 gives 40960. A leading plus sign is accepted, but a field with a stray letter gives
  // no answer instead of a partial number.
  EXPECT_EQ(df_free_bytes("Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 100 50 +40 50% /\n"),
            40u * 1024);
  EXPECT_EQ(df_free_bytes("Filesystem\n/dev/x 100 50 4x0 50% /\n"), std::nullopt);
  EXPECT_EQ(df_free_bytes("only one line\n"), std::nullopt);
}

TEST(YamlRecordReaders, SeamsAndFactsEntries) {
  auto installed = [](std::string_view text) { return seam::read_installed(*base::yaml_value_from_text(text)); };
  auto only = installed("private_webhooks: true\n");
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->private_webhooks);
  EXPECT_FALSE(only->notify || only->forge || only->auth || only->agent || only->forge_roots);
  EXPECT_EQ(installed("notify: [b, a, b]\n")->notify, (std::set<std::string>{"a", "b"}));
  // A null reads as if the key were absent, whereas the empty list below is kept as an empty set.
  // Code using the record can therefore tell "not stated" from "none".
  EXPECT_EQ(*installed("notify: ~\n"), *installed("{}\n"));
  EXPECT_EQ(installed("notify: []\n")->notify, std::set<std::string>{});
  // Keys are matched with their case, so "Notify" is unknown, and the error lists the names that
  // would be accepted.
  const std::string unknown = installed("Notify: [a]\n").error().to_string();
  EXPECT_NE(unknown.find("Notify"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("`notify`, `forge`, `auth`, `agent`, `forge_roots`"), std::string::npos) << unknown;
  // A mapping built with the key twice (the text parser refuses it first).
  base::YamlValue twice = base::YamlValue::mapping();
  for (int i = 0; i < 2; ++i) {
    // A mapping's items lie flat, each key followed by its value. Two rounds push four items,
    // which size() counts as two entries.
    twice.items().push_back(base::YamlValue::string("forge"));
    twice.items().push_back(base::YamlValue::sequence({base::YamlValue::string("a")}));
  }
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(seam::read_installed(twice).error().to_string(), "duplicate field `forge`");

  auto entry = [](std::string_view text) { return read_facts_entry(*base::yaml_value_from_text(text)); };
  EXPECT_NE(entry("id: a\nclaim: c\nsource: s\n").error().to_string().find("missing field `mark`"), std::string::npos);
  EXPECT_NE(entry("source: s\nmark: live\n").error().to_string().find("missing field `id`"), std::string::npos);
  // The value may be a number, a text or a list, and each is kept as present.
  for (std::string_view value : {"3", "text", "[1, 2]"}) {
    auto e = entry(fmt::format("id: a\nclaim: c\nsource: s\nmark: live\nvalue: {}\n", value));
    ASSERT_TRUE(e) << value << ": " << e.error().to_string();
    EXPECT_TRUE(e->value) << value;
  }
  // An explicit null counts as no value, and a null unit is accepted as well.
  EXPECT_FALSE(entry("id: a\nclaim: c\nsource: s\nmark: live\nvalue: null\nunit: ~\n")->value);
}

TEST(FileListings, ThreadsAndDirectoryCensus) {
  const fs::path dir = testing::make_temp_dir("hx-listings");
  ASSERT_FALSE(dir.empty());
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  fs::create_directories(dir / "task" / "11");
  write(dir / "task" / "11" / "comm", " worker (a) b \n");
  // The name itself holds spaces and parentheses, so the state can't be found by splitting at
  // spaces or at the first closing parenthesis. Here it is the S after the last one.
  write(dir / "task" / "11" / "stat", "11 (worker (a) b) S 1 2\n");
  write(dir / "task" / "11" / "wchan", "futex_wait\n");
  fs::create_directories(dir / "task" / "12");  // ended while listed
  EXPECT_EQ(thread_lines(dir / "task").size(), 2u);
  std::set<std::string> lines;
  for (auto& l : thread_lines(dir / "task")) lines.insert(l);
  // Thread 12 has no files, yet it keeps its line: an empty name, "?" for the state and an empty
  // wait channel, which explains the double space and the one at the end. A set is compared
  // because directory order isn't fixed.
  EXPECT_EQ(lines, (std::set<std::string>{"11 worker (a) b S futex_wait", "12  ? "}));

  fs::create_directories(dir / "runs" / "empty");
  fs::create_directories(dir / "runs" / "one" / "x");
  write(dir / "runs" / "file", "x");
  std::map<std::string, size_t> census;
  for (const CensusEntry& e : directory_census(dir / "runs")) {
    census[e.name] = e.entries;
    EXPECT_TRUE(e.modified) << e.name;
  }
  // Only direct children are counted, so "one" has 1 for its folder x. A plain file is listed with
  // 0, the same as an empty folder.
  EXPECT_EQ(census, (std::map<std::string, size_t>{{"empty", 0}, {"file", 0}, {"one", 1}}));
  EXPECT_TRUE(directory_census(dir / "runs" / "empty").empty());
  fs::remove_all(dir);
}

TEST(PromotionRedKind, NewAndDebtCountExactly) {
  // The kind is compared exactly: "New" with a capital and the empty text don't count.
  for (auto [kind, counts] : std::vector<std::pair<std::string, bool>>{
           {"new", true}, {"debt", true}, {"New", false}, {"flaky", false}, {"rerun", false}, {"", false}}) {
    PromotionRecord r;
    r.kind = kind;
    EXPECT_EQ(red_is_new_or_debt(r), counts) << kind;
  }
}

}  // namespace halvorix::daemon::repo_move_test
