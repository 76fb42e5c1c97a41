// The record of job logs cut short: one entry a job however often its log is
// cut, one line on standard error for it, and a day's memory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exec/log_cuts.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::exec::log_cuts_test {

// The record outlives each call and belongs to the whole process, so the steps here build on one
// another and their order matters. Times are passed in, which lets a day go by without waiting.
TEST(LogCuts, OneEntryAJobSaidOnceAndForgottenAfterADay) {
  const uint64_t t = 1'900'000'000;
  ::testing::internal::CaptureStderr();
  note_log_truncation("acme/runs/1/log", t - 50, 1024, t);
  // The byte count is the job's total so far, not an addition: the entry ends at 3072, not 4096.
  // The start t - 50 lies before the last cut at t, which marks it as the same job.
  note_log_truncation("acme/runs/1/log", t - 50, 3072, t + 5);  // the same job cut again
  note_log_truncation("acme/runs/2/log", t - 10, 512, t + 6);
  // A later job of the same log name (its start after the last cut) is new.
  note_log_truncation("acme/runs/2/log", t + 7, 100, t + 8);
  // Four notes give three lines, because the second cut of the first job is recorded without being
  // said again.
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "acme/runs/1/log: log truncated, 1024 bytes dropped (the store volume is short of room)\n"
            "acme/runs/2/log: log truncated, 512 bytes dropped (the store volume is short of room)\n"
            "acme/runs/2/log: log truncated, 100 bytes dropped (the store volume is short of room)\n");
  // The time in an entry is that of its last cut, so the first job shows t + 5 and not t.
  EXPECT_EQ(recent_log_cuts(t + 8), (std::vector<LogCut>{{"acme/runs/1/log", t + 5, 3072},
                                                         {"acme/runs/2/log", t + 6, 512},
                                                         {"acme/runs/2/log", t + 8, 100}}));
  // A day after its last cut an entry goes, for good.
  EXPECT_EQ(recent_log_cuts(t + 5 + 86401), (std::vector<LogCut>{{"acme/runs/2/log", t + 6, 512},
                                                                 {"acme/runs/2/log", t + 8, 100}}));
  // Asking again for an earlier moment does not bring the first entry back, since the previous
  // call removed it. At t + 5 + 86401 it was 86,401 seconds old, while the t + 6 entry was exactly
  // 86,400 and stayed.
  EXPECT_EQ(recent_log_cuts(t + 8).size(), 2u);
}


