#pragma once
// The built `halvorix` run as a child process on a home of its own (or
// logged in to a stand-in install), and the small git repos its tests run it
// in.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bound/child_process.hpp"
#include "testing/git_repo.hpp"
#include "testing/test_tls.hpp"

#ifndef HALVORIX_BIN
#error "HALVORIX_BIN names the halvorix executable under test"
#endif

namespace halvorix::cli::test {

using Env = std::map<std::string, std::optional<std::string>>;

// What a run printed and the code it ended with (-1 when it did not exit).
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// The executable with `args`, its home at `home` and no variable that
// could give it a login or a CA from outside; `overrides` then set or clear
// variables of their own.
inline bound::Command halvorix_command(const std::filesystem::path& home, const std::vector<std::string>& args,
                                       const Env& overrides = {}) {
  bound::Command c(HALVORIX_BIN, args);
  c.env = {{"HOME", home.string()},         {"XDG_CONFIG_HOME", std::nullopt}, {"HALVORIX_HOME", std::nullopt},
           {"HALVORIX_URL", std::nullopt},  {"HALVORIX_TOKEN", std::nullopt},  {"HALVORIX_CA", std::nullopt},
           {"HALVORIX_CA_FP", std::nullopt}, {"SSL_CERT_FILE", std::nullopt}};
  for (const auto& [name, value] : overrides) c.env[name] = value;
  return c;
}

// The run as a `Ran`; a run that could not be made fails the test.
inline Ran ran_of(const Result<bound::Finished>& done) {
  if (!done) {
    ADD_FAILURE() << done.error().to_string();
    return {};
  }
  return Ran{done->exited() ? done->code() : -1, done->out, done->err};
}

// A repo with one commit and `origin` as its remote, on `branch` when given.
inline testing::GitRepo repo_with_origin(const std::string& origin,
                                         const std::optional<std::string>& branch = std::nullopt) {
  auto repo = testing::GitRepo::init();
  repo.commit_files({{"README", "hi\n"}}, "first");
  repo.git({"remote", "add", "origin", origin});
  if (branch) repo.git({"switch", "-q", "-c", *branch});
  return repo;
}

// The executable logged in through the environment (`HALVORIX_URL`,
// `HALVORIX_TOKEN`) to a stand-in install on loopback TLS, whose CA its home
// holds, run in a directory.
class InstallBinary : public ::testing::Test {
 protected:
  InstallBinary() { std::ofstream(home_.path() / "ca.pem") << testing::test_certificates().ca_pem; }

  bound::Command command_in(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const std::string& url) {
    bound::Command c = halvorix_command(home_.path(), args,
                                        {{"HALVORIX_URL", url},
                                         {"HALVORIX_TOKEN", "hvx_agent"},
                                         {"HALVORIX_CA", (home_.path() / "ca.pem").string()}});
    c.cwd = dir.string();
    return c;
  }
  Ran run_in(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& url) {
    return ran_of(bound::run_bounded_no_input(command_in(dir, args, url), std::chrono::seconds(60)));
  }

  testing::GitTempDir home_;
};

}  // namespace halvorix::cli::test
