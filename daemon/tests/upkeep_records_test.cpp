// The daemon's upkeep records read from their JSON documents: the
// reachability and canary self-checks, the backup target and the backup
// state.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "daemon/backup/backup.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/supervise/canary.hpp"
#include "daemon/web/reach_check.hpp"

namespace halvorix::daemon {
namespace {

// A document read by mistake becomes the word `read`, so a check for an expected error fails with
// a clear text and never asks a successful result for its error.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("read") : r.error().to_string();
}

// The members without the braces around them, so a case can put more in front or cut some off.
// These are the twelve required fields; the optional `stage` makes the thirteen that one of the
// errors below names.
const std::string kReach =
    R"("url":"https://ci.example","addr":"10.0.0.1:443","ok":false,"why":"refused","at":1700000000,"secs":0.5,)"
    R"("deadline":10,"failing":2,"since":1699999000,"after":3,"stale_after":900,"samples":[0.25,0.5])";

TEST(ReachRecordJson, StageIsOptionalAndAWordEverythingElseRequired) {
  auto no_stage = reach_record_from_json("{" + kReach + "}");
  ASSERT_TRUE(no_stage) << no_stage.error().to_string();
  EXPECT_FALSE(no_stage->stage);
  EXPECT_EQ(no_stage->samples, (std::vector<double>{0.25, 0.5}));
  // An explicit null means the same as leaving the field out.
  auto null_stage = reach_record_from_json(R"({"stage":null,)" + kReach + "}");
  ASSERT_TRUE(null_stage);
  EXPECT_FALSE(null_stage->stage);
  EXPECT_EQ(null_stage->stale_after, 900u);
  // A stage may also be written as an object with the word as its one key and null as the value;
  // it is stored as the plain word.
  auto tls = reach_record_from_json(R"({"stage":{"tls":null},)" + kReach + "}");
  ASSERT_TRUE(tls) << tls.error().to_string();
  EXPECT_EQ(tls->stage, "tls");

  // The samples case cuts the text at the comma before that field. The `failing` case puts -1 in
  // front of the complete text, which gives the field again as 2: the expected error is about the
  // -1, so reading stops at the first bad value before the repeat is reached. The last case holds
  // that nothing may follow the closing brace.
  struct Case {
    std::string doc, error;
  } cases[] = {
      {R"({"stage":"dns",)" + kReach + "}", "unknown variant `dns`, expected one of `tcp`, `tls`, `http`"},
      {"{" + kReach.substr(0, kReach.find(R"(,"samples")")) + "}", "missing field `samples`"},
      {R"({"failing":-1,)" + kReach.substr(kReach.find(R"("url")")) + "}", "invalid value: integer `-1`, expected u32"},
      {R"(["u","a",true])", "invalid length 4, expected struct Record with 13 elements"},
      {"{" + kReach + "} x", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_TRUE(error_of(reach_record_from_json(c.doc)).starts_with(c.error)) << c.doc << ": " << error_of(reach_record_from_json(c.doc));
}

TEST(CanaryRecordJson, TenantsAreRequiredAndEachTenantWhole) {
  // The `tenants` key must be there but may be empty, and a missing `slow` reads as an empty map.
  auto empty = canary_record_from_json(R"({"tenants":{}})");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->tenants.empty() && empty->slow.empty());
  auto one = canary_record_from_json(
      R"({"tenants":{"t":{"at":1,"secs":0.5,"ok":true,"why":"","deadline":30,"samples":[0.5]}},"slow":{"t":2.5}})");
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->tenants.at("t").deadline, 30);
  EXPECT_EQ(one->slow.at("t"), 2.5);
  // A list is read by position: the one element is `tenants`, and `slow` is left at its default.
  EXPECT_TRUE(canary_record_from_json(R"([{}])"));
  EXPECT_TRUE(error_of(canary_record_from_json("{}")).starts_with("missing field `tenants`"));
  // One tenant without its samples fails the whole record, so the other tenants are not kept
  // without it.
  EXPECT_TRUE(error_of(canary_record_from_json(
                           R"({"tenants":{"t":{"at":1,"secs":0.5,"ok":true,"why":"","deadline":30}}})"))
                  .starts_with("missing field `samples`"));
}

TEST(BackupRecordsJson, TheConfigIsClosedAndTheStateKeepsWhatItMade) {
  // A row with `want` set must be read into exactly that config; one without it must fail with
  // `error`.
  struct Case {
    std::string doc;
    std::optional<BackupConfig> want;
    std::string error;
  } cases[] = {
      {R"({"url":"/srv/backups"})", BackupConfig{"/srv/backups", 3600}, ""},
      {R"({"url":"/srv/backups","every":0})", BackupConfig{"/srv/backups", 0}, ""},
      {R"(["/srv/backups"])", BackupConfig{"/srv/backups", 3600}, ""},
      {R"({"url":"/srv/backups","every":60,"keep":3})", std::nullopt, "unknown field `keep`, expected `url` or `every`"},
      {R"({"every":60})", std::nullopt, "missing field `url`"},
  };
  for (const auto& c : cases) {
    auto got = backup_config_from_json(c.doc);
    if (c.want) {
      ASSERT_TRUE(got) << c.doc << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.doc;
    } else {
      // Were the document accepted, error_of would give `read`, which matches none of the expected
      // errors.
      EXPECT_TRUE(error_of(got).starts_with(c.error)) << c.doc << ": " << error_of(got);
    }
  }

  // Only `at` and `ok` are required: a failed backup with no error text is still a valid record,
  // and a missing `made` is an empty list.
  auto failed = backup_state_from_json(R"({"at":1700000000,"ok":false})");
  ASSERT_TRUE(failed) << failed.error().to_string();
  EXPECT_FALSE(failed->error);
  EXPECT_TRUE(failed->made.empty());
  // The entries of `made` are kept as the JSON they are, whatever their kind, in their order. The
  // null is an entry too, hence three.
  auto made = backup_state_from_json(R"({"at":1700000000,"ok":true,"made":[{"b":1,"a":2},"x",null]})");
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_EQ(made->made.size(), 3u);
  // Objects are compared by key and value, so it does not matter that the document has `b` first.
  EXPECT_EQ(made->made[0], (nlohmann::json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(made->made[1], "x");
  EXPECT_TRUE(made->made[2].is_null());
  EXPECT_TRUE(backup_state_from_json(R"([1700000000,true])"));
  EXPECT_TRUE(error_of(backup_state_from_json(R"({"ok":true})")).starts_with("missing field `at`"));
}

}  // namespace
}  // namespace halvorix::daemon
