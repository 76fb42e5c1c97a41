// The runner-service backend against a fake service and a fake bucket of
// ours on loopback: a job created, its context uploaded, submitted,
// followed, its output and exit code back; the account's limits counted and
// respected; a lost runner an infrastructure failure.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "exec/adapters/ec2_entry_points.hpp"
#include "exec/phase_marker.hpp"
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "config/backend.hpp"
#include "core/clock.hpp"
#include "exec/capability_probe.hpp"
#include "exec/backends_state.hpp"
#include "exec/remote/brindlow_account.hpp"
#include "exec/remote/brindlow_backend.hpp"
#include "exec/remote/brindlow_client.hpp"
#include "exec/remote/context_archive.hpp"
#include "exec/remote/runner_log_filter.hpp"
#include "exec/remote/runner_observations.hpp"
#include "exec_fixtures.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_bucket.hpp"
#include "testing/fake_runner_service.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::exec::brindlow_backend_test {
namespace {

namespace fs = std::filesystem;

class Brindlow : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_brindlow_accounts();
    set_backends_state_dir(dir / "backends-state");
    halvorix::testing::write_test_ca(dir / "ca.pem");
    ::setenv("CURL_CA_BUNDLE", (dir / "ca.pem").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CURL_CA_BUNDLE");
    set_backends_state_dir(std::nullopt);
    forget_brindlow_accounts();
  }
  config::Backend entry_for(const halvorix::testing::FakeRunnerService& service) {
    config::Backend b;
    b.kind = config::Kind::brindlow;
    b.api_url = service.url();
    b.key_secret = "RUNNER_KEY";
    b.api_key = service.key();
    return b;
  }
  fs::path key_file(const std::string& text) {
    const fs::path p = dir / fmt::format("key-{}", ++keys);
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  RunRequest request(const Lease& lease, std::string script, uint64_t secs = 10) {
    RunRequest r;
    r.name = lease.id;
    r.tenant = "acme";
    r.dir = lease.dir;
    r.script = std::move(script);
    r.limit_secs = secs;
    return r;
  }
  halvorix::testing::TempDir tmp;
  fs::path dir = tmp.path();
  int keys = 0;
};

TEST_F(Brindlow, AJobIsCreatedUploadedSubmittedAndFollowedToItsExitCode) {
  halvorix::testing::FakeBucket bucket;
  halvorix::testing::FakeRunnerService service({.key = "brindlow-test-key-0123456789",
                                                .env = {{"CURL_CA_BUNDLE", (dir / "ca.pem").string()}}});
  config::Backend entry = entry_for(service);
  entry.bundles = config::Bundles{bucket.url(), "auto", key_file(bucket.key()).string()};
  BrindlowBackend backend("rented", entry);
  want_capabilities({"git"});  // what checks on fresh machines need, which its jobs observe

  auto lease = backend.acquire_with("acme", "web/ci", JobNeed{});
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_TRUE(lease->id.starts_with("acme/web/ci#")) << lease->id;
  EXPECT_EQ(lease->dir, "halvorix/web__ci");
  EXPECT_EQ(brindlow_running_jobs("rented", entry), 1u);

  std::ofstream(dir / "commit.bundle") << "the commit's bytes";
  std::ofstream(dir / "notes.txt") << "staged beside the job";
  ASSERT_TRUE(backend.stage_path(request(*lease, ""), "echo extra text ran\n",
                                 {StagedFile{"commit.bundle", "", (dir / "commit.bundle").string()},
                                  StagedFile{"files/notes.txt", "", (dir / "notes.txt").string()}}));
  // The bundle went to the bucket under its content's name, not into the context.
  ASSERT_EQ(bucket.keys().size(), 1u);
  EXPECT_TRUE(bucket.keys().front().starts_with("halvorix/bundles/"));

  RunRequest run = request(*lease,
                           "cat \"$HALVORIX_CONTEXT\"/commit.bundle; echo\n"
                           "cat \"$HALVORIX_CONTEXT\"/files/notes.txt; echo\n"
                           "echo \"greeting=$GREETING\"\n"
                           "echo '[brindlow-bash-wrapper] set -x'\n"
                           "[ ! -e \"$HALVORIX_CONTEXT\"/halvorix-env ] && echo 'env file gone'\n"
                           "exit 3\n");
  run.env = {{"GREETING", "it's here"}};
  CheckContext check;
  check.state_dir = (dir / "spool").string();
  std::string sunk;
  auto ran = backend.run_check(run, seam::new_cancel(), [&](std::string_view t) { sunk += t; }, check);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_TRUE(ran->exited);
  EXPECT_EQ(ran->code, 3);
  EXPECT_FALSE(ran->infra);
  for (const char* line : {"extra text ran", "the commit's bytes", "staged beside the job", "greeting=it's here",
                           "env file gone"})
    EXPECT_TRUE(ran->output.contains(line)) << line << "\n" << ran->output;
  // The service's wrapper lines are left out of the output.
  EXPECT_FALSE(ran->output.contains("[brindlow-bash-wrapper]")) << ran->output;
  // The check was measured as it ran: the sampler's line, read back as the
  // job's use once the check runner settles the run, and the check's own
  // exit code kept through it.
  EXPECT_TRUE(ran->output.contains("halvorix-res: how=")) << ran->output;
  RunResult settled = *ran;
  settle_phase(settled);
  ASSERT_TRUE(settled.usage) << ran->output;
  EXPECT_FALSE(settled.output.contains("halvorix-res:"));
  // The probe's lines are the backend's observations, never the output's.
  EXPECT_FALSE(ran->output.contains("halvorix-observed")) << ran->output;
  auto seen = runner_observation("rented");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->tools.at("git"));
  EXPECT_EQ(sunk, ran->output);

