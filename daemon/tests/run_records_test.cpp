// The stored form of on-demand runs: records and logs under runs/, read
// tolerantly, listed by id, with their logs cut to a kept tail of whole
// lines.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/jobs/run_records.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::run_records_test {

using plain_service_test::PlainServiceTest;

class RunRecords : public PlainServiceTest {
 protected:
  static OnDemandRun run(std::string id) {
    OnDemandRun r;
    r.id = std::move(id);
    r.repo = "acme/app";
    r.ref = "main";
    r.sha = std::string(40, 'a');
    r.steps = {RunStep{"test", "make test", {}}};
    r.timeout = 600;
    r.by = "ann";
    r.state = "queued";
    r.queued = 100;
    return r;
  }
  void put(const std::string& key, std::string_view bytes) { ASSERT_TRUE(seam::store_write(ts(), key, bytes)); }
};

TEST_F(RunRecords, ARunIsWrittenInItsOrderAndReadBack) {
  OnDemandRun r = run("r0a");
  r.exit = -1;
  r.cells = {"test: red"};
  ASSERT_TRUE(write_run(ts(), r));
  const auto stored = seam::store_read(ts(), "runs/r0a.json");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored,
            R"({"id":"r0a","repo":"acme/app","ref":"main","sha":")" + std::string(40, 'a') +
                R"(","to":"","file":null,"steps":[{"name":"test","run":"make test","needs":[]}],"env":{},"hint":null,)"
                R"("backend":"","timeout":600,"by":"ann","state":"queued","why":"","queued":100,"started":0,"ended":0,)"
                R"("exit":-1,"cells":["test: red"],"log_cut":0,"uploaded":false})");
  EXPECT_EQ(read_run(ts(), "r0a").value(), r);
  // Only the fields a run is known by are needed; a record without one is no run.
  put("runs/r0b.json", R"({"id":"r0b","repo":"acme/app","ref":"main","sha":"s","steps":[],"timeout":1,"by":"b",)"
                       R"("state":"green","queued":5})");
  put("runs/r0c.json", R"({"id":"r0c","state":"green","queued":1})");
  put("runs/r0d.json", "not json");
  EXPECT_EQ(read_run(ts(), "r0b").value()->ended, 0u);
  EXPECT_EQ(read_run(ts(), "r0c").value(), std::nullopt);
  EXPECT_EQ(read_run(ts(), "r0d").value(), std::nullopt);
  EXPECT_EQ(read_run(ts(), "r0e").value(), std::nullopt);
}

TEST_F(RunRecords, IdsAreCheckedBeforeTheStoreAndTheListPassesOverBadOnes) {
  for (const std::string& bad : std::vector<std::string>{"x01", "r", "rzz", "r/../x", "r0000000000000000000000000000000a"}) {
    auto got = read_run(ts(), bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().to_string(), fmt::format("`{}` is not a run id", bad));
    EXPECT_FALSE(write_run_log(ts(), bad, "x")) << bad;
  }
  ASSERT_TRUE(write_run(ts(), run("r02")));
  ASSERT_TRUE(write_run(ts(), run("r01")));
  put("runs/x03.json", R"({"id":"x03"})");
  put("runs/r04.json", "{");
  std::vector<std::string> ids;
  const auto listed = list_stored_runs(ts());
  ASSERT_TRUE(listed) << listed.error().to_string();
  for (const OnDemandRun& r : *listed) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r01", "r02"}));
}

TEST_F(RunRecords, ALongLogKeepsItsLastWholeLinesWithinSevenMebibytes) {
  EXPECT_EQ(read_on_demand_log(ts(), "r01").value(), "");
  // 8 MiB of lines of 100 bytes, the last without its line feed.
  std::string text;
  while (text.size() < (8u << 20)) text += std::string(99, 'a' + char(text.size() / 100 % 26)) + "\n";
  text.pop_back();
  ASSERT_TRUE(write_run_log(ts(), "r01", text));
  const std::string kept = read_on_demand_log(ts(), "r01").value();
  EXPECT_LE(kept.size(), kRunLogKeptBytes);
  EXPECT_GT(kept.size(), kRunLogKeptBytes - 100);
  EXPECT_TRUE(text.ends_with(kept));
  EXPECT_EQ(text[text.size() - kept.size() - 1], '\n') << "it begins at a line start";
  // Exactly the limit is kept whole; a cut inside a character moves past it.
  EXPECT_EQ(kept_run_log(std::string(kRunLogKeptBytes, 'x')).size(), kRunLogKeptBytes);
  const std::string wide = "\xc3\xa9" + std::string(kRunLogKeptBytes - 1, 'y');
  EXPECT_EQ(kept_run_log(wide), std::string(kRunLogKeptBytes - 1, 'y'));
  // Bytes that are not UTF-8 are read replaced.
  put("runs/r02.log", "ok \xff\n");
  EXPECT_EQ(read_on_demand_log(ts(), "r02").value(), "ok \xef\xbf\xbd\n");
}

}  // namespace halvorix::daemon::run_records_test
