/*
 * Checks a handful of unrelated daemon helpers by calling them directly with fixed inputs, with no
 * daemon running. Time is passed in as a set clock or as plain numbers, so the expected texts and
 * counts do not depend on when the tests run. The tests share no state and can run in any order.
 * One of them touches the disk, in a temporary directory named after the process id so that
 * parallel runs do not collide.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/costs/side_services.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "testing/set_clock.hpp"

namespace halvorix::daemon::side_services_test {
namespace {

TEST(BackendDownNote, SaysWhenABrokenBackendIsTriedNext) {
  const uint32_t me = static_cast<uint32_t>(::getpid());
  Breaker down;
  down.since = 1700000000;  // 22:13 UTC
  down.next_try = 1700000000 + 600;
  struct Case {
    const char* name;
    uint64_t since, trial;
    uint32_t trial_pid;
    uint64_t now;
    std::optional<std::string> note;
  };
  // The try counts as due at the very second of next_try: at 1700000600 the note is already gone.
  // A since of 0 means the backend is up, whatever the trial fields hold. A trial under another
  // pid (me + 1) changes nothing in the note.
  const Case cases[] = {
      {"up, even with a trial set", 0, 5, me, 1700000100, std::nullopt},
      {"down, the try ahead", down.since, 0, 0, 1700000100, "x down since 22:13Z, next try 22:23Z"},
      {"down, the try due", down.since, 0, 0, 1700000600, std::nullopt},
      {"this daemon runs the try", down.since, 1700000600, me, 1700000700, "x down since 22:13Z, trying one job on it now"},
      {"another daemon runs it", down.since, 1700000600, me + 1, 1700000100, "x down since 22:13Z, next try 22:23Z"},
      {"another daemon runs it, the try due", down.since, 1700000600, me + 1, 1700000700, std::nullopt},
  };
  for (const Case& c : cases) {
    Breaker b = down;
    b.since = c.since;
    b.trial = c.trial;
    b.trial_pid = c.trial_pid;
    EXPECT_EQ(backend_down_note(b, "x", testing::SetClock(c.now)), c.note) << c.name;
  }
}

TEST(FlakeCounts, OnlySightingsAfterTheLastLiftCount) {
  FlakeEntry e;
  e.seen = {FlakeSeen{10, "r", "h", true}, FlakeSeen{20, "r", "h", true}, FlakeSeen{30, "r", "h", false},
            FlakeSeen{40, "r", "h", true}};
  // Three of the four sightings have their flag set; the one at 30 does not count.
  EXPECT_EQ(flakes_since_lift(e), 3u);
  EXPECT_TRUE(flaky_again(e));
  e.lifted_at = 20;  // after the second flaked sighting
  // The lift at 20 also covers the sighting made at 20, and 30 is not a flake, so 40 alone is
  // left.
  EXPECT_EQ(flakes_since_lift(e), 1u);
  EXPECT_FALSE(flaky_again(e));
}

TEST(ChannelTenant, OnlyAChannelOfARepoNamesATenant) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / fmt::format("hvx-channel-tenant-{}", ::getpid());
  fs::create_directories(home);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read.
  auto write = [&](const std::string& text) { std::ofstream(home / "channel.yaml") << text; };
  EXPECT_EQ(channel_tenant(home), std::nullopt);  // no file
  write("tenant: acme\nrepo: acme/halvorix\n");
  EXPECT_EQ(channel_tenant(home), "acme");
  write("url: \"https://get.example.com/halvorix\"\n");
  EXPECT_EQ(channel_tenant(home), std::nullopt);
  write("tenant: [unclosed\n");
  EXPECT_EQ(channel_tenant(home), std::nullopt);
  std::error_code ec;
  fs::remove_all(home, ec);
}

TEST(HubDaemonPage, SaysToOpenThePageOnTheDaemon) {
  const HttpResponse page = hub_daemon_page();
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // The exact size pins the whole page: a change to its wording has to change this number too.
  EXPECT_EQ(page.body.size(), 253u);
  EXPECT_TRUE(page.body.starts_with("<!doctype html><meta charset=utf-8><title>Open it on the daemon</title>"));
}

TEST(HostSignature, IsTheEd25519SignatureInPaddedBase64) {
  // RFC 8032, section 7.1, test 1: the empty message.
  auto unhex = [](std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
  };
  const exec::Ed25519Key key{unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
                             unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")};
  auto sig = host_signature(key, "");
  ASSERT_TRUE(sig) << sig.error().to_string();
  EXPECT_EQ(*sig, "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==");
}

}  // namespace
}  // namespace halvorix::daemon::side_services_test
