#include "testing/git_http_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace halvorix::testing {

namespace detail_git_http_backend {

std::string trim_header(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Splits CGI output into its header lines and body.
GitHttpReply parse_cgi(const std::string& out) {
  GitHttpReply reply;
  size_t end = out.find("\r\n\r\n");
  size_t skip = 4;
  if (const size_t lf = out.find("\n\n"); lf != std::string::npos && (end == std::string::npos || lf < end)) {
    end = lf;
    skip = 2;
  }
  if (end == std::string::npos) return GitHttpReply{500, {}, "the git backend gave no headers"};
  std::string_view head(out.data(), end);
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = trim_header(line.substr(0, colon));
    std::string value = trim_header(line.substr(colon + 1));
    if (name == "Status") reply.status = std::atoi(value.c_str());
    else reply.headers[name] = value;
  }
  reply.body = out.substr(end + skip);
  return reply;
}

}  // namespace detail_git_http_backend

GitHttpReply git_http_backend(const std::filesystem::path& bare, const GitHttpRequest& request) {
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("GIT_")) continue;
    vars.emplace_back(kv);
  }
  const std::filesystem::path dir = bare.lexically_normal();
  const std::string parent = dir.parent_path().string();
  const std::string name = dir.filename().string();
  vars.push_back("GIT_CONFIG_NOSYSTEM=1");
  vars.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  vars.push_back("GIT_PROJECT_ROOT=" + parent);
  vars.push_back("GIT_HTTP_EXPORT_ALL=1");
  vars.push_back("PATH_INFO=/" + name + "/" + request.path);
  vars.push_back("QUERY_STRING=" + request.query);
  vars.push_back("REQUEST_METHOD=" + request.method);
  vars.push_back("REMOTE_ADDR=127.0.0.1");
  if (!request.remote_user.empty()) vars.push_back("REMOTE_USER=" + request.remote_user);
  vars.push_back("CONTENT_LENGTH=" + std::to_string(request.body.size()));
  if (!request.content_type.empty()) vars.push_back("CONTENT_TYPE=" + request.content_type);
  if (!request.content_encoding.empty()) vars.push_back("HTTP_CONTENT_ENCODING=" + request.content_encoding);
  if (!request.git_protocol.empty()) vars.push_back("GIT_PROTOCOL=" + request.git_protocol);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string a0 = "git", a1 = "http-backend";
  char* argv[] = {a0.data(), a1.data(), nullptr};

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return GitHttpReply{500, {}, "no pipe"};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return GitHttpReply{500, {}, "no pipe"};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "git", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return GitHttpReply{500, {}, "git http-backend did not start"};
  }
  // The body goes in on a thread of its own while the answer comes out.
  std::thread feed([fd = in[1], &body = request.body] {
    ::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < body.size()) {
      const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(fd);
  });
  std::string output;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, size_t(n));
  }
  ::close(out[0]);
  feed.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output.empty()) return GitHttpReply{500, {}, "git http-backend said nothing"};
  return detail_git_http_backend::parse_cgi(output);
}

}  // namespace halvorix::testing