TEST(LogCuts, TheUsedShareOfDfOutput) {
  const std::string head = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  // The share is the fifth field of the line after the heading. A leading plus and repeated
  // percent signs are accepted, so "+7%%" reads as 7, while 300, a negative number, a word, a line
  // that ends too early or a missing line gives no value instead of a guess.
  const std::vector<std::pair<std::string, std::optional<uint8_t>>> cases = {
      {head + "/dev/sda1 100 100 0 100% /\n", 100},
      {head + "/dev/sda1 100 42 58 42 /\r\n", 42},
      {head + "/dev/sda1 100 42 58 +7%% /", 7},
      {head + "/dev/sda1 100 300 0 300% /\n", std::nullopt},
      {head + "/dev/sda1 100 42 58 -1% /\n", std::nullopt},
      {head + "/dev/sda1 100 42 58 x% /\n", std::nullopt},
      {head + "/dev/sda1 100 42\n", std::nullopt},
      {head, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(df_use_percent(out), want) << out;
  // The real df on this test's own directory.
  const auto used = store_volume_use(std::filesystem::current_path());
  // The next line dereferences the value, so the test has to stop here when df gave none.
  ASSERT_TRUE(used);
  EXPECT_LE(*used, 100);
}

// Binary mode keeps the bytes as they are on disk for the exact comparisons below. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Has to match the text that the cut writes byte for byte. The total covers earlier cuts of the
// same log as well, and the leading newline sets the marker apart when the head ends in the middle
// of a line.
std::string marker(uint64_t total) {
  return "\n\xE2\x80\xA6 halvorix: " + std::to_string(total) +
         " bytes of output cut here (a log keeps its first 1 MiB and its last 7 MiB) \xE2\x80\xA6\nhalvorix: "
         "log.truncated: the store volume was short of room, so the middle of this log was dropped (output written "
         "while it was squeezed may be missing); the check's result is unaffected\n";
}

// A log's bytes: each byte tells its place, so a wrong slice shows.
std::string numbered(size_t n, size_t from = 0) {
  std::string out(n, '\0');
  // The pattern repeats every 23 bytes, which shares no factor with a power of two, so a slice
  // that is off by such a size still shows: 1024 bytes off is 12 letters off.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (from + i) % 23);
  return out;
}

TEST(LogCuts, ALargeLogKeepsItsHeadAndTailAroundTheMarker) {
  testing::GitTempDir dir;
  const auto log = dir.path() / "log";
  // The unnamed stream closes at the end of the statement, so all bytes are in the file before the
  // cut reads it.
  std::ofstream(log, std::ios::binary) << numbered(kLogCutAbove);
  EXPECT_EQ(cut_job_log(log, 0), std::nullopt);  // exactly 8 MiB: never cut
  EXPECT_EQ(std::filesystem::file_size(log), kLogCutAbove);

  const std::string body = numbered(kLogCutAbove + 512);
  std::ofstream(log, std::ios::binary) << body;
  // 1024 is the 512 bytes above the limit and 512 more, because head and tail together hold 512
  // less than kLogCutAbove. The marker, shorter than 512 bytes, fits into that room, so a log just
  // cut is not above the limit again.
  ASSERT_EQ(cut_job_log(log, 0), 1024u);
  const std::string once = read_all(log);
  EXPECT_EQ(once, body.substr(0, kLogCutHead) + marker(1024) + body.substr(body.size() - kLogCutTail));

  // Grown again and cut again: the newest marker carries the sum.
  const std::string more = numbered(4096, 7);
  std::ofstream(log, std::ios::binary | std::ios::app) << more;
  const std::string grown = once + more;
  // What lies between head and tail is now the first marker and 4096 further bytes. The old marker
  // is dropped with them and its own length counts in the sum.
  const uint64_t second = grown.size() - kLogCutHead - kLogCutTail;
  // The second argument is what earlier cuts dropped; the result is the new total and not just
  // this cut's share.
  ASSERT_EQ(cut_job_log(log, 1024), 1024 + second);
  EXPECT_EQ(read_all(log), grown.substr(0, kLogCutHead) + marker(1024 + second) +
                               grown.substr(grown.size() - kLogCutTail));
  EXPECT_EQ(cut_job_log(dir.path() / "none", 0), std::nullopt);
}

TEST(LogCuts, TheCutterCutsOnlyAFullVolumeAndNotesTheJob) {
  testing::GitTempDir dir;
  const auto log = dir.path() / "log";
  std::ofstream(log, std::ios::binary) << numbered(kLogCutAbove + 512);
  // Stands in for the reading of the volume with a fixed share. The inner lambda copies the share,
  // because the parameter is gone once `at` returns.
  const auto at = [](uint8_t share) {
    return [share](const std::filesystem::path&) { return std::optional<uint8_t>(share); };
  };
  // 94 is below the limit of 95, so nothing is cut; an unknown share, in the next call, counts as
  // no reason to cut either.
  EXPECT_EQ(store_volume_log_cutter("cutter/runs/1/log", 10, 95, at(94))(log), 0u);
  EXPECT_EQ(store_volume_log_cutter("cutter/runs/1/log", 10, 95,
                                    [](const std::filesystem::path&) { return std::optional<uint8_t>(); })(log),
            0u);
  EXPECT_EQ(std::filesystem::file_size(log), kLogCutAbove + 512);
  ::testing::internal::CaptureStderr();
  // The limit itself is enough: at 95 the log is cut, and the cut is noted on standard error under
  // the job's log name.
  EXPECT_EQ(store_volume_log_cutter("cutter/runs/1/log", 10, 95, at(95))(log), 1024u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cutter/runs/1/log: log truncated, 1024 bytes dropped (the store volume is short of room)\n");
  bool found = false;
  // Looks for its own log by name, because the record is shared by the process and may still hold
  // entries from another test.
  for (const LogCut& c : recent_log_cuts())
    if (c.log == "cutter/runs/1/log") found = c.dropped == 1024;
  EXPECT_TRUE(found);
}

}  // namespace halvorix::exec::log_cuts_test