  const auto jobs = service.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].command, "bash halvorix-job.sh");
  EXPECT_EQ(jobs[0].runner_size, "small");
  EXPECT_EQ(jobs[0].timeout_seconds, 30u);  // a 10 s limit asks the least the service takes
  EXPECT_EQ(jobs[0].uploaded_bytes, jobs[0].context_bytes);
  EXPECT_GT(jobs[0].context_bytes, 0u);
  EXPECT_FALSE(jobs[0].upload_had_authorization);
  EXPECT_EQ(jobs[0].exit_code, 3);
  // The job's id kept in its spool, for a daemon that restarts.
  EXPECT_EQ(base::read_file_if_exists(dir / "spool" / "job").value().value_or(""), jobs[0].id);
  // The keys never reach the output.
  EXPECT_FALSE(ran->output.contains(service.key()));
  EXPECT_FALSE(ran->output.contains("fake/secret:key"));
  EXPECT_EQ(service.requests_without_key(), 0u);

  // Counted in the account: one creation, kept on disk; the lease given back.
  const auto census = backend.running_count();
  EXPECT_EQ(census.status, 0u) << census.error;
  EXPECT_EQ(census.created, 1u);
  EXPECT_EQ(census.running, 1u);  // the lease still held
  backend.release(*lease);
  EXPECT_EQ(brindlow_running_jobs("rented", entry), 0u);
  const auto file = fs::directory_iterator(dir / "backends-state")->path();
  const auto kept = nlohmann::json::parse(base::read_file_if_exists(file).value().value());
  EXPECT_EQ(kept["created"].size(), 1u);
  EXPECT_FALSE(base::read_file_if_exists(file).value()->contains(service.key()));
}

