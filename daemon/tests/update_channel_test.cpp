// The update channel: its subscription file, its state, the wait between
// looks and one look over a source of the test's, whose releases are small
// scripts that report their version, signed with a key of the test's own.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/supervise/update_mode.hpp"
#include "daemon/supervise/update_alarms.hpp"
#include "seam/why.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::update_channel_test {

using json = nlohmann::json;
using Kind = LookOutcome::Kind;

// Binary mode keeps the bytes as they were written, which the exact comparisons below need. A file
// that cannot be opened gives an empty string, not a failure.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, since a stream will not, and truncates, so nothing of a longer
// text from the case before is left behind. The stream is a temporary that closes at the end of
// the statement, so the bytes can be read back right after.
void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(UpdateChannel, SubscriptionsAreCheckedAndReadBack) {
  struct Case {
    std::string url;
    std::optional<std::string> pin;
    std::string error;  // empty: accepted
  };
  const Case sites[] = {
      {"https://dl.example.org//", std::nullopt, ""},
      {"https://", std::nullopt, "`https://` is not an https:// download site"},
      {"http://dl.example.org", std::nullopt, "`http://dl.example.org` is not an https:// download site"},
      {"https:///dl", std::nullopt, "`https:///dl` is not an https:// download site"},
      {"https://dl.example.org", "0.4.x", "pin `0.4.x` is not a version like 0.4.300"},
  };
  // Every accepted row must come down to the one address below, so a row for another site would
  // need a column for its expected url.
  for (const Case& c : sites) {
    auto got = channel_for_site(c.url, c.pin);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(got->url, std::optional<std::string>("https://dl.example.org"));
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  // Two slashes, an empty owner, an empty name and no slash at all: a repo needs exactly one slash
  // with text on both sides.
  for (std::string_view repo : {"a/b/c", "/b", "a/", "ab"}) {
    auto got = channel_for_repo("acme", repo, std::nullopt);
    ASSERT_FALSE(got) << repo;
    EXPECT_EQ(got.error().to_string(), fmt::format("repo `{}` is not owner/name", repo));
  }

  testing::TempDir dir;
  // A missing file is no error: the read succeeds and holds an empty optional. That is why the
  // result is tested first and its content after it.
  auto none = read_update_channel(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Channel c = *channel_for_repo("acme", "acme/halvorix", std::string("1.2.0"));
  ASSERT_TRUE(write_update_channel(dir.path(), c));
  // The keys come in a fixed order, and those not set, here url, name and target, leave no line.
  EXPECT_EQ(slurp(dir.path() / "channel.yaml"), "tenant: acme\nrepo: acme/halvorix\npin: 1.2.0\n");
  auto back = read_update_channel(dir.path());
  // Both layers are tested before `**back` is used: that the read worked, and that it found a
  // subscription.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, c);
  EXPECT_EQ(channel_json(c), json({{"tenant", "acme"}, {"repo", "acme/halvorix"}, {"pin", "1.2.0"}}));
  // A name and target of their own are kept and written; the defaults never
  // appear, and a site alone is the one key `url`.
  put(dir.path() / "channel.yaml", "url: https://dl.example.org/\nname: other\ntarget: mips-x\n");
  // Reading tidies the site as channel_for_site does: the file's url ends in a slash, and the one
  // read back and written again does not.
  back = read_update_channel(dir.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->name, "other");
  EXPECT_EQ((*back)->target, "mips-x");
  EXPECT_EQ((*back)->url, std::optional<std::string>("https://dl.example.org"));
  EXPECT_EQ(channel_yaml_text(**back), "url: https://dl.example.org\nname: other\ntarget: mips-x\n");
  Channel site = *channel_for_site("https://dl.example.org", std::nullopt);
  EXPECT_EQ(channel_yaml_text(site), "url: https://dl.example.org\n");
  EXPECT_EQ(channel_json(site), json({{"url", "https://dl.example.org"}}));
  // Setting the defaults by hand must give the same text as leaving them unset. The target is
  // asked of the build, so the check holds on whichever platform the test runs.
  site.name = "halvorix";
  site.target = build_target_triple();
  EXPECT_EQ(channel_yaml_text(site), "url: https://dl.example.org\n");
  // Texts that would read as another type are quoted, and read back.
  Channel odd = *channel_for_repo("true", "acme/x", std::nullopt);
  odd.target = "123";
  ASSERT_TRUE(write_update_channel(dir.path(), odd));
  back = read_update_channel(dir.path());
  ASSERT_TRUE(back && *back) << slurp(dir.path() / "channel.yaml");
  EXPECT_EQ(**back, odd);

  // A site and a repo exclude each other, and a repo without its tenant is already enough to clash
  // with a url.
  put(dir.path() / "channel.yaml", "url: https://dl.example.org\nrepo: acme/x\n");
  auto both = read_update_channel(dir.path());
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().to_string().find("a download site (`url`) or a repo's releases (`tenant`, `repo`), not both"),
            std::string::npos);
  put(dir.path() / "channel.yaml", "url: https://dl.example.org\nmirror: 1\n");
  auto unknown = read_update_channel(dir.path());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().to_string().starts_with("channel.yaml: unknown field `mirror`"))
      << unknown.error().to_string();

  // A misspelt or repeated key refuses the whole file. Were the last `repo` to win in silence, the
  // daemon could follow a repo the operator did not mean.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"tenant: acme\nrepo: acme/x\nbranch: main\n", "channel.yaml: unknown field `branch`, expected one of `url`"},
           {"tenant: acme\nrepo: acme/x\nrepo: acme/y\n", "channel.yaml: duplicate field `repo`"},
           {"url: https://dl.example.org\ntenant: acme\n", "not both"}}) {
    put(dir.path() / "channel.yaml", text);
    auto refused = read_update_channel(dir.path());
    ASSERT_FALSE(refused) << text;
    EXPECT_NE(refused.error().to_string().find(message), std::string::npos) << refused.error().to_string();
  }

  // Writing an empty optional removes the file, so the home is again as it was before any
  // subscription and reads as none.
  ASSERT_TRUE(write_update_channel(dir.path(), std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "channel.yaml"));
}

