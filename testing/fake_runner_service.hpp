#pragma once
// A fake of the rented-runner service's jobs API for tests: plain HTTP on
// 127.0.0.1. It creates jobs, takes each job's uploaded context (a gzip tar
// it unpacks with tar), runs the job's command with bash in the unpacked
// directory as a child process, and serves the job's record and its log in
// chunks. Every API call must carry the bearer key; the upload must not.
//
//   testing::FakeRunnerService service;
//   api_url: service.url(), key: service.key()
//   service.refuse_next_create(429, "too many requests: 5 creates per hour");
//   service.lose_next_runner();  // the job ends "failed" with no exit code

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorix::testing {

struct FakeRunnerJob {
  std::string id;
  std::string command;
  std::string runner_size;
  uint64_t timeout_seconds = 0;
  uint64_t context_bytes = 0;
  uint64_t uploaded_bytes = 0;
  bool upload_had_authorization = false;
  std::string state;  // created, queued, running, succeeded, failed, cancelled
  std::optional<int> exit_code;
  std::string output;
  std::string dir;  // where its context was unpacked
};

class FakeRunnerService {
 public:
  struct Options {
    std::string key = "brindlow-test-key-0123456789";
    // Set in each job's environment beside PATH and HOME (a bucket's CA...).
    std::map<std::string, std::string> env;
  };
  FakeRunnerService();
  explicit FakeRunnerService(Options options);
  ~FakeRunnerService();
  FakeRunnerService(const FakeRunnerService&) = delete;
  FakeRunnerService& operator=(const FakeRunnerService&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  const std::string& key() const;

  // The next POST /jobs is answered with this status and {"error": text}.
  void refuse_next_create(int status, std::string text);
  // The next job submitted loses its runner once it runs: the job ends
  // "failed" with no exit code.
  void lose_next_runner();
  // Creations refused with 429 once this many were made (0: no limit).
  void set_creations_per_hour(uint32_t n);

  std::vector<FakeRunnerJob> jobs() const;
  size_t creations() const;
  size_t requests_without_key() const;  // API calls refused for their key
  std::vector<std::string> cancelled() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace halvorix::testing