TEST_F(Brindlow, ALostRunnerIsTheMachinesFailureAndACancelIsSeenAtTheService) {
  halvorix::testing::FakeRunnerService service;
  const config::Backend entry = entry_for(service);
  BrindlowBackend backend("rented", entry);
  auto lease = backend.acquire_with("acme", "web/ci", JobNeed{});
  ASSERT_TRUE(lease) << lease.error().to_string();
  service.lose_next_runner();
  auto lost = backend.run_cancellable(request(*lease, "sleep 5; echo never\n"), seam::new_cancel());
  ASSERT_TRUE(lost) << lost.error().to_string();
  EXPECT_TRUE(lost->infra);
  EXPECT_FALSE(lost->exited);
  ASSERT_TRUE(lost->failure_note);
  EXPECT_EQ(*lost->failure_note,
            fmt::format("rented: job {} ended failed with no exit code: the runner was lost", service.jobs()[0].id));
  EXPECT_TRUE(lost->output.contains("halvorix: infra: rented: job ")) << lost->output;

  // A cancel while the job runs stops it at the service.
  const seam::Cancel cancel = seam::new_cancel();
  std::thread stopper([&] {
    while (service.jobs().size() < 2 || service.jobs()[1].state != "running")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.cancel("superseded");
  });
  auto stopped = backend.run_cancellable(request(*lease, "sleep 60\n", 120), cancel);
  stopper.join();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_FALSE(stopped->exited);
  EXPECT_TRUE(stopped->output.ends_with("\nhalvorix: cancelled: superseded\n")) << stopped->output;
  EXPECT_EQ(service.cancelled(), std::vector<std::string>{service.jobs()[1].id});
  backend.release(*lease);
}

// A job a previous daemon started is found again through the id its run
// kept in the spool, and followed to its end by a backend made afresh.
TEST_F(Brindlow, AJobKeptInItsSpoolIsTakenOverAfterARestart) {
  halvorix::testing::FakeRunnerService service;
  const config::Backend entry = entry_for(service);
  const fs::path go = dir / "go";
  const fs::path spool = dir / "runs" / "acme.7";
  std::optional<Result<RunResult>> first;
  std::thread earlier([&] {
    BrindlowBackend before("rented", entry);
    auto lease = before.acquire_with("acme", "web/ci", JobNeed{});
    ASSERT_TRUE(lease) << lease.error().to_string();
    CheckContext check;
    check.state_dir = spool.string();
    first = before.run_check(request(*lease, fmt::format("echo started\nwhile [ ! -e {} ]; do sleep 0.05; done\n"
                                                        "echo finished; exit 4\n",
                                                        go.string()),
                                     60),
                             seam::new_cancel(), OutputSink{}, check);
  });
  std::string kept;
  for (int i = 0; i < 1500 && kept.empty(); ++i) {
    kept = base::read_file_if_exists(spool / "job").value().value_or("");
    if (kept.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(kept.empty());
  BrindlowBackend after("rented", entry);
  std::thread release_it([&] {
    while (service.jobs().empty() || service.jobs()[0].state != "running")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(go) << "";
  });
  auto taken = after.probe(RunSlot{"halvorix/web__ci", Lease{"acme/web/ci#1-1", "halvorix/web__ci"}}, spool.string(),
                           60, std::nullopt, seam::new_cancel());
  release_it.join();
  earlier.join();
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(kept, service.jobs()[0].id);
  EXPECT_TRUE(taken->exited);
  EXPECT_EQ(taken->code, 4);
  EXPECT_TRUE(taken->output.contains("started\nfinished\n")) << taken->output;
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->code, 4);

  // Nothing to take over: no spool file, or one whose id is not an id.
  auto none = after.probe(RunSlot{}, (dir / "runs" / "other").string(), 60, std::nullopt, seam::new_cancel());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().to_string().contains("nothing to take over")) << none.error().to_string();
  fs::create_directories(dir / "runs" / "odd");
  std::ofstream(dir / "runs" / "odd" / "job") << "../" << kept << "\n";
  auto odd = after.probe(RunSlot{}, (dir / "runs" / "odd").string(), 60, std::nullopt, seam::new_cancel());
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().to_string().contains("nothing to take over")) << odd.error().to_string();
  EXPECT_EQ(service.creations(), 1u);
}