// `channel.json` that is missing, does not parse or gives a key twice reads
// as the empty state; a state is written whole, compact, in its order.
TEST(UpdateChannel, TheStateReadsWholeOrEmpty) {
  testing::TempDir dir;
  const std::string empty = R"({"refused":{},"staged":null,"looked_at":0,"error":null})";
  EXPECT_EQ(channel_state_text(read_channel_state(dir.path())), empty);
  // In turn: text cut short, a list in place of an object, a key given twice, a refusal without
  // its `at`, and a number where `staged` wants text. One bad field empties the whole state, so
  // `looked_at` is not kept from a file that is otherwise wrong.
  for (std::string_view bad : {"{", "[]", R"({"looked_at":1,"looked_at":2})", R"({"refused":{"1.0":{"why":"x"}}})",
                               R"({"staged":3})"}) {
    put(dir.path() / "channel.json", std::string(bad));
    // The text of the whole state is compared, so any single field left over from a half-finished
    // read would show.
    EXPECT_EQ(channel_state_text(read_channel_state(dir.path())), empty) << bad;
  }
  ChannelState state;
  // The written text has 0.4.10 before 0.4.9. That is their order as text, where `1` sorts before
  // `9`, not their order as versions. The quotes in the second reason check that it is escaped on
  // the way out and restored on the way in.
  state.refused["0.4.10"] = ChannelRefusal{"unsigned", 5};
  state.refused["0.4.9"] = ChannelRefusal{"bad \"sig\"", 4};
  state.staged = "0.4.8";
  state.looked_at = 9;
  ASSERT_TRUE(write_channel_state(dir.path(), state));
  EXPECT_EQ(slurp(dir.path() / "channel.json"),
            R"({"refused":{"0.4.10":{"why":"unsigned","at":5},"0.4.9":{"why":"bad \"sig\"","at":4}},"staged":"0.4.8",)"
            R"("looked_at":9,"error":null})");
  EXPECT_EQ(read_channel_state(dir.path()), state);
  // A key that is merely absent takes its default and the rest is kept, unlike a key of the wrong
  // shape, which empties the state.
  put(dir.path() / "channel.json", R"({"looked_at":3})");
  EXPECT_EQ(read_channel_state(dir.path()).looked_at, 3u);
}

