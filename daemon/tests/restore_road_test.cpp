// A backup of a running install, made by the daemon itself after one change
// landed and another turned red, put back on a fresh host with `halvorix
// restore`: the restored daemon starts, answers the same moves (the landed
// one among them), and its tokens and secrets work under the new master key,
// though a second backup was cut off by a kill -9.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "bound/child_process.hpp"
#include "core/clock.hpp"
#include "daemon/backup/backup.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tokens.hpp"
#include "store/backup_snapshots.hpp"
#include "store/secret_store.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::restore_road_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using RestoreRoad = check_jobs_road_test::CheckJobsRoadTest;

TEST_F(RestoreRoad, ARestoredHomeStartsAndAnswersTheSameMoves) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'test ! -f bad'}\n"}});
  const std::string base = bare->rev("main");
  const auto place = TokenPlace::of(ts());
  auto minted = mint_at_shell(place, "ann", TokenScopes{TokenScope::read}, 0, core::now_unix_secs());
  ASSERT_TRUE(minted);
  auto secrets = store::load_or_create_key_file(home() / "secrets", home() / "master.key");
  ASSERT_TRUE(secrets);
  ASSERT_TRUE((*secrets)->put_secret(*seam::parse_tenant_id("acme"), "DEPLOY_KEY", "the deploy key", store::Scope{}));

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const Home at_home{home(), store, nullptr, nullptr};
  // One change lands on main; another turns red and stays open.
  open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return bare->rev("main") != base; }, 120s)) << daemon->err();
  open_pull_with("acme/app", "bad", {{"bad", "x\n"}});
  const auto state_of = [](const json& moves, std::string_view branch) {
    for (const json& m : moves)
      if (m.value("from", "") == branch) return m.value("state", "");
    return std::string();
  };
  json before;
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto got = host_call(at_home, "acme", "moves", json::object());
    if (!got || !got->is_array()) return false;
    before = *got;
    return state_of(before, "one") == "landed" && state_of(before, "bad") == "red";
  }, 120s)) << before.dump() << daemon->err();
  const std::string target = (dir / "backups").string();
  auto set = host_call(at_home, std::nullopt, "backup_set", json{{"url", target}});
  ASSERT_TRUE(set) << set.error().to_string();
  auto made = host_call(at_home, std::nullopt, "backup_now", json::object());
  ASSERT_TRUE(made) << made.error().to_string();

  // A second backup, with many new files to carry, is cut off by a kill -9
  // once it has begun writing blobs: the destination still holds a whole
  // snapshot of every scope (the first, or the second where it finished).
  const fs::path acme_blobs = fs::path(target) / "t" / "acme" / "blobs";
  const auto blob_count = [&] {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(acme_blobs, ec), end; !ec && it != end; it.increment(ec)) n += 1;
    return n;
  };
  const size_t blobs_before = blob_count();
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(store->write(fmt::format("t/acme/bulk/{:04}", i), fmt::format("bulk file {}\n", i)));
  std::thread second([&] { (void)host_call(at_home, std::nullopt, "backup_now", json::object()); });
  EXPECT_TRUE(eventually(*daemon, [&] { return blob_count() > blobs_before; })) << daemon->err();
  daemon->kill_now();
  second.join();
  {
    auto opened = store::open_backup_target(*store::parse_backup_destination(target));
    ASSERT_TRUE(opened) << opened.error().to_string();
    const auto backup_key = read_backup_key(home() / "backup.key").value();
    auto scopes = store::list_backup_scopes(**opened);
    ASSERT_TRUE(scopes);
    EXPECT_EQ(*scopes, (std::vector<std::string>{"install", "t/acme"}));
    for (const auto& scope : *scopes) {
      auto whole = store::read_snapshot(**opened, backup_key, scope, std::nullopt);
      EXPECT_TRUE(whole) << scope << ": " << whole.error().to_string();
    }
  }

  // The fresh host: its own master key, made by the restore.
  const fs::path fresh = dir / "fresh";
  bound::Command restore(HALVORIX_BIN,
                         {"restore", "--from", target, "--key", (home() / "backup.key").string()});
  restore.env = {{"HALVORIX_HOME", fresh.string()}};
  auto ran = bound::run_bounded_no_input(restore, std::chrono::seconds(120));
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_TRUE(ran->exited() && ran->code() == 0) << ran->err;
  EXPECT_NE(ran->out.find("install: restored snapshot "), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("t/acme: restored snapshot "), std::string::npos) << ran->out;
  EXPECT_NE(base::read_file_if_exists(fresh / "master.key").value(),
            base::read_file_if_exists(home() / "master.key").value());

  auto restored = daemon_proc::start_trusting(fresh, ca);
  ASSERT_TRUE(restored->wait_for("serving 1 tenant(s)")) << restored->err();
  auto fresh_store = std::make_shared<store::DiskStore>(fresh / "store");
  const Home at_fresh{fresh, fresh_store, nullptr, nullptr};
  // The same moves, once the restored daemon's pass has listed the changes
  // (their titles); when a move entered its state, and its head's state on the
  // forge, are what this daemon saw.
  const auto kept = [](json moves) {
    for (json& m : moves)
      for (const char* own : {"since", "since_iso", "as_of", "head_state"}) m.erase(own);
    // In the order of their changes: a pass lists a repo's moves in the
    // order it came upon them, which a fresh daemon's first pass need not keep.
    std::sort(moves.begin(), moves.end(),
              [](const json& a, const json& b) { return a.value("ref", "") < b.value("ref", ""); });
    return moves;
  };
  json after;
  EXPECT_TRUE(eventually(*restored, [&] {
    auto got = host_call(at_fresh, "acme", "moves", json::object());
    if (!got || !got->is_array() || got->size() != before.size()) return false;
    for (const json& m : *got)
      if (!m.contains("title")) return false;
    after = *got;
    return true;
  })) << restored->err();
  EXPECT_EQ(kept(after), kept(before));
  EXPECT_EQ(state_of(after, "one"), "landed") << after.dump();
  const seam::TenantStore fresh_ts{*seam::parse_tenant_id("acme"), fresh_store};
  EXPECT_TRUE(authenticate_token(TokenPlace::of(fresh_ts), minted->token, core::now_unix_secs()));
  auto reopened = store::load_or_create_key_file(fresh / "secrets", fresh / "master.key");
  ASSERT_TRUE(reopened);
  auto secret = (*reopened)->get_secret(*seam::parse_tenant_id("acme"), "DEPLOY_KEY");
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ((*secret)->first, "the deploy key");
  EXPECT_TRUE(restored->running());
}

}  // namespace
}  // namespace halvorix::daemon::restore_road_test