TEST_F(Brindlow, TheAccountsLimitsAreCountedLearnedAndRespected) {
  halvorix::testing::FakeRunnerService service;
  config::Backend entry = entry_for(service);
  entry.limits = config::Limits{1, 0, false};
  BrindlowBackend backend("rented", entry);
  auto first = backend.acquire_with("acme", "a", JobNeed{});
  ASSERT_TRUE(first);
  auto second = backend.acquire_with("acme", "b", JobNeed{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "rented full (1 running of 1)");
  backend.release(*first);

  // A stated hourly limit is learned from the refusal, and then holds.
  entry.limits.reset();
  BrindlowBackend learning("rented", entry);
  auto lease = learning.acquire_with("acme", "a", JobNeed{});
  ASSERT_TRUE(lease) << lease.error().to_string();
  service.refuse_next_create(429, "too many requests: 20 creations per clock hour");
  auto refused = learning.run(request(*lease, "true\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "rented refused the job: too many requests: 20 creations per clock hour");
  EXPECT_EQ(learning.profile().limits.creations_per_hour, 20u);
  EXPECT_TRUE(learning.profile().limits.clock_hour);
  auto held = learning.run(request(*lease, "true\n"));
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().to_string().starts_with("rented at its hourly limit (20 a clock hour): no job is created for "))
      << held.error().to_string();
  EXPECT_EQ(service.creations(), 0u);
  learning.release(*lease);
  auto later = learning.acquire_with("acme", "b", JobNeed{});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().to_string().starts_with("rented at its hourly limit (0 created in the last hour of 20)"))
      << later.error().to_string();
  // The record survives a restart.
  forget_brindlow_accounts();
  EXPECT_EQ(BrindlowBackend("rented", entry).profile().limits.creations_per_hour, 20u);

  // An account without a key says how to set one.
  config::Backend keyless = entry;
  keyless.api_key.reset();
  auto no_key = BrindlowBackend("bare", keyless).test_connection();
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(),
            "bare: no Brindlow API key is set: set the secret `RUNNER_KEY` (`set_secret`) (a key with the jobs:run "
            "scope)");
  // A revoked key is said as such, the key never shown.
  config::Backend wrong = entry;
  wrong.api_key = "not-the-key-at-all";
  auto revoked = BrindlowBackend("wrong", wrong).test_connection();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().to_string(),
            "the key was refused: wrong: Brindlow rejected its API key as invalid or revoked: set the secret `RUNNER_KEY` (`set_secret`) (a "
            "key with the jobs:run scope)");
}

TEST(BrindlowTexts, RefusalsTimesAndLimits) {
  for (const auto& [text, limit] : std::vector<std::pair<std::string, bool>>{
           {"HTTP 429 slow down", true},
           {"too many requests", true},
           {"5 creates per hour", true},
           {"too many concurrent jobs", false},
           {"the context upload quota is used up", false},
           {"a job of 3 GiB", false},
           {"nothing about it", false}})
    EXPECT_EQ(is_creation_limit_text(text), limit) << text;
  // Rate and job-limit refusals, in any case; the EC2 entry point forwards.
  for (const auto& [text, refusal] : std::vector<std::pair<std::string, bool>>{
           {"HTTP 429 Too Many Requests", true},
           {"Too many jobs: 3 running", true},
           {"API Rate-Limit exceeded", true},
           {"hit the creation quota", true},
           {"10 creates per hour", true},
           {"the context upload is over its rate limit", false},
           {"a job of 3 GiB: too many requests", false},
           {"the machine is gone", false}}) {
    EXPECT_EQ(is_rate_limit_text(text), refusal) << text;
    EXPECT_EQ(runner_rate_limit_text(text), refusal) << text;
  }
  EXPECT_EQ(parse_utc_millis("1970-01-01T00:00:01.5Z"), 1500u);
  EXPECT_EQ(parse_utc_millis("2000-02-29T13:05:09Z"), 951829509000u);
  EXPECT_EQ(parse_utc_millis("1969-12-31T23:59:59Z"), std::nullopt);
  EXPECT_EQ(parse_utc_millis("2000-02-29T13:05:09"), std::nullopt);
  BrindlowAccount a;
  const uint64_t now = 1'000'000;
  a.rate = RateRecord{now - 3600, now, 25, false};
  EXPECT_EQ(learned_limit(a, now), 27u);
  a.rate->limit = 5;
  EXPECT_EQ(learned_limit(a, now), 6u);
  a.rate->at = now - 86400;
  EXPECT_EQ(learned_limit(a, now), 0u);
  EXPECT_EQ(clip_body_400(std::string(401, 'x')), std::string(400, 'x') + "\u2026");
  EXPECT_EQ(clip_body_400("  " + std::string(400, 'y') + "\n"), std::string(400, 'y'));
  EXPECT_EQ(refused_text(BrindlowRefused{409, "busy", std::nullopt}), "busy");
  EXPECT_EQ(refused_text(BrindlowRefused{409, "busy", "conflict"}), "busy (conflict)");
}

