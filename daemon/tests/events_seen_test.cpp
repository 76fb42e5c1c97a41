// Listed changes, the seen record, ratings and open-change keys.

#include <gtest/gtest.h>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/events/open_change_keys.hpp"
#include "daemon/events/seen_moves.hpp"
#include "daemon/tests/events_fixture.hpp"
#include "daemon/webhook/webhook_state.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon::events_seen_test {

using events_test::change_of;
using events_test::EventsTest;

// Checks what the daemon remembers of a repo's open changes, how ratings become facts and how the
// open-change keys are made. A listing goes through note_listed_changes into entries kept in
// memory and from there into a stored file, so the tests hold listed_entries, read_listed and the
// raw text against each other. The restart test ends the service and makes a new one over the same
// store, to see what the file alone brings back. The last test hooks a small cache into the
// service and shows when the keys come from it and when the forge is asked.
class SeenTest : public EventsTest {
 protected:
  // A failed read and a missing key both give an empty text, so a check on the content fails
  // plainly instead of opening a value that is not there. The outer star opens the result, the
  // inner one the optional.
  std::string stored(std::string_view key) {
    auto bytes = seam::store_read(ts(), key);
    return bytes && *bytes ? **bytes : std::string();
  }
};

TEST_F(SeenTest, ListingNotesChangesAndDropsClosedOnes) {
  events::note_listed_changes(*service, "acme/web",
                              std::vector<forge::ForgeChange>{change_of(1, "aaa"), change_of(2, "bbb")});
  auto entries = events::listed_entries(*service, "acme/web");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].sha, "aaa");
  EXPECT_EQ(entries[1].head, "feature-1");
  EXPECT_FALSE(entries[1].restored);
  EXPECT_FALSE(entries[1].head_restored);
  // On a first listing the change and its head are met together, so both times are equal. They
  // part once the head moves, as the restart test shows.
  EXPECT_EQ(entries[1].first, entries[1].sha_first);
  EXPECT_NE(entries[1].first, 0u);

  auto file = events::read_listed(*service, "acme/web");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 2u);
  // The repo's slash becomes an underscore in the key. Just the start of the text is compared,
  // because the noted times differ from run to run.
  EXPECT_TRUE(stored("watch/listed/acme_web.json").starts_with("{\"1\":{\"head\":\"feature-1\",\"sha\":\"aaa\""));

  // Change 2 closed; a fork's change and one without a head commit are not noted.
  auto fork = change_of(3, "ccc");
  fork.cross_repo = true;
  events::note_listed_changes(*service, "acme/web",
                              std::vector<forge::ForgeChange>{change_of(1, "aaa"), fork, change_of(4, "")});
  entries = events::listed_entries(*service, "acme/web");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries.contains(1));
  // The file shrinks along with the memory; otherwise a restart would bring the closed change 2
  // back.
  ASSERT_TRUE(events::read_listed(*service, "acme/web"));
  EXPECT_EQ(events::read_listed(*service, "acme/web")->size(), 1u);
}

