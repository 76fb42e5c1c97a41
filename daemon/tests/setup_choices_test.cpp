// The setup's choices put into force: each runs the install's ops (the real
// ones for tenants and the backends file, a recording stand-in for the ops
// that reach a forge or a relay) and records its step; the compute step's
// edits of the install's backends file.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/setup_choices.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/web/ui_address.hpp"

namespace halvorix::daemon::setup_choices_test {

using json = nlohmann::json;

// The tests drive the setup's functions through one SetupContext over a fresh temporary home, then
// check the lines returned, the op calls gathered in `asked`, and the step records read back from
// disk. ctx.run notes a call first, then returns the canned result from `answers` if that op has
// one, and otherwise runs the real op on the home. A canned answer must therefore be set before
// the choice that needs it, and it stays in force until overwritten. Within a test, later
// expectations build on the tenants and backends that earlier lines left behind.
class SetupChoicesTest : public boot_fixture::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // A fatal assertion inside a helper returns only from that helper, so without this wrapper
    // SetUp would go on and dereference a `home` that was never filled.
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home, dir / "home"));
    ctx.home = home->path;
    ctx.tenants = [this] { return list_tenants(*home); };
    // The call is noted before the lookup, so canned and real ops both count, and an unchanged
    // `asked.size()` shows that no op was run. A missing tenant is noted as "".
    ctx.run = [this](const std::optional<std::string>& tenant, std::string_view op, const json& args) -> Result<json> {
      asked.push_back({tenant.value_or(""), std::string(op), args});
      if (auto canned = answers.find(std::string(op)); canned != answers.end()) return canned->second;
      return run_host_call_here(*home, tenant, op, args);
    };
  }
  // Reads the record from disk at each call, so it sees what a choice really wrote. nullopt means
  // the step has no record at all.
  std::optional<StepRecord> step(const std::string& id) const {
    const InstallRecord r = read_install_json(home->path);
    auto it = r.steps.find(id);
    if (it == r.steps.end()) return std::nullopt;
    return it->second;
  }
  std::string backends_text() const { return slurp(home->path / "backends.yaml"); }

  struct Asked {
    std::string tenant, op;
    json args;
  };
  std::unique_ptr<Home> home;
  SetupContext ctx;
  std::vector<Asked> asked;
  // Keyed by the op's name alone: the same answer comes back whatever the tenant or the arguments.
  std::map<std::string, Result<json>> answers;
};

TEST_F(SetupChoicesTest, TenantsAndTheOpsOfEachStep) {
  ASSERT_TRUE(apply_tenant_choice(ctx, "acme"));
  auto second = apply_tenant_choice(ctx, "beta");
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->lines, std::vector<std::string>{"Tenant beta created. The daemon starts serving it in a few seconds."});
  EXPECT_EQ(step("tenants")->note, "acme, beta");  // every tenant, not only the new one

  // Only the op is canned, so the trimming still happens in the code under test: "   " is reduced
  // to nothing and refused, while " tok \n" reaches the op as "tok".
  answers["set_forge_token"] = json{{"stored", true}};
  EXPECT_EQ(apply_forge_choice(ctx, "acme", "   ").error().to_string(), "no token on stdin");
  ASSERT_TRUE(apply_forge_choice(ctx, "acme", " tok \n"));
  EXPECT_EQ(asked.back().args, (json{{"token", "tok"}}));
  EXPECT_EQ(asked.back().tenant, "acme");
  EXPECT_EQ(step("forge")->note, "acme");

  answers["repo_add"] = json{{"repo", "o/r"}};
  auto repo = apply_repo_choice(ctx, "acme", "o/r", "gitea", "https://git.example", "");
  ASSERT_TRUE(repo);
  // The whole object is compared, so this also shows that the empty last argument is left out
  // rather than sent as "".
  EXPECT_EQ(asked.back().args, (json{{"repo", "o/r"}, {"forge", "gitea"}, {"root", "https://git.example"}}));
  EXPECT_EQ(repo->lines, std::vector<std::string>{"Added o/r to acme."});

  // Neither webhook call below runs an op. The http address is refused before anything is
  // recorded, while nullopt is a valid choice and is recorded as "polling".
  const size_t before = asked.size();
  EXPECT_EQ(apply_webhooks_choice(ctx, "acme", std::string("http://hooks.example")).error().to_string(),
            "the public address starts https://");
  EXPECT_FALSE(step("webhooks"));
  EXPECT_EQ(apply_webhooks_choice(ctx, "acme", std::nullopt)->lines,
            std::vector<std::string>{"Polling alone: a push is seen at the next look."});
  EXPECT_EQ(asked.size(), before);
  EXPECT_EQ(step("webhooks")->note, "polling");

  answers["update_channel"] = json{{"ok", true}};
  ASSERT_TRUE(apply_updates_choice(ctx, "acme", " https://dl.example ", ""));
  EXPECT_EQ(asked.back().args, (json{{"url", "https://dl.example"}, {"pin", ""}}));
  ASSERT_TRUE(apply_updates_choice(ctx, "acme", "o/r", "1.2"));
  EXPECT_EQ(asked.back().args, (json{{"tenant", "acme"}, {"repo", "o/r"}, {"pin", "1.2"}}));

  answers["cloud_connect"] = json{{"link", "wss://relay/x"}, {"hash", 7}};
  auto cloud = apply_cloud_choice(ctx, "acme", "");
  ASSERT_TRUE(cloud);
  // An empty address falls back to the default relay, and the step's note names that relay rather
  // than the empty input.
  EXPECT_EQ(asked.back().args["url"], std::string(kDefaultRelay));
  EXPECT_EQ(step("cloud")->note, std::string(kDefaultRelay));
  EXPECT_EQ(cloud->lines[1], "link: wss://relay/x");
  // The answer's hash is the number 7, not a string, so the line shows an empty value instead of
  // the call failing.
  EXPECT_EQ(cloud->lines[2], "hash: ");

  // The op itself succeeds here, but an answer without a `token` still makes the choice fail.
  answers["setup_agent"] = json{{"said", {"a", 3, "b"}}};
  EXPECT_EQ(apply_agent_choice(ctx, "acme", "bot").error().to_string(), "no token was minted");
  answers["setup_agent"] = json{{"said", {"a", "b"}}, {"token", "t0k"}};
  auto agent = apply_agent_choice(ctx, "acme", "bot");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(agent->token, "t0k");
}

