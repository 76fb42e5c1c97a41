// `halvorix import`, run as the built executable: what it prints where, and
// the exit code that tells whether every workflow line was carried over.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/tests/binary_run.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::cli::import_binary_test {

using test::Ran;

class ImportCommand : public ::testing::Test {
 protected:
  Ran run(const std::vector<std::string>& args) {
    return test::ran_of(
        bound::run_bounded_no_input(test::halvorix_command(home_.path(), args), std::chrono::seconds(60)));
  }
  std::string write(const std::string& name, const std::string& text) {
    const auto path = home_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  testing::GitTempDir home_;
};

constexpr const char* kClean = "on: pull_request\njobs:\n  test:\n    steps:\n      - run: make test\n";
constexpr const char* kNotMapped =
    "on: pull_request\njobs:\n  test:\n    runs-on: windows-latest\n    steps:\n      - run: make test\n";

TEST_F(ImportCommand, PrintsTheFileAndReportsEveryLineWithItsExitCode) {
  const std::string clean = write("clean.yml", kClean);
  Ran r = run({"import", "github", clean});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("# Imported from " + clean + " by `halvorix import github`.\n")) << r.out;
  EXPECT_EQ(r.err, clean + ":1: on: pull_request | mapped: `move`: a PR into main\n" + clean +
                       ":3: test: | mapped: check `test`\n" + clean +
                       ":3: test: | mapped: native: the picker places the check on a backend that has what it "
                       "requires\n"
                       "1 checks; 3 lines mapped, 0 dropped (no effect on the check result), 0 not mapped\n");

  // A line not mapped: the file still comes out, the summary warns, exit 1;
  // with -o nothing goes to standard output. Sources keep their order.
  const std::string windows = write("win.yml", kNotMapped);
  const std::string out = (home_.path() / "main.yaml").string();
  r = run({"import", "github", windows, clean, "--to", "dev", "-o", out});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  std::ifstream written(out);
  std::string first;
  std::getline(written, first);
  EXPECT_EQ(first, "# Imported from " + windows + ", " + clean + " by `halvorix import github`.");
  EXPECT_NE(r.err.find(windows + ":4: runs-on: windows-latest | NOT MAPPED: runs-on `windows-latest`: Halvorix "
                                 "places checks on Linux backends\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("`move`: a PR into dev"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(" 1 not mapped: until each is handled, the file does not do what the workflows do\n"))
      << r.err;
}

TEST_F(ImportCommand, FailuresAreOneLineAndExitTwo) {
  const std::string clean = write("clean.yml", kClean);
  const std::string latin1 = write("latin1.yml", "on: pull_request # caf\xe9\n");
  // A folder with a file in it cannot be replaced by the branch file.
  const std::string dir = (home_.path() / "taken").string();
  std::filesystem::create_directories(dir);
  write("taken/keep", "x");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"import", "GitHub", "nowhere.yml"}, "halvorix: `GitHub` is not an importer (github)\n"},
      {{"import", "github", "nowhere.yml"}, "halvorix: nowhere.yml: No such file or directory\n"},
      {{"import", "github", latin1}, "halvorix: " + latin1 + ": not UTF-8 text ("},
      {{"import", "github", clean, "-o", dir}, "halvorix: " + dir + ": "},
      // No workflow at all reaches the importer, whose error ends the command.
      {{"import", "github"}, "halvorix: no job runs on pull_request into main: a PR would merge untested"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back() << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace halvorix::cli::import_binary_test