TEST(UpdateChannel, NotesWaitsAndPokes) {
  // The first `landed_at` line wins, so 1700000000 is taken and the later 5 ignored. A carriage
  // return, spaces around the line and a plus sign are allowed. Text after the digits voids the
  // number, and so does a value over the 64-bit limit of about 1.8e19, such as the twenty nines.
  const std::pair<std::string, std::optional<uint64_t>> notes[] = {
      {"fixes\nlanded_at: 1700000000\r\nlanded_at: 5", 1700000000},
      {"  landed_at: +42  ", 42},
      {"landed_at: 4x", std::nullopt},
      {"landed_at: 99999999999999999999", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& [text, want] : notes) EXPECT_EQ(landed_at_from_notes(text), want) << text;
  // The wait is 30 seconds doubled for each failure: 30 * 2^7 = 3840 after seven. The eighth would
  // give 7680 but stays at 3840, the ceiling.
  const uint64_t waits[] = {30, 60, 120, 240, 480, 960, 1920, 3840, 3840};
  for (uint32_t f = 0; f < 9; ++f) EXPECT_EQ(channel_wait_secs(f), waits[f]) << f;
  // A poke that came before the wait ends it at once.
  poke_channel();
  const auto t0 = std::chrono::steady_clock::now();
  // The bound is loose on purpose: ten minutes forgives a slow machine, while a lost poke would
  // sit out the full hour and fail.
  wait_channel_poke(std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(10));
}

// A release source held in memory: it lists what a test put into `releases`, serves asset bytes by
// id and records what was asked of it, so a test can tell which downloads a look made.
class ScriptedSource final : public ReleaseSource {
 public:
  std::vector<SourceRelease> releases;
  // An asset that a release lists but that has no entry here fails to download, which is how a
  // test plays a broken fetch.
  std::map<uint64_t, std::string> bytes;  // by asset id
  // Filled before the bytes are looked up, so failed fetches count too. Empty means the look
  // decided from the listing alone.
  std::vector<uint64_t> fetched;
  std::string why_seen;  // what the looking thread said it did
  Result<std::vector<SourceRelease>> list_releases() override {
    // The listing is called from inside the look, so this is where a test can observe what the
    // thread says of itself meanwhile.
    why_seen = seam::current_why().activity;
    return releases;
  }
  Result<std::string> fetch_asset(const SourceRelease&, const forge::ReleaseAsset& asset) override {
    fetched.push_back(asset.id);
    auto it = bytes.find(asset.id);
    if (it == bytes.end()) return fail("no asset {}", asset.id);
    return it->second;
  }
};

// Gives each test a fresh home, a signing key made for it and a source with no releases. Tests
// fill the source with `add` and run one look at a time with `look`.
class ChannelLook : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call returns the public key and leaves the signing seed in the file `signer`, from where
    // it is read below with the whitespace around it cut off.
    auto key = release_keygen(dir.path() / "signer");
    ASSERT_TRUE(key) << key.error().to_string();
    pub = *key;
    seed = std::string(base::trim_unicode_space(slurp(dir.path() / "signer")));
    home = dir.path() / "home";
    std::filesystem::create_directories(home);
    // The subscription is only held in memory and handed to each look. A test whose code reads it
    // from the home must write it there itself.
    channel = *channel_for_repo("acme", "acme/halvorix", std::nullopt);
  }
  // A release tagged `tag` whose binary reports `version`.
  void add(std::string tag, std::string version, bool with_signature, std::string notes = {}, bool draft = false) {
    const std::string artifact = fmt::format("halvorix-{}", build_target_triple());
    SourceRelease r;
    r.tag = std::move(tag);
    r.commit = "c0ffee";
    r.notes = std::move(notes);
    r.draft = draft;
    const uint64_t id = next++;
    r.assets.push_back({artifact, id});
    // A shell script stands for the binary: run, it prints the name and the version, which may
    // differ from the one in the tag.
    std::string binary = "#!/bin/sh\necho halvorix " + version + "\n";
    if (with_signature) {
      const uint64_t sig = next++;
      r.assets.push_back({artifact + ".sig", sig});
      // The signature covers the binary's exact bytes, so it must be made before the binary is
      // moved into the source below.
      source.bytes[sig] = *sign_with_key(seed, binary) + "\n";
    }
    source.bytes[id] = std::move(binary);
    source.releases.push_back(std::move(r));
  }
  // Every look trusts the fixture's one key and takes 1.0.0 as the running version. The clock is
  // passed in, so ages and stored times are exact.
  Result<LookOutcome> look(uint64_t now = 1'000'000) {
    return look_for_update(home, {pub}, channel, source, "1.0.0", now);
  }

  testing::TempDir dir;
  std::filesystem::path home;
  std::string pub, seed;
  Channel channel;
  ScriptedSource source;
  uint64_t next = 1;
};