TEST_F(SetupChoicesTest, AddressChoiceTestsThePortOnlyWhenItMoves) {
  // The 1 in `said` is not a string and is left out of the lines, so only "UI: x" follows the
  // address.
  answers["ui_setup"] = json{{"url", "https://10.0.0.7:8443"}, {"said", {"UI: x", 1}}};
  const json address{{"host", "10.0.0.7"}, {"cert", "ip"}, {"port", "+8443"}};
  auto set = apply_address_choice(ctx, address, std::string("0.0.0.0:8443"));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->lines, (std::vector<std::string>{"Address set: https://10.0.0.7:8443", "UI: x"}));
  EXPECT_EQ(set->ui_address, "https://10.0.0.7:8443");
  EXPECT_EQ(asked.back().args, address);  // handed on unchanged
  EXPECT_FALSE(step("address"));          // the address step is not recorded here
  // A port in use elsewhere fails the test, and the UI is not touched.
  auto taken = bind_ui_listener("0.0.0.0:0");
  // Port 0 lets the system pick a free port. `taken` must live to the end of the test, since
  // closing the listener would free the port and the refusal below would no longer happen.
  ASSERT_TRUE(taken);
  const std::string at = *taken->local_address();
  const std::string busy = at.substr(at.rfind(':') + 1);
  const size_t before = asked.size();
  EXPECT_FALSE(apply_address_choice(ctx, json{{"port", busy}}, std::string("0.0.0.0:7171")));
  EXPECT_EQ(asked.size(), before);
  // No current address, or a port that is no number: no test.
  EXPECT_TRUE(apply_address_choice(ctx, json{{"port", busy}}, std::nullopt));
  EXPECT_TRUE(apply_address_choice(ctx, json{{"port", "8x"}}, std::string("0.0.0.0:7171")));
}

