/*
 * Checks the path of a tool from the text of its pin to an installed file. A key text is parsed
 * into a pin, planned into an install with its own directory, turned into a shell script, and the
 * script's output is read back as done, failed or no artifact. Most tests look only at the values
 * and texts in between. The last one runs the scripts in bash against a file on this disk, and its
 * steps build on each other, since the later ones need the first install in place.
 */
#include "exec/tool_installs.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec {
namespace {

namespace fs = std::filesystem;

// Has the shape of a sha256 without belonging to any file here, so it also serves as the wrong
// hash in the test that really installs.
const std::string kSha(64, 'a');

TEST(ReleasePins, WhatReadsAsAPin) {
  struct Case {
    std::string text;
    bool pin;
  };
  // A hash must be exactly 64 hex digits in either case; 63, 65 or a single g spoil it. In a map
  // each key must name a known architecture, so one ppc64le entry rejects the whole pin even
  // though its amd64 entry is good. An unexpected field such as extra rejects it as well.
  const std::vector<Case> cases{
      {"url: https://x/t\nsha256: " + kSha, true},
      {"url: https://x/t\nsha256: " + std::string(64, 'A'), true},
      {"url: https://x/t\nsha256: " + std::string(63, 'a'), false},
      {"url: https://x/t\nsha256: " + std::string(65, 'a'), false},
      {"url: https://x/t\nsha256: " + std::string(63, 'a') + "g", false},
      {"url: https://x/t\nsha256: {}", false},
      {"url: https://x/t\nsha256:\n  amd64: " + kSha + "\n  arm64: " + kSha, true},
      {"url: https://x/t\nsha256:\n  amd64: " + kSha + "\n  ppc64le: " + kSha, false},
      {"url: https://x/t\nsha256: " + kSha + "\nextra: 1", false},
      {"sha256: " + kSha, false},
      {"1.2.3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_release_pin(c.text).has_value(), c.pin) << c.text;
}

// Where parse_release_pin only yields a pin or nothing, this reader also says what is wrong, so
// the error texts are checked for the name of the field.
TEST(ReleasePins, APinReadsWithItsFieldsOrSaysWhichIsWrong) {
  auto pin = read_tool_pin("url: https://x/t\nsha256: " + kSha + "\npath: bin/t\nauth: forge");
  ASSERT_TRUE(pin) << pin.error().to_string();
  EXPECT_EQ(pin->path, "bin/t");
  EXPECT_EQ(pin->auth, "forge");
  EXPECT_FALSE(read_tool_pin("url: https://x/t\nsha256: " + kSha)->path);
  auto no_url = read_tool_pin("sha256: " + kSha);
  ASSERT_FALSE(no_url);
  EXPECT_NE(no_url.error().to_string().find("missing field `url`"), std::string::npos) << no_url.error().to_string();
  auto twice = read_tool_pin("url: https://x/t\nsha256: " + kSha + "\nurl: https://y/t");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("duplicate field `url`"), std::string::npos) << twice.error().to_string();
}

TEST(ReleasePins, PlanningAToolSaysWhereItGoes) {
  config::Tool tool{"tools/jq.yaml", "", "JQ", ""};
  const std::string key = "url: https://x/jq-{arch}\nsha256: " + kSha + "\npath: /bin/jq";
  auto planned = zazo_tool_install("jq", tool, key, "/w//");
  ASSERT_TRUE(planned) << planned.error().to_string();
  // The directory name is the first 16 hex digits of the hash of the whole key text. Any edit to
  // the pin, even to its path field, therefore leads to a new directory, and an older install is
  // not mistaken for the new one.
  const std::string dir = "/w/.tools/jq/" + base::sha256_hex(key).substr(0, 16);
  EXPECT_EQ(planned->dir, dir);
  // The pin's path is taken relative to the unpacked tree in x, so its leading slash is dropped
  // and /bin/jq ends up below the install directory.
  EXPECT_EQ(planned->tool_path, dir + "/x/bin/jq");
  EXPECT_EQ(planned->env, "JQ");
  // Both architectures from one url and one sha256, each url filled in.
  const std::string script = tool_install_script(*planned, false);
  // The script chooses by machine name, with one case arm for each architecture, and {arch} in the
  // url is replaced by that same name.
  EXPECT_NE(script.find("  x86_64) U='https://x/jq-x86_64'; S='" + kSha + "';;\n"), std::string::npos);
  EXPECT_NE(script.find("  aarch64) U='https://x/jq-aarch64'; S='" + kSha + "';;\n"), std::string::npos);

  // A key that is no pin needs a fetch.
  auto refused = zazo_tool_install("jq", tool, "1.7", "/w");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("tool jq: its pin `tools/jq.yaml` is not a release pin (url: and "
                                             "sha256:; "),
            std::string::npos);
  // This key has the fields of a pin, so the error names the bad hash instead of saying that it is
  // no release pin.
  auto bad_sha = zazo_tool_install("jq", tool, "url: u\nsha256: abc", "/w");
  ASSERT_FALSE(bad_sha);
  EXPECT_NE(bad_sha.error().to_string().find("a sha256 is not 64 hex digits, or names no arch"), std::string::npos);
  // With a fetch command the key may be any text, so the 1.7 refused above is now accepted and the
  // install carries no pin. The tool's path then comes from the tool's own entry.
  tool.fetch = "cp \"$HALVORIX_KEY_FILE\" \"$HALVORIX_TOOL_DIR/v\"";
  tool.path = "v";
  auto fetched = zazo_tool_install("jq", tool, "1.7", "/w");
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(fetched->pin);
  EXPECT_EQ(fetched->tool_path, fetched->dir + "/x/v");
}

TEST(ReleasePins, AnUpperCaseMapKeyIsFoundForItsArch) {
  ToolInstall install;
  install.name = "t";
  install.dir = "/d";
  // Map keys are trimmed and lower-cased before they are matched, and the hash is lower-cased as
  // well, so B in the pin becomes b in the script. The url map has no arm64 entry, and the shared
  // hash alone is not enough to give aarch64 an arm.
  install.pin = parse_release_pin("url:\n  ' AMD64 ': https://x/a\nsha256: " + std::string(64, 'B'));
  ASSERT_TRUE(install.pin);
  const std::string script = tool_install_script(install, false);
  EXPECT_NE(script.find("  x86_64) U='https://x/a'; S='" + std::string(64, 'b') + "';;\n"), std::string::npos);
  EXPECT_EQ(script.find("aarch64) U="), std::string::npos);
}

TEST(ReleasePins, OnlyAnAllowedForgePinCarriesTheCredentials) {
  // The pin asks for the forge's credentials, but the flag given to tool_install_script decides
  // whether they are written into it. The job-script form takes no such flag and leaves them out.
  auto planned = zazo_tool_install("t", config::Tool{"k", "", "T", ""},
                                   "url: https://x/t\nsha256: " + kSha + "\nauth: forge", "/w");
  ASSERT_TRUE(planned);
  EXPECT_TRUE(tool_uses_forge_auth(*planned));
  EXPECT_NE(tool_install_script(*planned, true).find("GIT_CONFIG_VALUE_0"), std::string::npos);
  EXPECT_EQ(tool_install_script(*planned, false).find("GIT_CONFIG_VALUE_0"), std::string::npos);
  EXPECT_EQ(tool_install_step(*planned).find("GIT_CONFIG_VALUE_0"), std::string::npos);
}

TEST(ReleasePins, TheOutputsOfAnInstall) {
  ToolInstall install;
  // An architecture is offered only if it has both a url and a hash. Here amd64 has no hash, so
  // aarch64 alone is listed.
  install.pin = parse_release_pin("url:\n  amd64: u\n  arm64: v\nsha256:\n  arm64: " + kSha);
  ASSERT_TRUE(install.pin);
  // The no-artifact line wins over the bad-sha line before it and over the exit code 0.
  auto none = read_tool_install_output(install, true, 0, "halvorix-bad-sha x y\nhalvorix-no-artifact  riscv64 \n");
  ASSERT_TRUE(std::holds_alternative<ToolNoArtifact>(none));
  EXPECT_EQ(std::get<ToolNoArtifact>(none).arch, "riscv64");
  EXPECT_EQ(std::get<ToolNoArtifact>(none).archs, (std::vector<std::string>{"aarch64"}));
  EXPECT_EQ(no_artifact_text("t", std::get<ToolNoArtifact>(none), "b"),
            "environment: tool t: its pin has no artifact for riscv64 (backend b); it has aarch64");
  // This pin has no single hash for all machines and the output names no architecture, so the
  // expected value is shown as a question mark.
  auto bad = read_tool_install_output(install, false, 3, "halvorix-bad-sha abc\n");
  EXPECT_EQ(std::get<ToolFailed>(bad).message, "the download's sha256 is abc, the pin says ?");
  // Of six lines the last five are kept, because a failing command tends to say why at its end.
  auto failed = read_tool_install_output(install, true, 3, "1\n2\n3\n4\n5\n6\n");
  EXPECT_EQ(std::get<ToolFailed>(failed).message, "2 / 3 / 4 / 5 / 6");
  // Success without the installed marker means that the tool was already in place.
  EXPECT_FALSE(std::get<ToolDone>(read_tool_install_output(install, true, 0, "fine\n")).installed_now);
  EXPECT_TRUE(std::get<ToolDone>(read_tool_install_output(install, true, 0, " halvorix-installed \n")).installed_now);
}

// The install script run for real: a pinned file served from this disk,
// installed once, checked by its hash, put back when it was changed.
TEST(ToolInstallScript, InstallsOnceChecksTheHashAndMendsAChangedTool) {
  testing::TempDir dir("halvorix-tools");
  const fs::path served = dir.path() / "served";
  fs::create_directories(served);
  fixtures::write_file(served / "tool", "#!/bin/sh\necho tool\n");
  // The hash is taken from the bytes read back from disk, the same bytes the script will download.
  const std::string sha = base::sha256_hex(fixtures::read_file(served / "tool"));
  const std::string key = fmt::format("url: file://{}/tool\nsha256: {}\npath: bin/tool", served.string(), sha);
  auto planned = zazo_tool_install("tool", config::Tool{"k", "", "TOOL", ""}, key, dir.path().string());
  ASSERT_TRUE(planned) << planned.error().to_string();
  // Both streams are joined, so a message is found whichever one it was written to.
  auto run = [&](const ToolInstall& t) {
    bound::Finished f = fixtures::bash(tool_install_script(t, false));
    return read_tool_install_output(t, f.exited(), f.code(), f.out + f.err);
  };
  auto first = run(*planned);
  ASSERT_TRUE(std::holds_alternative<ToolDone>(first)) << std::get_if<ToolFailed>(&first)->message;
  EXPECT_TRUE(std::get<ToolDone>(first).installed_now);
  EXPECT_EQ(fixtures::read_file(planned->tool_path), "#!/bin/sh\necho tool\n");
  EXPECT_TRUE((fs::status(planned->tool_path).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_FALSE(std::get<ToolDone>(run(*planned)).installed_now);
  // A tool changed in place is installed again.
  fixtures::write_file(planned->tool_path, "changed");
  EXPECT_TRUE(std::get<ToolDone>(run(*planned)).installed_now);
  // A download whose hash is not the pin's fails and leaves nothing verified.
  ToolInstall wrong = *planned;
  // A directory of its own keeps the good install from being found, so this run has to download
  // and compare.
  wrong.dir += "-wrong";
  // The key held one hash for all machines, so the field holds a string; for a map of hashes this
  // access would throw.
  std::get<std::string>(wrong.pin->sha256) = kSha;
  auto failed = run(wrong);
  ASSERT_TRUE(std::holds_alternative<ToolFailed>(failed));
  EXPECT_EQ(std::get<ToolFailed>(failed).message, fmt::format("the download's sha256 is {}, the pin says {}", sha, kSha));
  EXPECT_FALSE(fs::exists(wrong.dir + "/.verified"));
  // A pin that names another machine's architecture only.
  ToolInstall other = *planned;
  other.dir += "-other";
  // The architecture this machine does not have is picked from uname: arm64 on x86_64, otherwise
  // amd64. The result must be the no-artifact answer and not a failed download.
  other.pin = parse_release_pin(fmt::format("url: file:///x\nsha256:\n  {}: {}", 
                                            fixtures::bash("uname -m").out.starts_with("x86_64") ? "arm64" : "amd64",
                                            sha));
  ASSERT_TRUE(other.pin);
  EXPECT_TRUE(std::holds_alternative<ToolNoArtifact>(run(other)));
  // The job-script form says the same as the machine's failure.
  bound::Finished step = fixtures::bash(tool_install_step(wrong) + "echo after\n");
  // Had the script gone on to the echo after the step, it would have ended with 0; code 97 shows
  // that the step stopped the whole job script.
  EXPECT_EQ(step.code(), 97);
  EXPECT_NE(step.out.find("halvorix: infra: tool tool could not be installed: "), std::string::npos);
}

}  // namespace
}  // namespace halvorix::exec