// Each look deals with one release. Only 9.9.8 and 9.9.9 are newer than 1.0.0, not drafts and
// tagged with a version. The first look takes 9.9.9 and refuses it, the second falls back to
// 9.9.8, and the third finds nothing left.
TEST_F(ChannelLook, TheNewestSignedReleaseIsStagedAndAnUnsignedOneRefusedForGood) {
  add("v0.9.0", "0.9.0", true);           // not newer
  // Both leading letters are dropped from the tag, so the version is 9.9.8. The notes carry the
  // landing time that the staged record must show.
  add("vv9.9.8", "9.9.8", true, "landed_at: 777\n");
  add("v9.9.9", "9.9.9", false);          // the newest, unsigned
  add("v10.0.0", "10.0.0", true, {}, true);  // a draft
  add("nightly", "9.9.9", true);          // no version

  auto first = look();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->kind, Kind::refused);
  EXPECT_EQ(first->version, "9.9.9");
  EXPECT_EQ(first->why, fmt::format("unsigned: the release has no halvorix-{}.sig", build_target_triple()));
  // That the signature is missing already shows in the release's list of assets, so nothing is
  // downloaded.
  EXPECT_TRUE(source.fetched.empty());
  ChannelState state = read_channel_state(home);
  // Checked with `contains` first, as `[]` on a missing key would insert an empty refusal and hide
  // its absence.
  ASSERT_TRUE(state.refused.contains("9.9.9"));
  EXPECT_EQ(state.refused["9.9.9"].at, 1'000'000u);
  EXPECT_EQ(state.looked_at, 1'000'000u);
  // The thread says "release" while it looks, and what it said before after.
  EXPECT_EQ(source.why_seen, "release");
  EXPECT_NE(seam::current_why().activity, "release");

  auto second = look(1'000'030);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->kind, Kind::staged);
  EXPECT_EQ(second->version, "9.9.8");
  EXPECT_TRUE(std::filesystem::exists(home / "updates" / "9.9.8" / "halvorix"));
  // The record beside the binary holds the commit and the notes unchanged, with the landing time
  // from the notes as a number.
  const json landed = json::parse(slurp(home / "updates" / "9.9.8" / "landed.json"));
  EXPECT_EQ(landed, json({{"commit", "c0ffee"}, {"landed_at", 777}, {"notes", "landed_at: 777\n"}}));
  state = read_channel_state(home);
  EXPECT_EQ(state.staged, std::optional<std::string>("9.9.8"));
  EXPECT_FALSE(state.error);

  // Nothing further: 9.9.8 is staged, 9.9.9 refused.
  auto third = look(1'000'060);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->kind, Kind::up_to_date);

  // The refusal raises its alarm for a week; it still blocks the version after.
  auto alarms = channel_alarms(home, 1'000'100);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].name, "release.refused");
  EXPECT_EQ(alarms[0].subject, "9.9.9");
  // The refusal was made at 1,000,000, so it is exactly 604,800 seconds old here. The limit itself
  // is already outside the week.
  EXPECT_TRUE(channel_alarms(home, 1'000'000 + 604'800).empty());
}

// A refusal alarms for less than a week; one dated after now counts as new.
TEST(UpdateCandidate, NewerPinnedOfferedForThisPlatformAndNotYetSeen) {
  testing::TempDir home{"candidate"};
  const auto updates = home.path() / "updates";
  std::filesystem::create_directories(updates);
  // Given by position: the running version 1.2, no pin, the artifact's name, the versions refused
  // before and the updates folder.
  UpdateWatch watch{{1, 2}, std::nullopt, "halvorix-x86_64", {"1.2.9"}, updates};
  const auto offer = [](std::string v, std::vector<uint64_t> n) {
    return ReleaseCandidate{std::move(v), std::move(n), {{"halvorix-x86_64", 1}, {"halvorix-x86_64.sig", 2}}};
  };
  EXPECT_TRUE(release_is_candidate(watch, offer("1.2.1", {1, 2, 1})));   // the longer list is greater
  EXPECT_FALSE(release_is_candidate(watch, offer("1.2", {1, 2})));       // equal
  EXPECT_FALSE(release_is_candidate(watch, offer("1.1.9", {1, 1, 9})));  // lower
  EXPECT_FALSE(release_is_candidate(watch, offer("1.2.9", {1, 2, 9})));  // refused before
  // Another platform's artifact does not count, and neither does a name that differs only in its
  // capital letter: asset names are compared exactly.
  EXPECT_FALSE(release_is_candidate(watch, ReleaseCandidate{"1.3", {1, 3}, {{"halvorix-aarch64", 1}, {"Halvorix-x86_64", 2}}}));
  UpdateWatch nine = watch;
  nine.running = {1, 9};
  EXPECT_TRUE(release_is_candidate(nine, offer("1.10", {1, 10})));  // numbers, not text
  // Fetched, offered for approval or rejected already: never offered again.
  for (const std::string name : {"1.3.0", "available-1.3.1", "rejected-1.3.2"})
    std::filesystem::create_directories(updates / name);
  for (const auto& [v, n] : std::vector<std::pair<std::string, std::vector<uint64_t>>>{
           {"1.3.0", {1, 3, 0}}, {"1.3.1", {1, 3, 1}}, {"1.3.2", {1, 3, 2}}})
    EXPECT_FALSE(release_is_candidate(watch, offer(v, n))) << v;
  // A control for the loop above: folders of other versions do not hold back 1.3.3.
  EXPECT_TRUE(release_is_candidate(watch, offer("1.3.3", {1, 3, 3})));
  // With a pin only that version can be a candidate, and only when newer.
  watch.pin = "1.4.0";
  EXPECT_FALSE(release_is_candidate(watch, offer("1.5.0", {1, 5, 0})));
  EXPECT_TRUE(release_is_candidate(watch, offer("1.4.0", {1, 4, 0})));
  // The pinned 1.4.0 is now below the running 1.5, so a pin cannot take a daemon back to an older
  // version.
  watch.running = {1, 5};
  EXPECT_FALSE(release_is_candidate(watch, offer("1.4.0", {1, 4, 0})));
}

TEST(UpdateCandidate, TheNewestCandidateOfTheListingIsChosen) {
  testing::TempDir home{"newest"};
  const auto updates = home.path() / "updates";
  std::filesystem::create_directories(updates);
  // These releases carry an artifact but no signature, and are still chosen. Choosing does not ask
  // for a signature; the look does so afterwards and refuses the release.
  const auto release = [](std::string tag, bool with_asset = true, bool draft = false) {
    SourceRelease r;
    r.tag = std::move(tag);
    if (with_asset) r.assets.push_back({"halvorix-x86_64", 1});
    r.draft = draft;
    return r;
  };
  // By entry: 0 is the running version itself, 1 and 2 are newer, 3 is a draft and 4 has no
  // version in its tag.
  const std::vector<SourceRelease> listing = {release("v1.4.2"), release("v1.4.10"), release("v1.5.0"),
                                              release("v9.0.0", true, true), release("latest")};
  UpdateWatch watch{{1, 4, 2}, std::nullopt, "halvorix-x86_64", {}, updates};
  // Version and place in the listing go into one string, so a right version taken from the wrong
  // entry fails too.
  const auto chosen = [&](const std::vector<SourceRelease>& l) {
    auto c = newest_release_candidate(l, watch);
    return c ? c->version + "@" + std::to_string(c->entry) : std::string("none");
  };
  EXPECT_EQ(chosen(listing), "1.5.0@2");
  std::filesystem::create_directories(updates / "rejected-1.5.0");
  // With 1.5.0 rejected the choice falls to the next best. 1.4.10 beats the running 1.4.2 because
  // 10 is compared with 2 as a number.
  EXPECT_EQ(chosen(listing), "1.4.10@1");
  std::filesystem::create_directories(updates / "available-1.4.10");
  EXPECT_EQ(chosen(listing), "none");
  // The folder itself goes too, so the checks below also hold that a missing updates folder rules
  // nothing out.
  std::filesystem::remove_all(updates);
  watch.pin = "1.4.10";
  EXPECT_EQ(chosen(listing), "1.4.10@1");
  // The pinned release has no artifact for this platform. The answer is none, not the 1.5.0 that
  // would do without a pin.
  EXPECT_EQ(chosen({release("v1.4.10", false), release("v1.5.0")}), "none");
  // Among equal versions the later entry.
  watch.pin.reset();
  // Both tags read as 1.5.0, so only the entry number tells them apart.
  EXPECT_EQ(chosen({release("v1.5.0"), release("vv1.5.0")}), "1.5.0@1");
}

TEST(ChannelAlarms, ARefusalAlarmsForUnderAWeek) {
  const uint64_t now = 2'000'000;
  // The ages are 604,799 and 604,800 seconds, one on each side of the limit. The third is dated 50
  // seconds ahead: the clock is unsigned, so a plain `now - at` would wrap to a huge age and drop
  // an alarm that must be raised.
  const std::map<std::string, ChannelRefusal> refused{{"1.0.0", {"unsigned", now - 604'799}},
                                                      {"1.0.1", {"unsigned", now - 604'800}},
                                                      {"1.0.2", {"bad digest", now + 50}}};
  EXPECT_EQ(refused_release_alarms(refused, now),
            (std::vector<Alarm>{{"release.refused", "1.0.0", "not staged, and never offered again: unsigned"},
                                {"release.refused", "1.0.2", "not staged, and never offered again: bad digest"}}));
}

TEST_F(ChannelLook, ABadSignatureIsRefusedAndAFailedLookIsAnAlarm) {
  add("v9.9.7", "9.9.7", true);
  // Id 2 is the signature of the release just added, whose artifact took id 1. It has to be
  // replaced after `add`, which stores the good one.
  source.bytes[2] = std::string(128, 'a');  // a signature of another key
  auto got = look();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->kind, Kind::refused);
  EXPECT_NE(got->why.find("the signature does not verify"), std::string::npos) << got->why;
  EXPECT_FALSE(std::filesystem::exists(home / "updates" / "9.9.7"));

  add("v9.9.8", "9.9.8", true);
  // Id 3 is the second release's artifact. Its signature, id 4, stays, so the look fails on the
  // download and does not refuse the release as unsigned.
  source.bytes.erase(3);  // its artifact cannot be fetched
  // channel_alarms is given only the home, so the subscription must be on file for the alarm to
  // name its repo.
  ASSERT_TRUE(write_update_channel(home, channel));
  auto failed = look();
  ASSERT_FALSE(failed);
  // The failure is returned to the caller and also kept in the state, from where the alarm takes
  // its text.
  const ChannelState state = read_channel_state(home);
  ASSERT_TRUE(state.error);
  const auto alarms = channel_alarms(home, 1'000'000);
  // The refusal of 9.9.7 from the first look still stands, so the failed look is the second alarm:
  // a failure does not wipe out earlier refusals.
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[1].name, "channel.error");
  EXPECT_EQ(alarms[1].subject, "acme/halvorix");
  EXPECT_EQ(alarms[1].detail, *state.error);
}

TEST_F(ChannelLook, UpdateModesHoldOrSkipAndAPinTakesItsVersionAlone) {
  add("v9.9.8", "9.9.8", true);
  add("v9.9.9", "9.9.9", true);
  ASSERT_TRUE(set_update_mode(home, {pub}, "1.0.0", UpdateModeWord::off, "test"));
  auto off = look();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->kind, Kind::off);
  // In mode off a look leaves no trace, not even the time it was made, so the state file is never
  // created.
  EXPECT_FALSE(std::filesystem::exists(home / "channel.json"));

  ASSERT_TRUE(set_update_mode(home, {pub}, "1.0.0", UpdateModeWord::notify, "test"));
  // The pin picks 9.9.8 although 9.9.9 is newer and signed as well.
  channel.pin = "9.9.8";
  auto held = look();
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ(held->kind, Kind::held);
  EXPECT_EQ(held->version, "9.9.8");
  // A held build is put under `available-` and its version, and the plain version folder is left
  // for builds that are staged. The prefix also keeps later looks from offering it again.
  EXPECT_TRUE(std::filesystem::exists(home / "updates" / "available-9.9.8" / "halvorix"));
  EXPECT_FALSE(std::filesystem::exists(home / "updates" / "9.9.9"));
  // Held for the operator: the alarm says so, with no release date when
  // the release carried no landing time.
  const auto alarms = update_alarms(home, {pub}, "1.0.0");
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].name, "update.available");
  EXPECT_EQ(alarms[0].subject, "9.9.8");
  EXPECT_TRUE(alarms[0].detail.starts_with("Update available: v1.0.0 → v9.9.8. Changes: ")) << alarms[0].detail;
  // A pin at or below the running version never stages anything.
  channel.pin = "1.0.0";
  auto pinned = look();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->kind, Kind::up_to_date);
}


