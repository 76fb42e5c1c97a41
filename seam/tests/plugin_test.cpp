// Plugins run as real child processes: one JSON request in, one JSON reply
// out, only PATH in their environment, stopped at their deadline.

#include "seam/plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace halvorix::seam::plugin_test {

namespace fs = std::filesystem;

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("hx-plugin-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A plugin whose body is this shell script.
  Plugin plugin(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0700);
    return Plugin{p.string(), "notify", std::chrono::seconds(60), nlohmann::json::object()};
  }
  std::string error_of(const Plugin& p) {
    auto r = call_plugin(p, "send", nlohmann::json::object());
    return r ? "(answered " + r->dump() + ")" : r.error().to_string();
  }
  fs::path dir_;
};

TEST_F(PluginTest, RepliesAndTheirErrors) {
  EXPECT_EQ(*call_plugin(plugin("null", "echo '{\"ok\":null}'"), "send", {}), nlohmann::json(nullptr));
  const Plugin noroute = plugin("noroute", "echo '{\"error\":\"no route\"}'");
  EXPECT_EQ(error_of(noroute), fmt::format("plugin {} `send`: no route", noroute.path));
  // `error` is looked at first, and its presence alone counts.
  const Plugin both = plugin("both", "echo '{\"ok\":1,\"error\":null}'");
  EXPECT_EQ(error_of(both), fmt::format("plugin {} `send`: null", both.path));
  const Plugin object = plugin("object", "echo '{\"error\":{\"code\":7}}'");
  EXPECT_EQ(error_of(object), fmt::format("plugin {} `send`: {{\"code\":7}}", object.path));
  const Plugin array = plugin("array", "echo '[1]'");
  EXPECT_EQ(error_of(array), fmt::format("plugin {} `send`: a reply with neither ok nor error", array.path));
  // A reply that is not JSON names the exit: a code, or none for a signal.
  const Plugin quiet = plugin("quiet", "exit 0");
  EXPECT_TRUE(error_of(quiet).starts_with(fmt::format("plugin {} `send` replied with no JSON (exit Some(0)): ", quiet.path)))
      << error_of(quiet);
  const Plugin killed = plugin("killed", "kill -9 $$");
  EXPECT_TRUE(error_of(killed).starts_with(fmt::format("plugin {} `send` replied with no JSON (exit None): ", killed.path)))
      << error_of(killed);
  // A non-zero exit with a sound reply is no error.
  EXPECT_EQ(*call_plugin(plugin("three", "echo '{\"ok\":3}'; exit 3"), "send", {}), 3);
}

TEST_F(PluginTest, RequestArgumentEnvironmentAndDeadline) {
  ::setenv("HX_PLUGIN_TEST_SECRET", "s3cret", 1);
  // The plugin echoes what it was given: its argument, its environment's
  // names and its request.
  const Plugin echo = plugin("echo",
                             "req=$(cat)\n"
                             "names=$(env | cut -d= -f1 | grep -v -x -e PWD -e SHLVL -e _ | sort | tr '\\n' ' ')\n"
                             "printf '{\"ok\":{\"arg\":\"%s\",\"env\":\"%s\",\"request\":%s}}' \"$1\" \"$names\" \"$req\"");
  Notice n{"move.red", "acme", "acme/web", "red", "check unit failed", std::nullopt, nlohmann::json{{"k", 1}}};
  Plugin p = echo;
  p.config = nlohmann::json{{"to", "ops"}};
  ASSERT_TRUE(send_notice(p, n));
  auto r = call_plugin(p, "send", nlohmann::json{{"x", 1}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)["arg"], "notify");
  EXPECT_EQ((*r)["env"], "PATH ");
  EXPECT_EQ((*r)["request"].dump(), R"({"args":{"x":1},"verb":"send"})");
  // The notice travels with its seven keys, absent ones as null.
  const Plugin keep = plugin("keep", "cat > " + (dir_ / "seen.json").string() + "; echo '{\"ok\":true}'");
  Plugin k = keep;
  k.config = nlohmann::json{{"to", "ops"}};
  ASSERT_TRUE(send_notice(k, n));
  std::ifstream seen(dir_ / "seen.json");
  const std::string got((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, R"({"args":{"config":{"to":"ops"},"notice":{"body":"check unit failed","data":{"k":1},)"
                 R"("event":"move.red","repo":"acme/web","tenant":"acme","title":"red","url":null}},"verb":"send"})");

  Plugin slow = plugin("slow", "sleep 30");
  slow.deadline = std::chrono::milliseconds(200);
  const std::string e = error_of(slow);
  EXPECT_TRUE(e.starts_with(fmt::format("plugin {} `send`: ", slow.path))) << e;
  EXPECT_NE(e.find("stopped at its deadline"), std::string::npos) << e;
}

}  // namespace halvorix::seam::plugin_test
