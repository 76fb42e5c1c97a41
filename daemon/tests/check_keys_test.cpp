// The content keys of a change's checks on real git trees, their variants,
// the booking mark, and the check keys of a change merged onto a base.

#include "daemon/service/judging/check_keys.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/workspace_metadata.hpp"
#include "daemon/service/train/merge_lookups.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "store/series.hpp"
#include "zazo/adapters/cargo_scope.hpp"

namespace halvorix::daemon::check_keys_test {

using testing::GitRepo;

// Two crates, `b` depending on `a`, and a file outside both.
constexpr std::string_view kMeta =
    R"({"workspace_root":"/w","packages":[{"name":"a","manifest_path":"/w/a/Cargo.toml"},)"
    R"({"name":"b","manifest_path":"/w/b/Cargo.toml","dependencies":[{"name":"a"}]}]})";

class CheckKeysTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    base = repo.commit_files({{"Cargo.toml", std::string("[workspace]\n")},
                              {"a/src/lib.rs", std::string("a\n")},
                              {"b/src/lib.rs", std::string("b\n")},
                              {"README.md", std::string("hi\n")}},
                             "base");
    file.to = "main";
    add_check("lint", "make lint", config::Scope::all);
    add_check("test", "cargo test --workspace", config::Scope::affected);
  }
  void add_check(const std::string& name, const std::string& run, config::Scope scope) {
    config::Check c;
    c.run = run;
    c.scope = scope;
    file.checks[name] = c;
  }
  seam::TenantStore ts() const { return service->tenant_store(); }
  void keep_meta(const std::string& commit) {
    const zazo::ScopeAdapter& cargo = zazo::cargo_scope_adapter();
    auto kept = keep_workspace_metadata(ts(), commit, std::string(kMeta), "box", "box",
                                        [&](std::string_view t) { return cargo.check_metadata(t); });
    ASSERT_TRUE(kept) << kept.error().to_string();
  }
  CheckKeyMap keys_at(const std::string& revision, const std::vector<std::string>& earlier = {}) {
    auto keyed = check_keys_and_results(repo.dir(), revision, ts(), file, base, earlier);
    EXPECT_TRUE(keyed) << keyed.error().to_string();
    return keyed ? *keyed : CheckKeyMap{};
  }

  GitRepo repo = GitRepo::init();
  std::string base;
  config::BranchFile file;
};

