#pragma once
// git's own smart-HTTP server (`git http-backend`) run as a CGI program for
// one request, so a loopback server of the tests can serve clones and
// fetches of a bare repository over a real git transport.

#include <filesystem>
#include <map>
#include <string>

namespace halvorix::testing {

struct GitHttpRequest {
  std::string method;        // "GET" or "POST"
  std::string path;          // under the repository: "info/refs", "git-upload-pack", ...
  std::string query;         // without "?"
  std::string content_type;  // the request's, when it has a body
  std::string content_encoding;
  std::string git_protocol;  // the "Git-Protocol" header ("version=2")
  std::string body;
  // The authenticated user, when the server checked one: git's backend
  // takes pushes (receive-pack) only from such a request.
  std::string remote_user;
};

struct GitHttpReply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Runs `git http-backend` for the bare repository `bare` (every repository
// exported, no user or system configuration). A backend that cannot start
// or says nothing gives 500.
GitHttpReply git_http_backend(const std::filesystem::path& bare, const GitHttpRequest& request);

}  // namespace halvorix::testing