TEST(BrindlowTexts, UploadUrlsThatMayTakeAContext) {
  EXPECT_TRUE(is_jobs_bucket_url("https://api.x", "https://ci-jobs.s3.us-east-1.amazonaws.com/a/b?sig=1"));
  EXPECT_TRUE(is_jobs_bucket_url("https://api.x", "https://ci-jobs.s3-us-east-1.amazonaws.com/a"));
  EXPECT_TRUE(is_jobs_bucket_url("https://api.x", "https://ci-jobs.s3.us-east-1.amazonaws.com:443/a"));
  for (const char* no : {"https://CI-jobs.s3.us-east-1.amazonaws.com/a", "https://ci-work.s3.us-east-1.amazonaws.com/a",
                         "https://ci-jobs.s3.dualstack.us-east-1.amazonaws.com/a",
                         "https://ci-jobs.s3.us-east-1.amazonaws.com/a@b", "http://ci-jobs.s3.us-east-1.amazonaws.com/a",
                         "https://ci-jobs.s3.us-east-1.example.com/a", "https://u@ci-jobs.s3.us-east-1.amazonaws.com/a"})
    EXPECT_FALSE(is_jobs_bucket_url("https://api.x", no)) << no;
  EXPECT_TRUE(is_jobs_bucket_url("http://127.0.0.1:80", "http://127.0.0.1:80/upload/1"));
  EXPECT_FALSE(is_jobs_bucket_url("http://127.0.0.1:80", "http://127.0.0.1:8080/upload/1"));
  EXPECT_FALSE(is_jobs_bucket_url("http://127.0.0.1:80", "http://10.0.0.1:80/upload/1"));
}

// The line that fetches a context file, run by bash: the file lands under
// its own name (blank and quote kept) in the context dir; a fetch that
// fails prints the infrastructure line and ends with 97.
TEST(BrindlowTexts, AContextFileIsFetchedUnderItsQuotedName) {
  EXPECT_EQ(bundle_fetch_line(0, "a b's.tar"),
            "curl -fsSL --retry 3 \"$HALVORIX_FETCH_0\" -o \"$HALVORIX_CONTEXT\"/'a b'\\''s.tar' || { echo "
            "'halvorix: infra: could not fetch a b'\\''s.tar from the bundles bucket'; exit 97; }\n");
  const halvorix::testing::TempDir dir("halvorix-fetch");
  const fs::path source = dir.path() / "bundle";
  std::ofstream(source) << "bundle bytes";
  fs::create_directories(dir.path() / "ctx");
  const std::map<std::string, std::optional<std::string>> env = {
      {"HALVORIX_CONTEXT", (dir.path() / "ctx").string()},
      {"HALVORIX_FETCH_0", "file://" + (dir.path() / "missing").string()},
      {"HALVORIX_FETCH_2", "file://" + source.string()}};
  const bound::Finished got = fixtures::bash(bundle_fetch_line(2, "a b's.tar") + "echo fetched\n", std::nullopt, env);
  EXPECT_EQ(got.code(), 0) << got.err;
  EXPECT_EQ(got.out, "fetched\n");
  const auto fetched = base::read_file_if_exists(dir.path() / "ctx" / "a b's.tar");
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ(**fetched, "bundle bytes");
  const bound::Finished failed = fixtures::bash(bundle_fetch_line(0, "other.tar") + "echo fetched\n", std::nullopt, env);
  EXPECT_EQ(failed.code(), 97);
  EXPECT_EQ(failed.out, "halvorix: infra: could not fetch other.tar from the bundles bucket\n");
}