TEST_F(SeenTest, TheFileIsWrittenAgainOnlyWhenTheEntriesEndOtherThanTheyWere) {
  // Each case lists changes 1 and 2 (heads "aaa" and "bbb") first; the file
  // is then taken away and the case's listing noted: a listing that leaves
  // the entries as they were writes nothing.
  const auto head_of = [](uint64_t n, std::string sha, std::string head) {
    auto c = change_of(n, std::move(sha));
    c.head = std::move(head);
    return c;
  };
  const auto drafted = [](forge::ForgeChange c) {
    c.draft = true;
    return c;
  };
  struct Case {
    std::string name;
    std::vector<forge::ForgeChange> listed;
    bool written;
  };
  // The two cases that list change 2 twice show that the last listing of a number wins and that
  // the start is compared with the end, not step by step. Going to a draft and back to "bbb"
  // writes nothing; "bbb" followed by "ccc" ends moved and is written.
  const std::vector<Case> cases{
      {"the same listing", {change_of(1, "aaa"), change_of(2, "bbb")}, false},
      {"the same listing in another order", {change_of(2, "bbb"), change_of(1, "aaa")}, false},
      {"a new head commit", {change_of(1, "aaa"), change_of(2, "ccc")}, true},
      {"a renamed head branch", {change_of(1, "aaa"), head_of(2, "bbb", "renamed")}, true},
      {"a draft now", {change_of(1, "aaa"), drafted(change_of(2, "bbb"))}, true},
      {"a change closed", {change_of(1, "aaa")}, true},
      {"a change opened", {change_of(1, "aaa"), change_of(2, "bbb"), change_of(3, "ccc")}, true},
      {"a change listed twice, back where it was", {change_of(1, "aaa"), drafted(change_of(2, "bbb")), change_of(2, "bbb")},
       false},
      {"a change listed twice, ending moved", {change_of(1, "aaa"), change_of(2, "bbb"), change_of(2, "ccc")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the entries back to the common start, since the case before may have left them moved.
    events::note_listed_changes(*service, "acme/web",
                                std::vector<forge::ForgeChange>{change_of(1, "aaa"), change_of(2, "bbb")});
    ASSERT_TRUE(seam::store_remove(ts(), "watch/listed/acme_web.json"));
    events::note_listed_changes(*service, "acme/web", c.listed);
    auto file = events::read_listed(*service, "acme/web");
    // No value from read_listed means the file is still missing, so the second noting wrote
    // nothing.
    EXPECT_EQ(file.has_value(), c.written);
    if (file) {
      EXPECT_EQ(*file, events::listed_entries(*service, "acme/web"));
    }
  }

  // The same as shared lists, after a run of the first listing given as one
  // list again and again (known to match by the list after the first time);
  // then that list once more, which matches again only if the case left the
  // entries as they were.
  const auto shared = [](std::vector<forge::ForgeChange> list) {
    // Shared lists are compared by pointer below, so two calls of this helper with equal changes
    // give two different lists. That is why the first listing is made once and used again.
    return forge::OpenList(std::make_shared<const std::vector<forge::ForgeChange>>(std::move(list)));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " (shared)");
    const forge::OpenList first = shared({change_of(1, "aaa"), change_of(2, "bbb")});
    // One pass brings the entries to this listing; the repeats then run with nothing left to
    // change.
    for (int i = 0; i < 3; ++i) events::note_listed_changes(*service, "acme/web", first);
    {
      // The inner block lets go of the read handle before the next listing is noted.
      auto matched = events::events_of(*service).listed_matched.read();
      ASSERT_TRUE(matched->contains("acme/web"));
      EXPECT_EQ(matched->at("acme/web").listing, first);
    }
    // For "a change closed", the case's list drops change 2 and the file is written, then the
    // first list brings 2 back and it is written again. If the match from before the case were
    // still believed, that second write would be skipped. For "the same listing" the file stays
    // away both times.
    for (const forge::OpenList& listed : {shared(c.listed), first}) {
      (void)seam::store_remove(ts(), "watch/listed/acme_web.json");
      events::note_listed_changes(*service, "acme/web", listed);
      auto file = events::read_listed(*service, "acme/web");
      EXPECT_EQ(file.has_value(), c.written);
      if (file) {
        EXPECT_EQ(*file, events::listed_entries(*service, "acme/web"));
      }
    }
  }
}

// A change becomes number:sha, and these texts are sorted, not the numbers: "100:b" stands before
// "10:a" because '0' sorts below ':', and "9:c" comes last. A number listed twice stays twice,
// ordered by its sha, and a change without a head commit still counts, as "5:".
TEST(OpenListSignature, NumberedHeadsSortedAsTexts) {
  struct Case {
    std::vector<forge::ForgeChange> list;
    std::string signature;
  };
  const std::vector<Case> cases{
      {{}, ""},
      {{change_of(5, "")}, "5:"},
      {{change_of(9, "c"), change_of(100, "b"), change_of(10, "a")}, "100:b,10:a,9:c"},
      {{change_of(18446744073709551615ull, "ff"), change_of(2, "e")}, "18446744073709551615:ff,2:e"},
      {{change_of(3, "b"), change_of(3, "a")}, "3:a,3:b"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_list_signature(c.list), c.signature);
}

TEST_F(SeenTest, RestartRestoresEntriesAndANewHeadRestartsItsClock) {
  // What an earlier daemon wrote: change 5 listed long ago, its head judged.
  std::map<uint64_t, events::Listed> before;
  // The values go in by position. Change 5 has 100 for first and 150 for sha_first, so the
  // change's clock can be told from its head's.
  before[5] = events::Listed{"topic", "old", false, 100, true, 150, true};
  before[6] = events::Listed{"other", "same", true, 200, false, 200, false};
  ASSERT_TRUE(events::write_listed(*service, "acme/web", before));

  // Ending the old service drops its memory, so what the new one knows of these changes comes from
  // the store.
  end_service(service);
  service = make_service();
  auto moved = change_of(5, "new");
  moved.head = "topic";
  auto same = change_of(6, "same");
  same.head = "other";
  // Head, sha and draft now equal the stored entry, so change 6 counts as unmoved and keeps its
  // head's time.
  same.draft = true;
  events::note_listed_changes(*service, "acme/web", std::vector<forge::ForgeChange>{moved, same});

  auto entries = events::listed_entries(*service, "acme/web");
  // Nothing looks newly listed.
  EXPECT_EQ(entries[5].first, 100u);
  EXPECT_TRUE(entries[5].restored);
  EXPECT_TRUE(entries[6].restored);
  EXPECT_TRUE(entries[6].head_restored);
  EXPECT_EQ(entries[6].sha_first, 200u);
  // The moved head: a new first-listed time, not judged, no longer restored.
  EXPECT_EQ(entries[5].sha, "new");
  // The new head's clock starts when the listing is noted; five seconds are allowed for the time
  // until this check.
  EXPECT_GE(entries[5].sha_first, core::now_unix_secs() - 5);
  EXPECT_FALSE(entries[5].judged);
  // Having been seen belongs to the change and outlives a new head, while the judgement belongs to
  // the head and is cleared with it.
  EXPECT_TRUE(entries[5].seen);
  EXPECT_FALSE(entries[5].head_restored);
  EXPECT_EQ(events::read_listed(*service, "acme/web")->at(5).sha, "new");
}

TEST_F(SeenTest, SeenRecordReadsOrGivesEmptyLists) {
  EXPECT_EQ(events::read_seen_record(*service, "acme/web"), events::SeenRecord{});
  ASSERT_TRUE(seam::store_write(ts(), "watch/seen/acme_web.json", "{\"change\":[3,4],\"head\":[\"abc\"]}"));
  EXPECT_EQ(events::read_seen_record(*service, "acme/web"), (events::SeenRecord{{3, 4}, {"abc"}}));
  // This text lacks its closing brace and has a text where a list belongs. The lists read just
  // before do not linger, because the record is read from the store again.
  ASSERT_TRUE(seam::store_write(ts(), "watch/seen/acme_web.json", "{\"change\":\"x\""));
  EXPECT_EQ(events::read_seen_record(*service, "acme/web"), events::SeenRecord{});
}

TEST_F(SeenTest, RatingsBecomeFacts) {
  struct Case {
    std::string target;
    std::optional<std::string> note;
    std::string repo;
    nlohmann::json stored_note;
  };
  const std::string long_note(600, 'n');
  // The repo is what stands before the colon, so the decision "d-17" has none. A note is cut to
  // 500 characters, here from 600, and one of blanks is stored as null, like no note.
  const std::vector<Case> cases{
      {"d-17", std::nullopt, "", nullptr},
      {"acme/web:test", "too slow here", "acme/web", "too slow here"},
      {"acme/web:lint", long_note, "acme/web", std::string(500, 'n')},
      {"acme/web:lint", "   ", "acme/web", nullptr},
  };
  for (const auto& c : cases) {
    auto answer = events::rate(*service, c.target, true, c.note, "ada", false);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->target, c.target);
    EXPECT_EQ(answer->by, "ada");
    EXPECT_EQ(answer->learned, "recorded; the brain learns it on its next pass");
    auto day = core::read_facts_day(ts(), core::format_day(core::now_unix_secs()));
    ASSERT_TRUE(day);
    // The day's log also holds the facts of the cases before, so the right one is found by the id
    // in the answer.
    const auto it = std::find_if(day->facts.begin(), day->facts.end(),
                                 [&](const core::Fact& f) { return f.id == answer->fact; });
    ASSERT_NE(it, day->facts.end());
    EXPECT_EQ(it->kind, "rating");
    EXPECT_EQ(it->repo, c.repo);
    EXPECT_EQ(it->actor, "ada");
    EXPECT_EQ(it->data["target"], c.target);
    EXPECT_EQ(it->data["up"], true);
    EXPECT_EQ(it->data["agent"], false);
    EXPECT_EQ(it->data["note"], c.stored_note) << c.target;
  }
  auto down = events::rate(*service, "d-1", false, std::nullopt, "bot", true);
  ASSERT_TRUE(down);
  // Pins the names and the order of the answer's members. The fact's id is not known beforehand
  // and is taken from the answer itself.
  EXPECT_EQ(base::to_json(*down), "{\"target\":\"d-1\",\"up\":false,\"by\":\"bot\",\"agent\":true,\"fact\":\"" +
                                      down->fact + "\",\"learned\":\"recorded; the brain learns it on its next pass\"}");

  // An empty target, one of blanks and one of 201 characters are refused with the same message.
  for (std::string bad : {std::string(""), std::string(" \t "), std::string(201, 'x')}) {
    auto refused = events::rate(*service, bad, true, std::nullopt, "ada", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "`target` is a decision (`d-…`, as a pick's why names it) or `owner/repo:check`");
  }
}

// The key is number, head sha, base, draft and the labels joined by commas, with a space between
// the parts. Without labels the last space stays, as in "7 ff dev true ".
TEST(OpenChangeKeys, KeyTextAndWhatMovesTheList) {
  auto c = change_of(42, "0123abcd", "main", {"docs", "ui"});
  EXPECT_EQ(events::open_change_key(c), "42 0123abcd main false docs,ui");
  EXPECT_EQ(events::open_change_key(change_of(7, "ff", "dev", {}, true)), "7 ff dev true ");

  const auto base = events::open_change_key_list({c, change_of(3, "bb")});
  // Change 3 was given second yet stands first, so the order in which the forge lists changes does
  // not move the list.
  EXPECT_EQ(base.front(), "3 bb main false ");

  // Title and body are not part of the key, so editing them must not look like a move.
  auto retitled = c;
  retitled.title = "a new title";
  retitled.body = "a new body";
  EXPECT_EQ(events::open_change_key_list({retitled, change_of(3, "bb")}), base);

  std::vector<std::function<void(forge::ForgeChange&)>> moves{
      [](forge::ForgeChange& x) { x.labels.push_back("wip"); },
      [](forge::ForgeChange& x) { x.head_sha = "fedc"; },
      [](forge::ForgeChange& x) { x.base = "release"; },
      [](forge::ForgeChange& x) { x.draft = true; },
  };
  for (const auto& move : moves) {
    // Each edit is made on a fresh copy, so it is tested alone against the same base list.
    auto moved = c;
    move(moved);
    EXPECT_NE(events::open_change_key_list({moved, change_of(3, "bb")}), base);
  }
  EXPECT_EQ(events::open_change_key_list({}), events::open_change_key_list({}));
  // A change given twice keeps both of its keys; duplicates are not merged.
  EXPECT_EQ(events::open_change_key_list({c, c}).size(), 2u);
}

// A webhook state whose cache answers while told to.
class TestCache final : public events::OpenChangeCache {
 public:
  // While this is empty the cache answers null, and open_change_keys goes on to the forge.
  std::optional<std::vector<forge::ForgeChange>> cached;
  std::vector<uint64_t> handed_back;
  forge::OpenList cached_open_changes(std::string_view, const core::Clock&) override {
    return cached ? std::make_shared<const std::vector<forge::ForgeChange>>(*cached) : nullptr;
  }
  // A fixed ticket, so the test can recognise it when it comes back.
  uint64_t listing_ticket(std::string_view) override { return 77; }
  forge::OpenList hand_back_listing(uint64_t ticket, std::optional<std::vector<forge::ForgeChange>> listed,
                                    uint64_t) override {
    handed_back.push_back(ticket);
    return listed ? std::make_shared<const std::vector<forge::ForgeChange>>(std::move(*listed)) : nullptr;
  }
};

TEST_F(SeenTest, KeysComeFromTheCacheWhileItAnswersAndNoteTheListing) {
  const Repo repo = add_repo("acme/web");
  auto cache = std::make_shared<TestCache>();
  events::EventsHooks hooks;
  hooks.open_change_cache = cache;
  events::set_events_hooks(*service, hooks);

  // Cache and forge hold different changes, so the key tells which of them answered.
  cache->cached = std::vector<forge::ForgeChange>{change_of(9, "c9")};
  forge->set_open({change_of(1, "f1")});
  auto keys = events::open_change_keys(*service, repo);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<std::string>{"9 c9 main false "});
  EXPECT_EQ(forge->listings.load(), 0);

  cache->cached.reset();
  keys = events::open_change_keys(*service, repo);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<std::string>{"1 f1 main false "});
  // A single ticket: the answer from the cache handed nothing back, the forge's listing did.
  EXPECT_EQ(cache->handed_back, std::vector<uint64_t>{77});
  EXPECT_EQ(events::listed_entries(*service, "acme/web").begin()->first, 1u);

  // The cache is still empty, so the forge is asked, and its error reaches the caller unchanged.
  forge->list_error = "the forge is down";
  keys = events::open_change_keys(*service, repo);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().to_string(), "the forge is down");
}

}  // namespace halvorix::daemon::events_seen_test
