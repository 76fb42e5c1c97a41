// The fleet facts file: its pretty JSON, the reader's rules, and the table
// that starts from it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "exec/adapters/ec2_facts_file.hpp"
#include "exec/adapters/ec2_machines.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::ec2_facts_file_test {
namespace {

// Every member is written even when it is empty, yet none is needed for reading: a bare object
// gives the same empty facts. The text is compared exactly, so the order of members, the two-space
// indent, the 0.0 and the missing final newline are all part of the format.
TEST(Ec2FactsFile, EmptyFactsAreWrittenWholeAndRead) {
  EXPECT_EQ(write_fleet_facts({}),
            "{\n  \"pools\": {},\n  \"on_demand\": {},\n  \"reuse_secs\": 0.0,\n  \"rtt\": {},\n  \"deliver_secs\": {},\n"
            "  \"quotas\": {},\n  \"quota_errors\": {},\n  \"limits\": {},\n  \"vcpus\": {},\n  \"memory\": {},\n"
            "  \"families\": {},\n  \"booked\": {},\n  \"storage\": {},\n  \"address\": {},\n  \"overhead\": []\n}");
  EXPECT_EQ(read_fleet_facts("{}").value(), FleetFacts{});
}

TEST(Ec2FactsFile, EveryMemberRoundTrips) {
  FleetFacts f;
  f.pools["c7g.large@eu-west-1a"] = {3, 41.5, 7200, 1, 0.0301, 1798761600, true};
  f.pools["m7g.large@eu-west-1b"] = {};
  f.on_demand["c7g.large@eu-west-1"] = {0.0725, 1798761601};
  f.reuse_secs = 2.25;
  f.rtt["eu-west-1"] = {0.031, 5};
  f.deliver_secs["eu-west-1"] = 12.5;
  f.quotas["eu-west-1|L-1216C47A"] = {64, 6};
  // The quotes, the newline and the control byte must be escaped in the file and come back
  // unchanged.
  f.quota_errors["eu-west-1|L-34B43A08"] = {"AccessDeniedException: \"no\"\n\x01", 7};
  f.limits["eu-west-1|none"] = {4, "VcpuLimitExceeded", 8};
  f.vcpus["c7g.large"] = {2, 9};
  // Memory is held in bytes but written in units of 1048576, so this value is stored as 4096 and
  // multiplied back on reading. The product is 2 to the power 32, too large for a 32-bit integer,
  // hence the ull.
  f.memory["c7g.large"] = {4096ull * 1048576, 10};
  f.families["c7g"] = {{"c7g.large", "c7g.xlarge"}, 11};
  f.booked["i-1"] = {100, 200, 300};
  f.storage["eu-west-1"] = {0.088, 12};
  f.address["eu-west-1"] = {0.005, 13};
  // One charge without a tenant and one with, because the writer leaves the tenant member out when
  // there is none.
  f.overhead.push_back({std::nullopt, OverheadCharge::storage, 1, 2, 3, "disk"});
  f.overhead.push_back({"acme", OverheadCharge::transfer, 4, 5, 6, "copy"});
  const std::string text = write_fleet_facts(f);
  auto back = read_fleet_facts(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, f);
  EXPECT_NE(text.find("\"memory\": {\n    \"c7g.large\": [\n      4096,\n      10\n    ]\n  }"), std::string::npos) << text;
  EXPECT_NE(text.find("\\\"no\\\"\\n\\u0001"), std::string::npos);
  EXPECT_NE(text.find("{\n      \"charge\": \"storage\""), std::string::npos);  // no tenant member
  EXPECT_NE(text.find("{\n      \"tenant\": \"acme\",\n      \"charge\": \"transfer\""), std::string::npos);

  FleetFacts odd;
  // JSON has no form for NaN or infinity, so both are written as null. Only the text is checked
  // here, since a NaN does not even equal itself.
  odd.pools["p"].launch_secs = std::nan("");
  odd.reuse_secs = INFINITY;
  const std::string nulls = write_fleet_facts(odd);
  EXPECT_NE(nulls.find("\"launch_secs\": null"), std::string::npos) << nulls;
  EXPECT_NE(nulls.find("\"reuse_secs\": null"), std::string::npos);
}

TEST(Ec2FactsFile, TheReadersRules) {
  auto read = [](const char* text) { return read_fleet_facts(text); };
  // Unknown members are skipped, missing ones empty, integers taken as floats.
  auto some = read(R"({"status": {"a": [1, 2]}, "reuse_secs": 5, "pools": {"p": {}}, "booked": {"i": [1]}})");
  ASSERT_TRUE(some) << some.error().to_string();
  EXPECT_EQ(some->reuse_secs, 5.0);
  EXPECT_EQ(some->pools.at("p"), Ec2Pool{});
  // A booked record given as a short array is filled up with zeros, so [1] reads as 1, 0, 0.
  // Overhead records and pairs are stricter, as the bad cases below show.
  EXPECT_EQ(some->booked.at("i"), (Ec2Booked{1, 0, 0}));
  // A record given as an array of its fields.
  EXPECT_EQ(read(R"({"pools": {"p": [2, 1.5]}})")->pools.at("p").launches, 2u);
  // Three accepted shapes of a charge: an object without a tenant, an array of all six fields
  // where null means no tenant, and an object with an unknown member that is skipped.
  auto over = read(R"({"overhead": [{"charge": "idle", "from": 1, "to": 2, "cost": 3, "what": "w"},
                                    [null, "address", 1, 2, 3, "x"], {"tenant": "t", "charge": "idle", "from": 1,
                                    "to": 2, "cost": 3, "what": "w", "extra": []}]})");
  ASSERT_TRUE(over) << over.error().to_string();
  EXPECT_EQ(over->overhead.size(), 3u);
  EXPECT_EQ(over->overhead[0].tenant, std::nullopt);
  EXPECT_EQ(over->overhead[1].charge, OverheadCharge::address);
  EXPECT_EQ(over->overhead[2].tenant, "t");

  struct Bad {
    const char* text;
    const char* error;  // the start of the message
  };
  // Each text breaks one rule: repeated or missing fields, an unknown charge, a wrong array
  // length, a negative count or a wrong type. Duplicates are refused both at the top and inside a
  // record.
  for (const Bad& b : std::vector<Bad>{
           {R"({"pools": {}, "pools": {}})", "duplicate field `pools`"},
           {R"({"pools": {"p": {"launches": 1, "launches": 2}}})", "duplicate field `launches`"},
           {R"({"overhead": [{"charge": "idle", "from": 1, "to": 2, "what": "w"}]})", "missing field `cost`"},
           {R"({"overhead": [{"from": 1}]})", "missing field `charge`"},
           {R"({"overhead": [{"charge": "Idle", "from": 1, "to": 2, "cost": 3, "what": "w"}]})",
            "unknown variant `Idle`, expected one of `idle`, `storage`, `address`, `transfer`"},
           {R"({"overhead": [[null, "idle", 1]]})", "invalid length 3, expected struct Overhead with 6 elements"},
           {R"({"on_demand": {"k": [0.5]}})", "invalid length 1, expected a tuple of size 2"},
           {R"({"vcpus": {"k": [-1, 0]}})", "invalid value: integer `-1`, expected u32"},
           {R"({"pools": {"p": "x"}})", "invalid type: string \"x\", expected struct Pool"},
           {R"({"booked": {"i": 3}})", "invalid type: integer `3`, expected struct Booked"},
           {R"("facts")", "invalid type: string \"facts\", expected struct Facts"},
           {R"({"pools": []})", "invalid type: sequence, expected a map"},
       }) {
    auto r = read(b.text);
    ASSERT_FALSE(r) << b.text;
    // Only the start is compared, so the message may go on after it, for instance with a position.
    EXPECT_TRUE(r.error().to_string().starts_with(b.error)) << r.error().to_string();
  }
  // Anything after the first object is refused, and so is an object that is never closed.
  EXPECT_FALSE(read("{} {}"));
  EXPECT_FALSE(read("{"));
}