TEST(BrindlowTexts, ObservationsAreTakenOutOfTheOutput) {
  EXPECT_EQ(strip_observations("b1", "a\nhalvorix-observed has git yes\nb\n", 5), "a\nb\n");
  EXPECT_TRUE(runner_observation("b1")->tools.at("git"));
  EXPECT_EQ(runner_observation("b1")->at, 5u);
  strip_observations("b1", "halvorix-observed has git YES\nhalvorix-observed fact cargo version 1.80.0\r\n", 6);
  EXPECT_FALSE(runner_observation("b1")->tools.at("git"));
  EXPECT_EQ(runner_observation("b1")->facts.at("cargo version"), "1.80.0");
  EXPECT_EQ(strip_observations("b1", "halvorix-observed fact other thing\n", 7), "");
  EXPECT_EQ(runner_observation("b1")->at, 6u);  // nothing read: not replaced
  EXPECT_EQ(strip_observations("b1", "halvorix-observedx has git yes\n", 8), "halvorix-observedx has git yes\n");
}

// The wrapper's lines are those that begin with its whole 23-byte prefix;
// every other line is kept as it is, its newline with it.
TEST(BrindlowTexts, TheWrappersLinesAreLeftOutOfTheLog) {
  const struct {
    std::string_view log, kept;
  } cases[] = {
      {"[brindlow-bash-wrapper] start\nok\n", "ok\n"},
      {"[brindlow-bash-wrapper]", ""},
      {"[brindlow-bash", "[brindlow-bash"},
      {"", ""},
      {"a\n[brindlow-bash-wrapper]x\r\nb", "a\nb"},
      {" [brindlow-bash-wrapper] indented\n\n", " [brindlow-bash-wrapper] indented\n\n"},
  };
  for (const auto& c : cases) {
    std::string out = "before|";
    copy_without_wrapper_lines(c.log, out);
    EXPECT_EQ(out, "before|" + std::string(c.kept)) << c.log;
  }
}

TEST(ContextArchive, HeadersNamesAndWhatTarReadsBack) {
  halvorix::testing::TempDir tmp;
  // Names inside the context only.
  for (const char* bad : {"../x", "a/../b", "/etc/passwd", ""})
    EXPECT_EQ(write_tar_header(bad, 0, 0644, '0', 0).error().to_string(),
              fmt::format("`{}` is not a name inside the job's context", bad));
  EXPECT_TRUE(write_tar_header("a/..b", 0, 0644, '0', 0));
  EXPECT_TRUE(write_tar_header(std::string(100, 'n'), 0, 0644, '0', 0));
  const std::string split = std::string(50, 'p') + "/" + std::string(50, 'q');
  const std::string h = write_tar_header(split, 0, 0644, '0', 0).value();
  EXPECT_EQ(h.substr(0, 50), std::string(50, 'q'));
  EXPECT_EQ(h.substr(345, 50), std::string(50, 'p'));
  EXPECT_EQ(write_tar_header(std::string(101, 'n'), 0, 0644, '0', 0).error().to_string(),
            fmt::format("`{}` is too long a name for the job's context", std::string(101, 'n')));
  // The checksum is the byte sum with the field as blanks.
  std::string x = write_tar_header("x", 0, 0644, '0', 0).value();
  const std::string sum = x.substr(148, 6);
  std::fill(x.begin() + 148, x.begin() + 156, ' ');
  uint64_t total = 0;
  for (unsigned char c : x) total += c;
  EXPECT_EQ(sum, fmt::format("{:06o}", total));

  const fs::path file = tmp.path() / "data";
  std::ofstream(file) << "file bytes";
  ::chmod(file.c_str(), 0750);
  const fs::path archive = tmp.path() / "context.tar.gz";
  auto size = pack_context(archive, {ContextBytes{"a/x", 0644, "x"}, ContextBytes{"a/b/c.txt", 0600, "c"},
                                     ContextFile{"bin/tool", file}});
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, fs::file_size(archive));
  EXPECT_FALSE(pack_context(archive, {}));  // never over an existing file
  const std::string listing = [&] {
    std::string out;
    FILE* p = ::popen(fmt::format("tar -tvzf {}", archive.string()).c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
  }();
  for (const char* line : {"drwxr-xr-x 0/0               0", " a\n", " a/b\n", "-rwxr-x--- 0/0              10",
                           " bin/tool\n", "-rw------- 0/0               1"})
    EXPECT_TRUE(listing.contains(line)) << line << "\n" << listing;
}

