#include "testing/fake_runner_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace halvorix::testing {

namespace detail_fake_runner_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct Job {
  FakeRunnerJob view;
  std::vector<std::string> chunks;
  std::string created_at, queued_at, started_at, completed_at;
  pid_t pid = 0;
  bool lose = false;
};

}  // namespace detail_fake_runner_service

struct FakeRunnerService::State {
  using Job = detail_fake_runner_service::Job;
  using tcp = boost::asio::ip::tcp;
  Options options;
  uint16_t port = 0;
  mutable std::mutex lock;
  std::map<std::string, detail_fake_runner_service::Job> jobs;
  std::vector<std::string> order;
  std::vector<std::string> cancelled;
  std::optional<std::pair<int, std::string>> refuse_create;
  bool lose_next = false;
  uint32_t per_hour = 0;
  size_t creations = 0;
  size_t unkeyed = 0;
  uint64_t next_id = 1;
  std::string root;  // where jobs are unpacked

  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex conns_lock;
  std::vector<std::thread> threads;  // connections and runners
  std::set<int> fds;

  // Runs `argv` in `dir` with the jobs' environment, its output (both
  // streams) to `fd_out`; the child's pid.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, int fd_out) {
    std::vector<std::string> env_text = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir, "LANG=C"};
    for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fd_out, 1);
      ::dup2(fd_out, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve("/bin/bash", av.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Unpacks the job's context and runs its command, its output in chunks.
  void run_job(const std::string& id) {
    std::string dir, command;
    bool lose = false;
    {
      std::lock_guard g(lock);
      Job& j = jobs.at(id);
      dir = j.view.dir;
      command = j.view.command;
      lose = j.lose;
    }
    int sink[2];
    if (::pipe2(sink, O_CLOEXEC) != 0) return;
    const pid_t tar = spawn({"bash", "-c", "tar -xzf ../context.tar.gz"}, dir, sink[1]);
    int status = 0;
    ::waitpid(tar, &status, 0);
    pid_t pid = 0;
    // A lost runner: the job's shell dies under it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      pid = spawn({"bash", "-c", lose ? std::string("kill -KILL $$") : command}, dir, sink[1]);
    ::close(sink[1]);
    {
      std::lock_guard g(lock);
      Job& j = jobs.at(id);
      j.pid = pid;
      j.view.state = "running";
      j.started_at = detail_fake_runner_service::utc_now();
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(sink[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard g(lock);
      Job& j = jobs.at(id);
      j.chunks.emplace_back(buf, static_cast<size_t>(n));
      j.view.output.append(buf, static_cast<size_t>(n));
    }
    ::close(sink[0]);
    int rc = 0;
    if (pid > 0) ::waitpid(pid, &rc, 0);
    std::lock_guard g(lock);
    Job& j = jobs.at(id);
    j.completed_at = detail_fake_runner_service::utc_now();
    if (j.view.state == "cancelled") return;
    if (j.lose || pid <= 0 || !WIFEXITED(rc)) {
      j.view.state = "failed";
      return;
    }
    j.view.exit_code = WEXITSTATUS(rc);
    j.view.state = *j.view.exit_code == 0 ? "succeeded" : "failed";
  }

  nlohmann::json record(const detail_fake_runner_service::Job& j) const {
    nlohmann::json r = {{"job_id", j.view.id}, {"state", j.view.state}, {"created_at", j.created_at},
                        {"queued_at", j.queued_at.empty() ? nlohmann::json(nullptr) : nlohmann::json(j.queued_at)}};
    if (!j.started_at.empty()) r["started_at"] = j.started_at;
    r["completed_at"] = j.completed_at.empty() ? nlohmann::json(nullptr) : nlohmann::json(j.completed_at);
    const bool ended = j.view.state == "succeeded" || j.view.state == "failed" || j.view.state == "cancelled";
    if (ended) r["conclusion"] = j.view.state;
    if (j.view.exit_code) r["exit_code"] = *j.view.exit_code;
    if (j.lose && ended) r["failure_reason"] = "the runner was lost";
    return r;
  }

  std::pair<int, nlohmann::json> answer(const boost::beast::http::request<boost::beast::http::string_body>& req) {
    namespace http = boost::beast::http;
    const std::string target(req.target());
    const std::string method(req.method_string());
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    auto error = [](int status, std::string text) { return std::pair{status, nlohmann::json{{"error", text}}}; };
    // The context upload: no bearer key goes there.
    if (method == "PUT" && path.starts_with("/upload/")) {
      std::lock_guard g(lock);
      auto it = jobs.find(path.substr(8));
      if (it == jobs.end()) return error(404, "no such upload");
      Job& j = it->second;
      j.view.uploaded_bytes = req.body().size();
      j.view.upload_had_authorization = req.find(http::field::authorization) != req.end();
      std::ofstream(std::filesystem::path(j.view.dir).parent_path() / "context.tar.gz", std::ios::binary) << req.body();
      return {200, nlohmann::json::object()};
    }
    if (req[http::field::authorization] != "Bearer " + options.key) {
      std::lock_guard g(lock);
      ++unkeyed;
      return error(401, "invalid API key");
    }
    std::unique_lock g(lock);
    if (method == "POST" && path == "/jobs") {
      if (refuse_create) {
        auto [status, text] = *refuse_create;
        refuse_create.reset();
        return error(status, text);
      }
      if (per_hour != 0 && creations >= per_hour)
        return error(429, fmt::format("too many requests: {} creates per hour", per_hour));
      const auto body = nlohmann::json::parse(req.body(), nullptr, false);
      if (!body.is_object()) return error(400, "not JSON");
      Job j;
      j.view.id = fmt::format("job-{}", next_id++);
      j.view.command = body.value("command", "");
      j.view.runner_size = body.value("runner_size", "");
      j.view.timeout_seconds = body.value("timeout_seconds", uint64_t(0));
      j.view.context_bytes = body.value("context_bytes", uint64_t(0));
      j.view.state = "created";
      const auto dir = std::filesystem::path(root) / j.view.id / "ctx";
      std::filesystem::create_directories(dir);
      j.view.dir = dir.string();
      j.created_at = detail_fake_runner_service::utc_now();
      ++creations;
      const std::string id = j.view.id;
      order.push_back(id);
      jobs.emplace(id, std::move(j));
      return {201, {{"job_id", id}, {"context_upload_url", fmt::format("http://127.0.0.1:{}/upload/{}", port, id)}}};
    }
    if (method == "GET" && path == "/jobs") {
      nlohmann::json list = nlohmann::json::array();
      for (const std::string& id : order) list.push_back(record(jobs.at(id)));
      return {200, {{"jobs", list}}};
    }
    if (!path.starts_with("/jobs/")) return error(404, "no such path");
    std::string rest = path.substr(6);
    const size_t slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    const std::string verb = slash == std::string::npos ? "" : rest.substr(slash + 1);
    auto it = jobs.find(id);
    if (it == jobs.end()) return error(404, "no such job");
    Job& j = it->second;
    if (method == "GET" && verb.empty()) return {200, record(j)};
    if (method == "POST" && verb == "submit") {
      if (j.view.uploaded_bytes == 0 || j.view.uploaded_bytes != j.view.context_bytes)
        return error(409, "the job's context was not uploaded");
      j.view.state = "queued";
      j.queued_at = detail_fake_runner_service::utc_now();
      j.lose = std::exchange(lose_next, false);
      std::lock_guard c(conns_lock);
      threads.emplace_back([this, id] { run_job(id); });
      return {200, {{"job_id", id}, {"state", "queued"}}};
    }
    if (method == "POST" && verb == "cancel") {
      cancelled.push_back(id);
      if (j.view.state == "succeeded" || j.view.state == "failed") return error(409, "the job has ended");
      j.view.state = "cancelled";
      if (j.pid > 0) ::kill(-j.pid, SIGKILL);
      return {200, {{"job_id", id}, {"state", "cancelled"}}};
    }
    if (method == "GET" && verb == "logs") {
      uint64_t cursor = 0;
      if (query.starts_with("cursor=")) cursor = std::stoull(query.substr(7));
      nlohmann::json chunks = nlohmann::json::array();
      uint64_t at = cursor;
      for (; at < j.chunks.size() && at < cursor + 20; ++at) chunks.push_back(j.chunks[at]);
      const bool ended = j.view.state == "succeeded" || j.view.state == "failed" || j.view.state == "cancelled";
      return {200, {{"chunks", chunks}, {"next_cursor", at}, {"complete", ended && at == j.chunks.size()}}};
    }
    return error(404, "no such path");
  }

  void serve(tcp::socket socket) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    beast::error_code ec;
    beast::flat_buffer buffer;
    while (!ec) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      const auto& req = parser.get();
      auto [status, body] = answer(req);
      http::response<http::string_body> res{http::status(status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = body.dump();
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (!req.keep_alive()) break;
    }
  }

  void start() {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] {
      for (;;) {
        beast::error_code ec;
        tcp::socket socket(ioc);
        acceptor.accept(socket, ec);
        if (stopping) break;
        if (ec) continue;
        std::lock_guard g(conns_lock);
        const int fd = socket.native_handle();
        fds.insert(fd);
        threads.emplace_back([this, fd, s = std::move(socket)]() mutable {
          serve(std::move(s));
          std::lock_guard g2(conns_lock);
          fds.erase(fd);
        });
      }
    });
  }

  void stop() {
    stopping = true;
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard g(lock);
      for (auto& [id, j] : jobs)
        if (j.pid > 0 && (j.view.state == "running" || j.view.state == "queued")) ::kill(-j.pid, SIGKILL);
    }
    std::vector<std::thread> all;
    {
      std::lock_guard g(conns_lock);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
      all.swap(threads);
    }
    for (auto& t : all) t.join();
    boost::beast::error_code ec;
    acceptor.close(ec);
  }
};