TEST_F(SetupChoicesTest, ComputeEditsTheBackendsFile) {
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the calls below read it.
  std::ofstream(home->path / "backends.yaml") << "backends:\n  first:\n    kind: ssh\n    host: a\n    workdir: ~/first\n";
  // The last name ends in the two UTF-8 bytes of an accented e: letters here means ASCII letters
  // only.
  for (const char* bad : {"", "a.b", "caf\xc3\xa9"})
    EXPECT_EQ(add_provider_backend(ctx, "ssh", bad, "", "h", "", "").error().to_string(),
              "a backend's name is letters, digits, - and _");
  EXPECT_EQ(add_provider_backend(ctx, "aws", "x", "", "", "", "").error().to_string(), "no provider `aws`");
  EXPECT_EQ(add_provider_backend(ctx, "ssh", "x", "", "", "", "").error().to_string(), "A host over ssh needs a host");
  // 4294967296 is 2^32, one more than a uint32_t holds; 4294967295, accepted further down, is the
  // largest that fits. "+" has no digits, and "2x" shows that the whole text must be a number.
  for (const char* bad : {"0", "+", "4294967296", "2x"})
    EXPECT_EQ(add_provider_backend(ctx, "ssh", "x", "", "h", bad, "").error().to_string(),
              "capacity is a number of checks at once");
  EXPECT_EQ(add_provider_backend(ctx, "brindlow", "r", "", "", "", " ").error().to_string(), "Brindlow needs its key");

  // The size "large" is accepted but not kept, the empty capacity becomes 1, and the workdir is
  // made from the name as ~/box.
  auto ssh = add_provider_backend(ctx, "ssh", "box", "large", "box.lan", "", "");
  ASSERT_TRUE(ssh) << ssh.error().to_string();
  EXPECT_EQ(ssh->lines, std::vector<std::string>{"Added box (A host over ssh)."});
  auto runner = add_provider_backend(ctx, "brindlow", "runner", "small", "", "4294967295", " key-text\n");
  ASSERT_TRUE(runner) << runner.error().to_string();
  const auto key_file = home->path / "keys" / "runner.key";
  EXPECT_EQ(slurp(key_file), "key-text");
  // The mask keeps every permission bit, so the equality demands exactly 0600: one extra bit for
  // group or others would fail it.
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The same name again replaces the entry in its place.
  ASSERT_TRUE(add_provider_backend(ctx, "ssh", "first", "", "b", "2", ""));
  auto declared = read_host_backends(home->path);
  // Three, not four: the new `first` took over the entry the file started with.
  ASSERT_EQ(declared.size(), 3u);
  EXPECT_EQ(declared.at("box").workdir, "~/box");
  EXPECT_FALSE(declared.at("box").size);  // no size classes over ssh
  EXPECT_EQ(static_cast<uint32_t>(declared.at("box").capacity), 1u);
  EXPECT_EQ(static_cast<uint32_t>(declared.at("runner").capacity), 4294967295u);
  EXPECT_EQ(declared.at("first").host, "b");
  // The order is checked in the raw text: `first` was written last yet still stands before `box`,
  // and the step's note follows that same order.
  const std::string text = backends_text();
  EXPECT_LT(text.find("first:"), text.find("box:"));
  EXPECT_EQ(step("backends")->note, "first, box, runner");

  // Removing a name that is not in the file succeeds and reads like a real removal.
  EXPECT_EQ(remove_host_backend(ctx, "nowhere")->lines, std::vector<std::string>{"Removed nowhere."});
  ASSERT_TRUE(remove_host_backend(ctx, "box"));
  EXPECT_EQ(step("backends")->note, "first, runner");
  ASSERT_TRUE(remove_host_backend(ctx, "first"));
  EXPECT_EQ(step("backends")->note, "runner");
  ASSERT_TRUE(remove_host_backend(ctx, "runner"));
  EXPECT_TRUE(read_host_backends(home->path).empty());
  EXPECT_EQ(step("backends")->note, "runner");  // the last removal records nothing
}

TEST_F(SetupChoicesTest, ThisMachineAndTheHomeOfItsUser) {
  EXPECT_EQ(add_this_machine(ctx, "local", "", "").error().to_string(), "a user to run checks as");
  EXPECT_TRUE(add_this_machine(ctx, "local", "no-such-user-here", "")
                  .error()
                  .to_string()
                  .starts_with("there is no user `no-such-user-here` on this machine: make it, as root, with `useradd "
                               "--create-home no-such-user-here`, and let the daemon's user start its checks' shell"));
  // Needs an account called `nobody` on the machine that runs the tests, as the user is looked up
  // for real.
  auto added = add_this_machine(ctx, "local", "nobody", "/srv/work");
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(added->lines,
            std::vector<std::string>{"Added this machine as local, running checks as nobody in /srv/work."});
  EXPECT_EQ(read_host_backends(home->path).at("local").run_as, "nobody");

  const auto passwd = dir / "passwd";
  // The first line has too few fields and must be passed over without ending the search. The home
  // is returned as written, so the trailing slashes of /home/ci// stay.
  std::ofstream(passwd) << "short:x\nci:x:1:1::/home/ci//:/bin/sh\nslash:x:2:2::/:/bin/sh\n";
  EXPECT_EQ(user_home_of("ci", passwd), "/home/ci//");
  EXPECT_EQ(user_home_of("slash", passwd), "/");
}

}  // namespace halvorix::daemon::setup_choices_test
