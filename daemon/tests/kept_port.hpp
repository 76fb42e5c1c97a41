#pragma once
// A daemon started again on the port its first start took, so the UI's
// address (and the statuses' links to it) stay the same over restarts, as
// they do on an install whose address is set.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/tests/daemon_proc.hpp"

namespace halvorix::daemon::kept_port {

class KeptPort {
 public:
  // Started and serving (its output says why not otherwise).
  std::unique_ptr<daemon_proc::DaemonProc> start(const std::filesystem::path& home, const std::filesystem::path& ca) {
    auto d = std::make_unique<daemon_proc::DaemonProc>(
        home, daemon_proc::Env{{"SSL_CERT_FILE", ca.string()}, {"GIT_SSL_CAINFO", std::nullopt}},
        std::vector<std::string>{"daemon", "--bind", bind_});
    if (!d->wait_for("serving 1 tenant(s)")) return d;
    const std::string err = d->err();
    const size_t on = err.find("serving 1 tenant(s) on ");
    if (on != std::string::npos) bind_ = err.substr(on + 23, err.find(';', on) - on - 23);
    return d;
  }

 private:
  std::string bind_ = "127.0.0.1:0";
};

}  // namespace halvorix::daemon::kept_port