TEST(Ec2FactsFile, ATableStartsFromItsFileAndSavesToIt) {
  halvorix::testing::TempDir dir{"halvorix-ec2-facts"};
  config::Backend b;
  b.provider = config::Settings{};
  b.provider->tag = "install-one";
  // A first table writes; the file is the table key's.
  auto t = machine_table("facts-a", b, dir.path());
  EXPECT_EQ(t->facts_file.parent_path(), dir.path());
  EXPECT_TRUE(t->facts_file.filename().string().starts_with("ec2-"));
  {
    // The facts belong to the shared table, so the change and the save happen under one hold of
    // its mutex and no other change can slip in between them.
    std::lock_guard g(t->mu);
    t->facts.reuse_secs = 3.5;
    t->facts.pools["c7g.large@eu-west-1a"].launches = 2;
    save_fleet_facts(*t);
  }
  EXPECT_EQ(load_fleet_facts(t->facts_file).reuse_secs, 3.5);
  // Another install has its own file; a file that does not read starts empty.
  b.provider->tag = "install-two";
  // The backend name and directory are the same as before. Only the install tag differs, and it is
  // part of the table key that names the file.
  auto other = machine_table("facts-a", b, dir.path());
  EXPECT_NE(other->facts_file, t->facts_file);
  b.provider->tag = "install-three";
  // The path is worked out from the key so that the file can be there before the table is first
  // asked for. A fresh tag for each case keeps the earlier tables' facts out of it.
  const std::filesystem::path third = facts_file_path(dir.path(), machine_table_key("facts-a", *b.provider, "install-three"));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the table reads it. The repeated pools member spoils the whole file, so the 9 is
  // dropped too and the table starts empty.
  std::ofstream(third) << R"({"pools": {}, "pools": {}, "reuse_secs": 9})";
  EXPECT_EQ(machine_table("facts-a", b, dir.path())->facts, FleetFacts{});
  b.provider->tag = "install-four";
  const std::filesystem::path fourth = facts_file_path(dir.path(), machine_table_key("facts-a", *b.provider, "install-four"));
  // An unknown member alone does not spoil a file, so the 9 is kept here.
  std::ofstream(fourth) << R"({"reuse_secs": 9, "newer": true})";
  EXPECT_EQ(machine_table("facts-a", b, dir.path())->facts.reuse_secs, 9.0);
}

}  // namespace
}  // namespace halvorix::exec::ec2_facts_file_test
