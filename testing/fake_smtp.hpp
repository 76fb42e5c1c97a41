#pragma once
// A mail server of ours on 127.0.0.1 for the tests of the mail channel: it
// greets, answers EHLO (offering STARTTLS or not), starts TLS with the
// certificate it is given, takes AUTH PLAIN, MAIL, RCPT and DATA, and keeps
// what it was told. One connection at a time, each on its own thread.

#include <cstdint>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_tls.hpp"

namespace halvorix::testing {

class FakeSmtp {
 public:
  struct Options {
    bool offer_starttls = true;
    TestCertificates certs;                      // presented after STARTTLS
    std::map<std::string, std::string> replies;  // a command's first word (or "RCPT <addr>") -> its whole reply
  };
  // What one connection was told.
  struct Session {
    std::vector<std::string> commands;  // each line as it came, without CR LF
    bool tls = false;                   // STARTTLS was taken and the handshake finished
    std::string auth;                   // the decoded AUTH PLAIN text
    std::string message;                // the bytes after DATA, up to the dot line
  };

  explicit FakeSmtp(Options options);
  ~FakeSmtp();
  FakeSmtp(const FakeSmtp&) = delete;
  FakeSmtp& operator=(const FakeSmtp&) = delete;

  uint16_t port() const { return port_; }
  std::vector<Session> sessions();
  // The sessions once `n` connections have ended (each ends when the client
  // hangs up or the fake is done with it).
  std::vector<Session> sessions_after(size_t n);

 private:
  void serve(int fd);

  Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
  std::vector<Session> sessions_;
  bool stopping_ = false;
};

}  // namespace halvorix::testing