TEST(CheckKeyVariants, EachVariantIsTheDigestOfItsOwnText) {
  const std::string k = "k1";
  struct Case {
    std::string got;
    std::string text;
  };
  const std::vector<Case> cases = {
      {rules_key(k, true), std::string("k1\0rules: own", 13)},
      {rules_key(k, false), std::string("k1\0rules: target", 16)},
      {withheld_secrets_key(k), "k1\nsecrets: withheld until a .ci/ code owner approves"},
      {pair_key("main", "unit"), "main\nunit"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, base::sha256_hex(c.text)) << c.text;
  // The variants keep their results apart: from each other and from the key.
  const std::set<std::string> all{k, rules_key(k, true), rules_key(k, false), withheld_secrets_key(k)};
  EXPECT_EQ(all.size(), 4u);
}

TEST_F(CheckKeysTest, ABookingIsMadeOnceAndItsPartsStayApart) {
  const std::string mark = booking_mark({"moot", "acme/app", "feature", "abc"});
  const std::string digest = base::sha256_hex(std::string("moot\0acme/app\0feature\0abc\0", 26)).substr(0, 32);
  EXPECT_EQ(mark, fmt::format("booked/{}/{}", digest.substr(0, 2), digest));
  auto first = book_once(ts(), {"moot", "acme/app", "feature", "abc"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(seam::store_read(ts(), mark).value(), std::optional<seam::Bytes>("1"));
  const int writes = store->writes;
  auto again = book_once(ts(), {"moot", "acme/app", "feature", "abc"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(store->writes, writes);
  EXPECT_NE(booking_mark({"ab", "c"}), booking_mark({"a", "bc"}));
  // A booking an earlier build marked under the whole digest stands.
  const std::string earlier = "booked/" + base::sha256_hex(std::string("train_round\0acme/app\0c1\0main\0", 29));
  ASSERT_TRUE(seam::store_write(ts(), earlier, "1798000000"));
  auto marked_before = book_once(ts(), {"train_round", "acme/app", "c1", "main"});
  ASSERT_TRUE(marked_before);
  EXPECT_FALSE(*marked_before);
  store->refuse_writes = true;
  EXPECT_FALSE(book_once(ts(), {"other"}));
}

// A key covers the contents of the tree, not only its file names; equal
// trees at other commits give equal keys; a stored result is read back.
TEST_F(CheckKeysTest, KeysFollowTheTreeAndCarryTheirStoredResults) {
  const CheckKeyMap at_base = keys_at(base);
  ASSERT_EQ(at_base.size(), 2u);
  EXPECT_NE(at_base.at("lint").key, at_base.at("test").key);

  const std::string edited = repo.commit_files({{"README.md", std::string("changed\n")}}, "edit");
  const std::string empty = repo.commit("nothing new");
  const CheckKeyMap at_edit = keys_at(edited);
  EXPECT_NE(at_edit.at("lint").key, at_base.at("lint").key);
  EXPECT_EQ(keys_at(empty), at_edit);

  // Its command and its prologue count too.
  config::BranchFile other = file;
  other.checks["lint"].run = "make lint2";
  EXPECT_NE(check_keys_and_results(repo.dir(), edited, ts(), other, base)->at("lint").key, at_edit.at("lint").key);

  store::Outcome green;
  green.green = true;
  ASSERT_TRUE(store::write_result(ts(), at_edit.at("lint").key, green, "ok\n"));
  const CheckKeyMap stored = keys_at(edited);
  ASSERT_TRUE(stored.at("lint").stored);
  EXPECT_TRUE(stored.at("lint").stored->green);
  EXPECT_FALSE(stored.at("test").stored);
  EXPECT_EQ(key_set(stored), (std::set<std::string>{stored.at("lint").key, stored.at("test").key}));

  EXPECT_FALSE(check_keys_and_results(repo.dir(), "no-such-revision", ts(), file, base));
  EXPECT_FALSE(check_keys_of_item(ts(), CheckKeysItem{repo.dir(), "no-such-revision", file, base, {}}));
  EXPECT_EQ(check_keys_of_item(ts(), CheckKeysItem{repo.dir(), edited, file, base, {}}), stored);
}

// A scoped check is keyed by the crates the change reaches; one that
// reaches none gets no key, and the unscoped checks keep theirs. An earlier
// revision with the same files lends its kept metadata.
TEST_F(CheckKeysTest, ScopedChecksAreKeyedByWhatTheChangeReaches) {
  const std::string outside = repo.commit_files({{"README.md", std::string("docs\n")}}, "docs");
  // No kept metadata: nothing narrows, every check has its key.
  EXPECT_EQ(keys_at(outside).size(), 2u);
  keep_meta(outside);
  const CheckKeyMap narrowed = keys_at(outside);
  EXPECT_EQ(narrowed.size(), 1u);
  EXPECT_TRUE(narrowed.contains("lint"));
  EXPECT_EQ(narrowed.at("lint").key, keys_at(outside).at("lint").key);

  // Another change with the same files borrows that metadata.
  repo.git({"reset", "-q", "--hard", base});
  const std::string docs = repo.commit_files({{"README.md", std::string("more docs\n")}}, "more docs");
  EXPECT_EQ(keys_at(docs).size(), 2u);
  EXPECT_EQ(keys_at(docs, {base, outside}).size(), 1u);

  // Reaching `b` alone narrows the script to it: another key than the
  // whole script's.
  repo.git({"reset", "-q", "--hard", base});
  const std::string in_b = repo.commit_files({{"b/src/lib.rs", std::string("b2\n")}}, "b");
  const std::string whole = keys_at(in_b).at("test").key;
  keep_meta(in_b);
  const CheckKeyMap reached = keys_at(in_b);
  ASSERT_TRUE(reached.contains("test"));
  EXPECT_NE(reached.at("test").key, whole);
  // The base itself is never narrowed.
  keep_meta(base);
  EXPECT_EQ(keys_at(base).size(), 2u);
}

// The keys of a change merged onto a base, with the trial merges the zazo
// store did not remember counted once each.
TEST_F(CheckKeysTest, MergedCheckKeysAreThoseOfTheMergeOntoTheBase) {
  repo.write(".ci/feature.yaml", "to: main\nchecks:\n  lint:\n    run: make lint\n");
  const std::string tip = repo.commit("branch file");
  repo.branch("feature", base);
  repo.checkout("feature");
  repo.write(".ci/feature.yaml", "to: main\nchecks:\n  lint:\n    run: make lint\n");
  const std::string head = repo.commit_files({{"feature.txt", std::string("f\n")}}, "feature");
  repo.checkout("main");

  Repo r;
  r.repo = "acme/app";
  r.identity = zazo::Identity{"halvorix", "halvorix@localhost"};
  OpenChange change;
  change.change.number = 5;
  change.change.head = "feature";
  change.change.head_sha = head;
  const ChangesByNumber changes{{5, &change}};
  const auto count = [&] { return service->unremembered_trial_merges.load(); };

  // No base, or an unknown change: no keys, and no git asked.
  EXPECT_TRUE(merged_check_keys(*service, r, repo.dir(), changes, 5, std::nullopt, "main").empty());
  EXPECT_TRUE(merged_check_keys(*service, r, repo.dir(), changes, 6, tip, "main").empty());
  EXPECT_EQ(count(), 0u);
  const auto known = [&](std::string_view onto, std::string_view what) {
    return known_trial_merge(service->plans.zazo_store, ts(), r.repo, repo.dir(), onto, what, r.identity);
  };
  EXPECT_EQ(known(tip, head), std::nullopt);

  const CheckKeyMap keyed = merged_check_keys(*service, r, repo.dir(), changes, 5, tip, "main");
  EXPECT_EQ(count(), 1u);
  ASSERT_EQ(keyed.size(), 1u);
  auto merged = counted_trial_merge(*service, r, repo.dir(), tip, head);
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ(count(), 1u);  // remembered now
  EXPECT_NE(**merged, head);
  // Remembered as the merge made, and only under the identity it was made with.
  EXPECT_EQ(known(tip, head), zazo::Joined(zazo::JoinedMerged{**merged}));
  EXPECT_EQ(known_trial_merge(service->plans.zazo_store, ts(), r.repo, repo.dir(), tip, head,
                              zazo::Identity{"someone", "someone@localhost"}),
            std::nullopt);
  auto loaded = load_branch_file_at(repo.dir(), "feature", "acme/app", **merged, "main", config::Event::move());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto direct = check_keys_and_results(repo.dir(), **merged, ts(), loaded->file, tip);
  ASSERT_TRUE(direct);
  EXPECT_EQ(keyed, *direct);

  // A change that does not merge has no keys; its merge is counted once.
  repo.branch("clash", base);
  repo.checkout("clash");
  repo.write(".ci/feature.yaml", "to: main\nchecks:\n  other:\n    run: true\n");
  change.change.head_sha = repo.commit("clash");
  repo.checkout("main");
  EXPECT_TRUE(merged_check_keys(*service, r, repo.dir(), changes, 5, tip, "main").empty());
  EXPECT_EQ(count(), 2u);
  EXPECT_TRUE(known(tip, change.head()).has_value() &&
              std::holds_alternative<zazo::JoinedConflict>(*known(tip, change.head())));

  // The paths a move changes, shared; none when git cannot tell.
  EXPECT_EQ(*shared_move_paths(*service, r, repo.dir(), tip, head),
            (std::vector<std::string>{".ci/feature.yaml", "feature.txt"}));
  EXPECT_TRUE(shared_move_paths(*service, r, repo.dir(), tip, "no-such-head")->empty());
}

}  // namespace halvorix::daemon::check_keys_test
