// The directory listings of the kept records (verdicts, questions,
// agreements, replays, agent hosts): a file that does not read is left out
// and reported once per file for the life of the process, a file that holds
// null is removed and left out, and the records that read are listed.

#include <gtest/gtest.h>

#include <functional>

#include "base/json_write.hpp"
#include "daemon/service/booking/agent_records.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/tests/daemon_fixture.hpp"
#include "seam/store.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {
namespace {

class ListedRecords : public test_fixture::StoreTest {};

TEST_F(ListedRecords, BrokenFilesAreSkippedAndSaidOnceAndNullFilesRemoved) {
  struct Listing {
    std::string name;
    std::string dir;                                // where its files are kept
    std::string good;                               // a record that reads
    std::string broken_text;                        // what the reader says of `[]`
    std::function<Result<size_t>()> list;           // how many it lists
  };
  const std::string repo_dir = store::repo_record_dir("acme/app");
  const std::vector<Listing> listings{
      {"verdicts", "verdicts/" + repo_dir, base::to_json(core::MoveVerdict{}), "",
       [&]() -> Result<size_t> {
         HX_ASSIGN(auto v, list_repo_verdicts(ts, "acme/app"));
         return v.size();
       }},
      {"questions", "questions", base::to_json(Question{}), "",
       [&]() -> Result<size_t> {
         HX_ASSIGN(auto v, list_questions(ts));
         return v.size();
       }},
      {"agreements", "shadow/agree/" + repo_dir, base::to_json(Agreement{}), "",
       [&]() -> Result<size_t> {
         HX_ASSIGN(auto v, list_agreements(ts, "acme/app"));
         return v.size();
       }},
      {"replays", "shadow/replay/" + repo_dir, base::to_json(core::Replay{}),
       "invalid length 0, expected struct Replay with 7 elements",
       [&]() -> Result<size_t> {
         HX_ASSIGN(auto v, list_repo_replays(ts, "acme/app"));
         return v.size();
       }},
      {"agent hosts", "agent-hosts", base::to_json(core::AgentSeen{"bot"}), "",
       [&]() -> Result<size_t> {
         HX_ASSIGN(auto v, list_agent_hosts(ts));
         return v.size();
       }},
  };
  for (const Listing& l : listings) {
    ASSERT_TRUE(seam::store_write(ts, l.dir + "/good.json", l.good)) << l.name;
    ASSERT_TRUE(seam::store_write(ts, l.dir + "/broken.json", "[]")) << l.name;
    ASSERT_TRUE(seam::store_write(ts, l.dir + "/closed.json", " null \n")) << l.name;
    ::testing::internal::CaptureStderr();
    auto first = l.list();
    auto second = l.list();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first) << l.name << ": " << first.error().to_string();
    ASSERT_TRUE(second) << l.name;
    EXPECT_EQ(*first, 1u) << l.name;
    EXPECT_EQ(*second, 1u) << l.name;
    const std::string line =
        fmt::format("halvorix: t/acme/{}/broken.json does not read, so it is skipped where it is listed: ", l.dir);
    EXPECT_EQ(said.find(line), 0u) << l.name << ": " << said;
    EXPECT_EQ(said.find(line, 1), std::string::npos) << l.name << ": said twice: " << said;
    if (!l.broken_text.empty()) {
      EXPECT_NE(said.find(l.broken_text), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("closed.json"), std::string::npos) << said;
    auto closed = seam::store_read(ts, l.dir + "/closed.json");
    ASSERT_TRUE(closed) << l.name;
    EXPECT_FALSE(*closed) << l.name << ": the file holding null is removed";
  }
}

// Read by itself, a verdict file that does not read is an error naming its
// key; one holding null is no verdict.
TEST_F(ListedRecords, AFileReadAloneThatDoesNotReadIsAnError) {
  const std::string key = "verdicts/" + store::repo_record_dir("acme/app") + "/one.json";
  ASSERT_TRUE(seam::store_write(ts, key, "{"));
  auto read = read_move_verdict(ts, key);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().to_string().starts_with(key + " does not read")) << read.error().to_string();
  ASSERT_TRUE(seam::store_write(ts, key, "null"));
  auto none = read_move_verdict(ts, key);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace halvorix::daemon
