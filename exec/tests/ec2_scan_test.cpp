// Answer walks, output scanners, run names, redaction texts and the CPU grant writer.
#include <gtest/gtest.h>

#include "core/redact.hpp"
#include "exec/adapters/ec2_scan.hpp"

namespace halvorix::exec::ec2_scan_test {
namespace {

// Feeds small hand-written answers and command outputs to the parsers and compares the exact
// results, mostly at their edges: missing elements, stray blanks, near-miss keywords and values
// that must be skipped. The last test covers run names, redaction texts and the CPU record. No
// machine or provider is involved.
TEST(Ec2Walks, SubnetsSshSourcesAndTags) {
  auto subnets = parse_xml("<r><subnetSet><item><subnetId>s-1</subnetId><availabilityZone>a</availabilityZone></item>"
                           "<item><subnetId>s-2</subnetId><vpcId>v</vpcId></item></subnetSet></r>")
                     .value();
  EXPECT_EQ(subnets_of_answer(subnets), (std::vector<Subnet>{{"s-1", "a", ""}, {"s-2", "", "v"}}));
  auto perms = parse_xml(
                   "<ipPermissions><item><fromPort>2222</fromPort><ipRanges><item><cidrIp>9.9.9.9/32</cidrIp></item>"
                   "</ipRanges></item><item><fromPort>22</fromPort><ipRanges><item><cidrIp>1.1.1.1/32</cidrIp></item>"
                   "<item><cidrIp></cidrIp></item></ipRanges></item><item><fromPort>22</fromPort><ipRanges><item>"
                   "<cidrIp>2.2.2.2/32</cidrIp></item><item/><item><cidrIp>3.3.3.0/24</cidrIp></item></ipRanges>"
                   "</item></ipPermissions>")
                   .value();
  // Only rules starting at port 22 count. Sources of several such rules are joined in order, and
  // empty or missing addresses are dropped.
  EXPECT_EQ(ssh_sources(perms), (std::vector<std::string>{"1.1.1.1/32", "2.2.2.2/32", "3.3.3.0/24"}));
  auto tags = parse_xml("<tagSet><item><key>Name</key><value>m</value></item><item><key>k</key></item></tagSet>").value();
  EXPECT_EQ(tags_of(tags), (std::vector<std::pair<std::string, std::string>>{{"Name", "m"}, {"k", ""}}));
  Ec2Instance i;
  i.id = "i-1";
  EXPECT_EQ(instances_by_region("eu-west-1", {i}).front().first, "eu-west-1");
  FleetFacts f;
  f.vcpus = {{"b", {4, 2}}, {"a", {2, 1}}};
  EXPECT_EQ(known_sizes(f), (std::vector<Dated<uint32_t>>{{2, 1}, {4, 2}}));
  PoolCandidate od, spot;
  spot.spot = true;
  spot.zone = "z";
  EXPECT_EQ(first_spot_candidate({od, spot})->zone, "z");
  EXPECT_FALSE(first_spot_candidate({od}));
  EXPECT_FALSE(first_candidate_of_market({od}, Ec2Market::on_demand)->spot);
}

TEST(Ec2Scanners, LinesOfRunOutputs) {
  // Only lines whose second word is commit count; leading blanks and a carriage return do no harm.
  EXPECT_EQ(excluded_commits("abc commit x\r\ndef tree\n 123  commit\n"), (std::vector<std::string>{"^abc", "^123"}));
  EXPECT_EQ(missing_outputs("halvorix-missing-output  out/a.txt \r\nhalvorix-missing-output\nx"),
            (std::vector<std::string>{"out/a.txt"}));
  EXPECT_EQ(reaped_processes("  reaped 12 13\nreaping 12\n"), (std::vector<std::string>{"12", "13"}));
  // Bytes outside ASCII split a token just as colons and commas do, so the two-byte letter leaves
  // caf and /x.
  EXPECT_EQ(path_tokens("see src/a.rs:12, caf\xc3\xa9/x"), (std::vector<std::string>{"see", "src/a.rs", "12", "caf", "/x"}));
  // The figure is in KiB: 16384 * 1024 = 16777216.
  EXPECT_EQ(keyed_size("all 1\ndeps 16384\n", "deps"), 16777216u);
  EXPECT_EQ(keyed_size("deps 16384 kB\n", "deps"), 0u);
  // The negative line is passed over and the scan goes on to +2, giving 2 * 1024.
  EXPECT_EQ(keyed_size("deps -5\ndeps +2\n", "deps"), 2048u);
  EXPECT_EQ(keyed_size("depsx 1\n", "deps"), 0u);
}

TEST(Ec2Scanners, RunNamesRedactionsAndTheCpuFile) {
  const std::string a = unique_run_name("run");
  const std::string b = unique_run_name("run");
  EXPECT_NE(a, b);
  // Two names from one process differ only after the last dot.
  EXPECT_EQ(a.substr(0, a.rfind('.')), b.substr(0, b.rfind('.')));
  EXPECT_TRUE(run_name_made(a));
  EXPECT_FALSE(run_name_made("run.0.0"));
  EXPECT_TRUE(redaction_texts({"abc"}).empty());
  // A three-character text is too short to redact; four are enough.
  EXPECT_EQ(redaction_texts({"abc", "abcd"}), core::redactor_for_secret("abcd"));
  EXPECT_EQ(compact_cpu({2, 1, "x", std::nullopt}), R"({"cpus":2,"weight":1.0,"held":"x"})");
  // JSON has no NaN, so the weight becomes null.
  EXPECT_EQ(compact_cpu({1, NAN, "a\"b", 2.5}), R"({"cpus":1,"weight":null,"held":"a\"b","used_secs":2.5})");
}

}  // namespace
}  // namespace halvorix::exec::ec2_scan_test
