#pragma once
// Shared pieces of the runner's tests: real bash runs, a local machine
// backend in a temporary work dir, fake programs written as scripts.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "bound/child_process.hpp"
#include "config/backend.hpp"
#include "exec/machine_backend.hpp"
#include "exec/process_run.hpp"
#include "exec/progress_watch.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::fixtures {

// Runs bash with a script (argument or standard input); stdout, and the status.
inline bound::Finished bash(const std::string& script, std::optional<std::string> input = std::nullopt,
                            std::map<std::string, std::optional<std::string>> env = {}) {
  bound::Command c = input ? bound::Command("bash", {"--noprofile", "--norc", "-s"})
                           : bound::Command("bash", {"--noprofile", "--norc", "-c", script});
  c.env = std::move(env);
  auto r = bound::run_bounded(c, input ? std::optional<std::string_view>(*input) : std::nullopt,
                              std::chrono::seconds(60));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : bound::Finished{};
}

// Jobs run as login shells: the tests give them a home of their own, so a
// login profile of the machine's user (a version manager's rehash, say)
// neither slows them nor makes them wait on each other.
inline void quiet_home() {
  static const testing::TempDir home = [] {
    testing::TempDir d("halvorix-home");
    ::setenv("HOME", d.path().c_str(), 1);
    return d;
  }();
}

// Runs a wrapped text on bash's standard input, kept open as the runner
// keeps it (closing it stops a wrapped job).
inline RunResult wrapped_run(const std::string& text, std::map<std::string, std::optional<std::string>> env = {},
                             std::chrono::seconds limit = std::chrono::seconds(60),
                             seam::Cancel cancel = seam::new_cancel()) {
  quiet_home();
  ProcessRun run;
  run.command = bound::Command("bash", {"--noprofile", "--norc", "-s"});
  run.command.env = std::move(env);
  run.input = text;
  run.limit = limit;
  run.cancel = cancel;
  run.keep_stdin_open = true;
  auto r = run_process(run);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : RunResult{};
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// An executable shell script at `p`.
inline void write_program(const std::filesystem::path& p, std::string_view body) {
  write_file(p, fmt::format("#!/bin/bash\n{}", body));
  ::chmod(p.c_str(), 0755);
}

// This machine, running checks as the test's own user, in `workdir`.
inline config::Backend local_entry(const std::filesystem::path& workdir, uint32_t capacity = 0) {
  config::Backend b;
  b.kind = config::Kind::local;
  b.unsafe_same_user = true;
  b.workdir = workdir.string();
  b.capacity = capacity;
  return b;
}

// True when the process is gone or only a zombie.
inline bool process_gone(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Shell lines that start `command` in a session of its own (out of the
// job's group), write its pid to `pidfile`, and wait until it has left.
inline std::string escape(std::string_view command, std::string_view pidfile) {
  return fmt::format(
      "setsid {} & e=$!; echo $e > {}\n"
      "while [ \"$(ps -o sid= -p $e | tr -d ' ')\" != \"$e\" ]; do sleep 0.05; done\n",
      command, pidfile);
}

// A name for backends unique to the test, so the process-wide run tables of
// one test never see another's runs.
inline std::string unique_name(std::string_view stem) {
  static int n = 0;
  return fmt::format("{}-{}-{}", stem, ::getpid(), ++n);
}

// A local machine backend over a temporary work dir, and run requests on a
// lease of it as tenant "acme".
struct LocalMachine {
  explicit LocalMachine(const char* stem) : dir(stem) { quiet_home(); }
  testing::TempDir dir;
  MachineBackend m{unique_name("here"), local_entry(dir.path() / "work")};
  RunRequest request(std::string script, std::string_view job = "o/r") {
    RunRequest r;
    auto lease = m.acquire("acme", job);
    EXPECT_TRUE(lease) << (lease ? "" : lease.error().to_string());
    r.name = lease ? lease->id : "";
    r.tenant = "acme";
    r.dir = lease ? lease->dir : "";
    r.script = std::move(script);
    r.limit_secs = 60;
    return r;
  }
};

// While it lives, the watchdog samples a check's real processes without the
// run-queue figures by which it tells a starved check: on a loaded machine a
// silent check's processes really do wait for the processor, and the test is
// of the quiet rule, not of the machine's load.
struct NoStarving {
  NoStarving() {
    set_watch_seams(WatchSeams{nullptr, [](uint32_t pid) {
                                 std::optional<WatchSample> s = sample_group(pid);
                                 if (s) {
                                   s->runnable = false;
                                   s->waits_known = false;
                                 }
                                 return s;
                               }});
  }
  ~NoStarving() { set_watch_seams({}); }
  NoStarving(const NoStarving&) = delete;
  NoStarving& operator=(const NoStarving&) = delete;
};

// A backend of one machine that only runs scripts: whatever a test does not
// give it takes no check, follows no run and always connects.
class ScriptOnlyBackend : public ComputeBackend {
 public:
  BackendProfile profile() const override { return {}; }
  std::optional<std::string> check_fit(const JobNeed&) const override { return std::nullopt; }
  FullEstimate full_reason(double secs) const override { return FullEstimate{std::nullopt, secs, 0, 0, true}; }
  RunningCount running_count() const override { return {}; }
  Result<Lease> acquire_with(std::string_view, std::string_view, const JobNeed&) override { return fail("no"); }
  Result<RunResult> run_check(const RunRequest&, const seam::Cancel&, const OutputSink&,
                              const CheckContext&) override {
    return fail("not run here");
  }
  void adopt(const Lease&) override {}
  Result<RunResult> probe(const RunSlot&, std::string_view, uint64_t, std::optional<uint64_t>,
                          const seam::Cancel&) override {
    return fail("not run here");
  }
  void release(const Lease&) override {}
  Status test_connection() override { return ok(); }
};

}  // namespace halvorix::exec::fixtures