FakeRunnerService::FakeRunnerService() : FakeRunnerService(Options{}) {}
FakeRunnerService::FakeRunnerService(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  char tmpl[] = "/tmp/fake-runner-XXXXXX";
  state_->root = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  state_->start();
}
FakeRunnerService::~FakeRunnerService() {
  state_->stop();
  std::error_code ec;
  std::filesystem::remove_all(state_->root, ec);
}

std::string FakeRunnerService::url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }
const std::string& FakeRunnerService::key() const { return state_->options.key; }

void FakeRunnerService::refuse_next_create(int status, std::string text) {
  std::lock_guard g(state_->lock);
  state_->refuse_create = std::pair{status, std::move(text)};
}
void FakeRunnerService::lose_next_runner() {
  std::lock_guard g(state_->lock);
  state_->lose_next = true;
}
void FakeRunnerService::set_creations_per_hour(uint32_t n) {
  std::lock_guard g(state_->lock);
  state_->per_hour = n;
}
std::vector<FakeRunnerJob> FakeRunnerService::jobs() const {
  std::lock_guard g(state_->lock);
  std::vector<FakeRunnerJob> out;
  for (const std::string& id : state_->order) out.push_back(state_->jobs.at(id).view);
  return out;
}
size_t FakeRunnerService::creations() const {
  std::lock_guard g(state_->lock);
  return state_->creations;
}
size_t FakeRunnerService::requests_without_key() const {
  std::lock_guard g(state_->lock);
  return state_->unkeyed;
}
std::vector<std::string> FakeRunnerService::cancelled() const {
  std::lock_guard g(state_->lock);
  return state_->cancelled;
}

}  // namespace halvorix::testing