// The rented runners no run holds: a job this install submitted that the
// service still runs while nothing here follows it is cancelled once and
// forgotten; a followed one, one a run on disk names, another tenant's and
// one of no record here are left alone; an ended one is forgotten.
TEST_F(Brindlow, RentedRunnersNoRunHoldsAreCancelledOnce) {
  halvorix::testing::FakeRunnerService service;
  const config::Backend entry = entry_for(service);
  const BrindlowClient client = make_client(service.url(), service.key());
  int made_count = 0;
  auto submit = [&](const std::string& command) {
    const fs::path archive = dir / fmt::format("context-{}.tar.gz", ++made_count);
    auto bytes = pack_context(archive, {ContextBytes{"job.sh", 0644, command + "\n"}});
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    auto made = create_job(client, "bash job.sh", "small", 60, *bytes);
    EXPECT_TRUE(made && made->context_upload_url) << (made ? "" : made.error().to_string());
    EXPECT_TRUE(upload_context(client, *made->context_upload_url, archive));
    EXPECT_TRUE(submit_job(client, made->job_id));
    return made->job_id;
  };
  // The running ones wait for the test's word.
  const fs::path go = dir / "go";
  struct Go {
    fs::path file;
    ~Go() { std::ofstream(file) << ""; }
  } go_on_exit{go};
  const std::string waits = fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done", go.string());
  const std::string lost = submit(waits);
  const std::string followed = submit(waits);
  const std::string others = submit(waits);
  const std::string ended = submit("true");
  const std::string strangers = submit(waits);  // not this install's
  const std::string on_disk = submit(waits);    // a run on disk names it
  ASSERT_TRUE(halvorix::testing::eventually([&] {
    for (const auto& j : service.jobs())
      if (j.id == ended) return j.state == "succeeded";
    return false;
  }));
  with_account("rented", entry, [&](BrindlowAccount& r) {
    r.ours = {{lost, "acme"}, {followed, "acme"}, {others, "other"}, {ended, "acme"}, {on_disk, "acme"}};
    r.followed.insert(followed);
  });

  auto reaped = reap_rented_runners("acme", "rented", entry, {on_disk});
  ASSERT_TRUE(reaped) << reaped.error().to_string();
  EXPECT_EQ(*reaped, (std::vector<ReapedRunner>{
                         {"rented", fmt::format("a rented runner of job {} held by no running check: cancelled", lost)}}));
  EXPECT_EQ(service.cancelled(), std::vector<std::string>{lost});
  std::map<std::string, std::string> ours;
  with_account("rented", entry, [&](BrindlowAccount& r) { ours = r.ours; });
  EXPECT_EQ(ours, (std::map<std::string, std::string>{{followed, "acme"}, {others, "other"}, {on_disk, "acme"}}));
  // Kept on disk for a daemon after this one.
  const auto file = fs::directory_iterator(dir / "backends-state")->path();
  const auto kept = nlohmann::json::parse(base::read_file_if_exists(file).value().value());
  EXPECT_EQ(kept["ours"], nlohmann::json({{followed, "acme"}, {others, "other"}, {on_disk, "acme"}}));

  auto again = reap_rented_runners("acme", "rented", entry, {on_disk});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(service.cancelled(), std::vector<std::string>{lost});
}

}  // namespace
}  // namespace halvorix::exec::brindlow_backend_test
