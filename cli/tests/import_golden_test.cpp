// `halvorix import github` over workflows as projects write them: each folder
// of importer/tests/fixtures/ holds the workflows of one project (put under
// .github/workflows/ of a fresh git checkout), the branch file the import must
// write (main.yaml) and the report it must print (report.txt); `to`, when
// present, names the target branch. With HALVORIX_GOLDEN_UPDATE=1 the run
// writes what came out as the expected files instead, for a person to review.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/tests/binary_run.hpp"
#include "config/branch_load.hpp"

#ifndef HALVORIX_IMPORT_FIXTURES
#error "HALVORIX_IMPORT_FIXTURES names the folder of the import's fixtures"
#endif

namespace halvorix::cli::import_golden_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spill(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ImportGolden, EachProjectsWorkflowsGiveTheirBranchFileAndReport) {
  const bool update = std::getenv("HALVORIX_GOLDEN_UPDATE") != nullptr;
  const std::vector<fs::path> projects = sorted_entries(HALVORIX_IMPORT_FIXTURES);
  ASSERT_GE(projects.size(), 10u);
  for (const fs::path& project : projects) {
    SCOPED_TRACE(project.filename().string());
    std::string to = "main";
    if (fs::exists(project / "to")) {
      to = slurp(project / "to");
      while (!to.empty() && to.back() == '\n') to.pop_back();
    }
    // A checkout holding the workflows, committed as a project keeps them.
    testing::GitRepo repo = testing::GitRepo::init();
    std::map<std::string, std::optional<std::string>> files{{"README.md", "# project\n"}};
    std::vector<std::string> args{"import", "github"};
    for (const fs::path& wf : sorted_entries(project / "workflows")) {
      const std::string rel = ".github/workflows/" + wf.filename().string();
      files[rel] = slurp(wf);
      args.push_back(rel);
    }
    repo.commit_files(files, "workflows");
    fs::create_directories(repo.dir() / ".ci");
    const std::string out = ".ci/" + to + ".yaml";
    fs::create_directories((repo.dir() / out).parent_path());
    args.insert(args.end(), {"--to", to, "-o", out});

    testing::GitTempDir home;
    bound::Command c = test::halvorix_command(home.path(), args);
    c.cwd = repo.dir().string();
    const test::Ran r = test::ran_of(bound::run_bounded_no_input(c, std::chrono::seconds(60)));
    const std::string yaml = slurp(repo.dir() / out);

    // What comes out always loads, under the reader the daemon uses.
    auto back = config::parse_branch_file(yaml);
    EXPECT_TRUE(back) << (back ? "" : back.error().to_string()) << "\n" << yaml;
    EXPECT_EQ(r.out, "");
    // The exit status tells whether any line is not mapped.
    const bool unmapped = r.err.find(" | NOT MAPPED: ") != std::string::npos;
    EXPECT_EQ(r.code, unmapped ? 1 : 0) << r.err;

    if (update) {
      spill(project / "main.yaml", yaml);
      spill(project / "report.txt", r.err);
      continue;
    }
    EXPECT_EQ(yaml, slurp(project / "main.yaml"));
    EXPECT_EQ(r.err, slurp(project / "report.txt"));
  }
}

}  // namespace halvorix::cli::import_golden_test