TEST_F(ChannelLook, APanicInACycleIsSaidWithItsPlaceAndTheNextLookIsInAMinute) {
  // The cycle gets the home and no channel, so the one it hands to `open` has to come from this
  // file.
  ASSERT_TRUE(write_update_channel(home, channel));
  // The expected message names the line of the `panic` call, which must stay exactly two lines
  // below this one. A line added in between, even a comment, makes the test fail.
  const int line = __LINE__ + 2;
  const std::pair<OpenChannelForge, std::string> cases[] = {
      {[](const Channel&) -> Result<std::unique_ptr<ReleaseSource>> { panic("the forge handle went away"); },
       fmt::format("channel: panicked at {}:{}: the forge handle went away\n", __FILE__, line)},
      {[](const Channel&) -> Result<std::unique_ptr<ReleaseSource>> { throw 7; },
       "channel: panicked at the channel's cycle: (no message)\n"},
  };
  // The second case throws a plain int, which carries neither a message nor a place, so the text
  // falls back to naming the cycle and saying there was no message.
  for (const auto& [open, said] : cases) {
    // Two failures would mean a wait of 120 seconds by channel_wait_secs. The 60 returned and the
    // count left at 2 show that a panic goes around the doubling.
    uint32_t failures = 2;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(channel_cycle(home, {pub}, open, "1.0.0", failures), 60u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), said);
    EXPECT_EQ(failures, 2u);
  }
}

}  // namespace halvorix::daemon::update_channel_test
