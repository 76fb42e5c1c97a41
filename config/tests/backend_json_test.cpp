// The backend's answer form beside its keyword pieces: each kind's word reads
// back as the kind, the supersede policy reads from its two JSON forms, and
// the answer writer leaves out what is false, zero or absent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "config/backend_json.hpp"
#include "config/check.hpp"

namespace halvorix::config::backend_json_test {
namespace {

using nlohmann::json;

TEST(BackendJson, KindWordsReadBackAndTheSupersedeFormsReadTheSame) {
  for (Kind k : {Kind::local, Kind::ssh, Kind::brindlow, Kind::host, Kind::ec2}) {
    Backend b;
    b.kind = k;
    // Only the kind is set, so the answer must be readable from that alone.
    const json written = backend_to_json(b).value();
    auto back = base::from_json<Backend>(written.dump());
    ASSERT_TRUE(back) << kind_word(k) << ": " << back.error().to_string();
    EXPECT_EQ(back->kind, k);
  }
  // The round trip would still pass if writer and reader changed a word together, so two words are
  // pinned as text.
  EXPECT_EQ(kind_word(Kind::brindlow), "brindlow");
  EXPECT_EQ(kind_word(Kind::ec2), "ec2");
  auto caps = base::from_json<Kind>(R"("EC2")");
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().to_string(), "data did not match any variant of untagged enum Kind");

  EXPECT_EQ(base::from_json<Supersede>(R"("finish")").value(), Supersede::finish);
  // The object form takes null as its value and nothing else, as the `1` below shows.
  EXPECT_EQ(base::from_json<Supersede>(R"( { "finish" : null } )").value(), Supersede::finish);
  EXPECT_FALSE(base::from_json<Supersede>(R"("stop")"));
  EXPECT_FALSE(base::from_json<Supersede>(R"({"finish":1})"));
}

TEST(BackendJson, WhatIsFalseZeroOrAbsentIsLeftOut) {
  Backend b;
  b.workdir = "/w";
  // These three paths are set, yet the keys must still be missing from the answer.
  b.key_file = "/k";
  b.cli = "/c";
  b.fetch_token_file = "/t";
  b.api_key = "the key itself";
  json o = backend_to_json(b).value();
  for (const char* k : {"key_file", "cli", "fetch_token_file", "unsafe_same_user", "capacity", "run_as", "key_secret",
                        "api_url", "binaries", "control", "bundles", "provider", "services", "ssh_command", "path",
                        "env", "commands", "max_cpu_pressure"})
    EXPECT_FALSE(o.contains(k)) << k;
  // Searches the whole dumped text, so the key would be found under whatever name it was written.
  EXPECT_EQ(o.dump().find("the key itself"), std::string::npos);
  // The same backend again: both keys appear once they hold something other than false or zero.
  b.unsafe_same_user = true;
  b.capacity = 1;
  o = backend_to_json(b).value();
  EXPECT_EQ(o["unsafe_same_user"], true);
  EXPECT_EQ(o["capacity"], 1);

  EXPECT_EQ(binary_to_json(Binary{"https://b", "ab", std::nullopt}).value(), (json{{"url", "https://b"}, {"sha256", "ab"}}));
  // The third key is the path, which the two-key answer above leaves out.
  EXPECT_EQ(binary_to_json(Binary{"https://b", "ab", "bin/x"}).value().size(), 3u);
  const json tuning = tuning_to_json(Tuning{}).value();
  // Tuning has 17 fields; the one left out is `deadband_secs`, whose default is 0. An unset
  // `setpoint_secs` is not left out but written as null.
  EXPECT_EQ(tuning.size(), 16u);
  EXPECT_FALSE(tuning.contains("deadband_secs"));
  EXPECT_TRUE(tuning["setpoint_secs"].is_null());
}

}  // namespace
}  // namespace halvorix::config::backend_json_test
