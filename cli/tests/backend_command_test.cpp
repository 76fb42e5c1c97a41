// `halvorix backend` on the daemon's own host: backends added, listed,
// changed, tested and removed through the install's backend ops, the key read
// from standard input and never from the argument list.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <fmt/core.h>

#include "cli/tests/binary_run.hpp"
#include "testing/fake_ec2.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::cli::backend_command_test {

using test::Ran;

class BackendCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = halvorix::testing::make_temp_dir("hx-backend-cmd");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  Ran run(const std::vector<std::string>& args, const std::string& input = "") {
    bound::Command c = test::halvorix_command(dir, args, {{"HALVORIX_HOME", (dir / "home").string()}});
    return test::ran_of(bound::run_bounded_with_input(c, input, std::chrono::seconds(60)));
  }
  std::filesystem::path dir;
};

TEST_F(BackendCommand, AddListEditTestRemove) {
  Ran r = run({"backend", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no backends: add one with `halvorix backend add <ec2|brindlow|local> <name>`\n");

  // A part of the key in the argument list is refused before anything is sent.
  r = run({"backend", "add", "ec2", "spot", "secret_access_key=x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "halvorix: Secret access key is part of the key: it is asked for, or read from stdin, never given "
                   "in the command line\n");
  r = run({"backend", "add", "ec2", "spot", "region=eu-north-1"});
  EXPECT_EQ(r.err, "halvorix: a EC2 backend has no field `region` (it has: access_key_id, secret_access_key, regions, "
                   "max_instances)\n");
  r = run({"backend", "add", "ec2", "spot", "regions"});
  EXPECT_EQ(r.err, "halvorix: `regions` is not field=value\n");
  // One line where two are needed: nothing is sent.
  r = run({"backend", "add", "ec2", "spot", "max-instances=8"}, "AKIAEXAMPLE\n");
  EXPECT_EQ(r.err, "halvorix: no Secret access key given\n");

  r = run({"backend", "add", "local", "here", "capacity=4"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "added here (local), compute id halvorix-1\n");
  r = run({"backend", "add", "brindlow", "runner", "concurrency=2"}, "rk-0123456789\n");
  ASSERT_EQ(r.code, 0) << r.err;
  std::ifstream file(dir / "home" / "backends.yaml");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("rk-0123456789"), std::string::npos) << text;

  r = run({"backend", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "here\thalvorix-1\tThis machine\tkey none needed\tuntested\tbreaker closed\tcapacity 4\tcapacity=4\n"
            "runner\thalvorix-2\tBrindlow\tkey set\tuntested\tbreaker closed\tcapacity 2\tconcurrency=2\n");

  r = run({"backend", "edit", "here"});
  EXPECT_EQ(r.err, "halvorix: nothing to change: give field=value, or --key\n");
  r = run({"backend", "edit", "nosuch", "capacity=1"});
  EXPECT_EQ(r.err, "halvorix: no backend is named `nosuch`\n");
  r = run({"backend", "edit", "here", "capacity="});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "edited here (compute id halvorix-1); its key kept\n");

  // A new key is read from standard input, never from the argument list.
  r = run({"backend", "edit", "runner", "--key"}, "rk-abcdefghij\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "edited runner (compute id halvorix-2); its key replaced\n");
  r = run({"backend", "edit", "runner", "--key"});
  EXPECT_EQ(r.err, "halvorix: no API key given\n");

  // The runner service is not in this build: the test says so, and exits 1.
  r = run({"backend", "test", "runner"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("runner: unreachable: ")) << r.out;

  r = run({"backend", "remove", "runner"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed runner\n");
  // `--json`: the answer itself.
  r = run({"backend", "remove", "runner", "--json"});
  EXPECT_EQ(r.err, "halvorix: no backend is named `runner`\n");
  r = run({"backend", "list", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["backends"][0]["name"], "here") << r.out;
  r = run({"backend", "list"});
  EXPECT_TRUE(r.out.starts_with("here\thalvorix-1\tThis machine\tkey none needed\tuntested\tbreaker closed\tcapacity ")) << r.out;
}

// An EC2 entry is tested against its provider (a fake of ours on
// loopback): the key is proved with one read-only call and the machines'
// ssh key is made and kept; a key the provider does not know is said to
// be invalid, in the provider's words.
TEST_F(BackendCommand, AnEc2EntryIsTestedAgainstItsProvider) {
  halvorix::testing::FakeEc2 ec2;
  const std::string key = ec2.key();
  const size_t colon = key.find(':');
  Ran r = run({"backend", "add", "ec2", "fleet", "regions=us-east-1"},
              key.substr(0, colon) + "\n" + key.substr(colon + 1) + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  r = run({"backend", "add", "ec2", "wrong", "regions=us-east-1"}, "AKIAUNKNOWN\nnot-the-secret\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::filesystem::path file = dir / "home" / "backends.yaml";
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (size_t at = 0; (at = text.find("    provider:\n", at)) != std::string::npos;) {
    at += std::string_view("    provider:\n").size();
    text.insert(at, fmt::format("      endpoint: {}\n", ec2.url()));
  }
  std::ofstream(file, std::ios::trunc) << text;

  r = run({"backend", "test", "fleet"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "fleet: connected\n") << r.err;
  r = run({"backend", "test", "wrong"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("wrong: key invalid: AuthFailure: ")) << r.out;
  r = run({"backend", "list"});
  EXPECT_TRUE(r.out.contains("fleet\thalvorix-1\tEC2\tkey set\tconnected")) << r.out;
}

// A machine that joined the install is listed and edited as the others
// are: only how many checks it takes at once, kept in its host record.
TEST_F(BackendCommand, AJoinedHostsEntryIsEdited) {
  const auto hosts = dir / "home" / "hosts";
  std::filesystem::create_directories(hosts);
  std::ofstream(hosts / "h_0123456789ab.json")
      << R"({"id": "h_0123456789ab", "name": "box", "key": "AAAA", "joined": 1, "token": "jt_1", "state": "active",)"
         R"( "workdir": "/w"})";
  Ran r = run({"backend", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Its compute id is given when the install first offers it.
  EXPECT_TRUE(r.out.starts_with("host-box\t")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\tJoined host\tkey none needed\tuntested\tbreaker closed\tcapacity headroom\n")) << r.out;
  r = run({"backend", "edit", "host-box", "regions=eu"});
  EXPECT_EQ(r.err, "halvorix: a Joined host backend has no field `regions` (it has: capacity)\n");
  r = run({"backend", "edit", "host-box", "--key"});
  EXPECT_EQ(r.err, "halvorix: nothing to change: give field=value, or --key\n");
  r = run({"backend", "edit", "host-box", "capacity=3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "edited host-box (compute id halvorix-1)\n");
  r = run({"backend", "list"});
  EXPECT_TRUE(r.out.starts_with("host-box\thalvorix-1\tJoined host\tkey none needed\tuntested\tbreaker closed\t"
                                "capacity 3\tcapacity=3\n"))
      << r.out;
  std::ifstream record(hosts / "h_0123456789ab.json");
  const std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"capacity\": 3"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / "backends.yaml"));
  r = run({"backend", "edit", "host-box", "capacity="});
  ASSERT_EQ(r.code, 0) << r.err;
  r = run({"backend", "list"});
  EXPECT_NE(r.out.find("capacity headroom"), std::string::npos) << r.out;
}

}  // namespace halvorix::cli::backend_command_test
