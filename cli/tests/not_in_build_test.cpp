// What this build does not do, kept in its tables (the op table's unwired
// rows, the daemon's parts it does not start, the command line's unbuilt
// commands), and every text that speaks of it: the README's "What it does not
// do" lists exactly those, the help marks them, and no other text of the
// program or the README sends anyone to an operation or command that does not
// answer.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/dispatch.hpp"
#include "cli/tests/binary_run.hpp"
#include "cli/unbuilt.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/boot.hpp"
#include "testing/fake_install.hpp"
#include "testing/git_repo.hpp"

#ifndef HALVORIX_README
#error "HALVORIX_README names the README.md of the source tree"
#endif

namespace halvorix::cli::not_in_build_test {

namespace fs = std::filesystem;
using test::Ran;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The words between backticks, in order.
std::vector<std::string> backticked(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = text.find('`'); at != std::string_view::npos;) {
    const size_t end = text.find('`', at + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at + 1, end - at - 1));
    at = text.find('`', end + 1);
  }
  return out;
}

// Line breaks and runs of blanks as one blank, as markdown reads them.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == '\n' || c == ' ';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The README's "What it does not do", one bullet an entry, each on one line.
std::vector<std::string> readme_gaps() {
  const std::string readme = read_text(HALVORIX_README);
  const size_t at = readme.find("\n## What it does not do\n");
  if (at == std::string::npos) return {};
  std::string section = readme.substr(at + 1);
  if (const size_t next = section.find("\n## ", 1); next != std::string::npos) section.resize(next);
  std::vector<std::string> bullets;
  for (size_t b = section.find("\n- "); b != std::string::npos;) {
    const size_t e = section.find("\n- ", b + 1);
    bullets.push_back(one_line(section.substr(b + 3, e == std::string::npos ? std::string::npos : e - b - 3)));
    b = e;
  }
  return bullets;
}

std::string bullet_starting(const std::vector<std::string>& bullets, std::string_view start) {
  for (const std::string& b : bullets)
    if (b.starts_with(start)) return b;
  ADD_FAILURE() << "the README has no bullet \"" << start << "…\" under \"What it does not do\"";
  return {};
}

std::set<std::string> unwired_ops() {
  std::set<std::string> out;
  for (const daemon::OpSpec& op : daemon::op_table())
    if (!daemon::op_wired(op)) out.emplace(op.name);
  return out;
}

TEST(NotInBuild, TheReadmeListsExactlyWhatTheTablesSay) {
  const std::vector<std::string> bullets = readme_gaps();
  ASSERT_FALSE(bullets.empty());

  // The parts the daemon does not start: the start-up line's, in its order.
  std::string parts;
  for (const daemon::NotInBuild& part : daemon::not_in_build())
    parts += (parts.empty() ? "" : ", ") + std::string(part.words);
  EXPECT_EQ(bullet_starting(bullets, "Not in this build yet, so the daemon does not start them: "),
            "Not in this build yet, so the daemon does not start them: " + parts + ".");

  std::vector<std::string> commands;
  for (const UnbuiltCommand& row : unbuilt_commands()) commands.push_back(unbuilt_words(row));
  // Every command built, the bullet goes.
  if (commands.empty()) {
    for (const std::string& b : bullets) EXPECT_FALSE(b.starts_with("Commands not in this build yet")) << b;
  } else {
    EXPECT_EQ(backticked(bullet_starting(bullets, "Commands not in this build yet")), commands);
  }

  // Every op answering, the bullet goes.
  std::vector<std::string> ops;
  if (unwired_ops().empty()) {
    for (const std::string& b : bullets) EXPECT_FALSE(b.starts_with("Operations not in this build yet")) << b;
  } else {
    ops = backticked(bullet_starting(bullets, "Operations not in this build yet"));
  }
  std::erase_if(ops, [](const std::string& w) { return w == "not_available" || w.starts_with("halvorix "); });
  EXPECT_EQ(std::set<std::string>(ops.begin(), ops.end()), unwired_ops());
  EXPECT_EQ(ops.size(), unwired_ops().size()) << "an op is listed twice";
}

// Each row names only what is missing: a part's ops answer 501, an unbuilt
// command has no handler (and every command without one has its row), and
// an option's op is one of the table's.
TEST(NotInBuild, TheRowsNameOnlyWhatIsMissing) {
  for (const daemon::NotInBuild& part : daemon::not_in_build())
    for (std::string_view op : part.ops) {
      ASSERT_NE(daemon::lookup_op(op), nullptr) << op;
      EXPECT_FALSE(daemon::op_answers(op)) << part.words << ": `" << op << "` answers: the part has landed";
    }
  std::vector<std::string> without_handler;
  for (const UnbuiltCommand& row : unbuilt_command_rows())
    if (row.op.empty()) without_handler.emplace_back(row.path);
    else EXPECT_NE(daemon::lookup_op(row.op), nullptr) << row.op;
  std::sort(without_handler.begin(), without_handler.end());
  EXPECT_EQ(unhandled_paths(default_handlers()), without_handler);
}

// The help of what is not in this build says so; the rest says nothing of it.
TEST(NotInBuild, TheHelpMarksIt) {
  testing::GitTempDir home;
  auto help = [&](const std::vector<std::string>& args) {
    return test::ran_of(bound::run_bounded_no_input(test::halvorix_command(home.path(), args), std::chrono::seconds(60)))
        .out;
  };
  EXPECT_EQ(help({"restore", "--help"}).find("Not in this build yet"), std::string::npos);
  EXPECT_EQ(help({"site", "build", "--help"}).find("Not in this build yet"), std::string::npos);
  const std::string init = help({"init", "--help"});
  EXPECT_EQ(init.find("not in this build"), std::string::npos) << init;
  const std::string root = help({"--help"});
  EXPECT_NE(root.find("as a static deployment\n"), std::string::npos) << root;
  EXPECT_EQ(help({"done", "--help"}).find("not in this build"), std::string::npos);
}

// An option whose row names an op is that op's work: the command calls it,
// and its answer, 501, ends the command with exit 2; once the op answers,
// the option does its work.
using UnbuiltOption = test::InstallBinary;

TEST_F(UnbuiltOption, CallsItsOp) {
  const fs::path install = home_.path() / "install";
  const fs::path backups = home_.path() / "backups";
  Ran r = test::ran_of(bound::run_bounded_no_input(
      test::halvorix_command(home_.path(), {"init", "--backup", backups.string()}, {{"HALVORIX_HOME", install.string()}}),
      std::chrono::seconds(60)));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(fmt::format("backups to {} every 3600s", backups.string())), std::string::npos) << r.out;

  // `ci --no-pr` asks its install for `run` first.
  testing::FakeInstall fake([](const testing::InstallRequest& q) -> testing::InstallAnswer {
    if (q.target.starts_with("/api/"))
      return {501, R"({"code":"not_available","error":"`run` is not available in this build"})"};
    return {404, R"({"error":"no"})"};
  });
  auto clone = test::repo_with_origin("git@github.com:acme/web.git", "fix-1");
  r = run_in(clone.dir(), {"ci", "--no-pr", "--", "true"}, fake.url());
  EXPECT_EQ(r.code, 2) << r.err;
  std::vector<std::string> ops;
  for (const auto& q : fake.requests())
    if (q.target.starts_with("/api/")) ops.push_back(q.target.substr(5));
  ASSERT_FALSE(ops.empty()) << r.err;
  EXPECT_EQ(ops.front(), "run") << r.err;
}

// ---- no text sends anyone to what does not answer ----------------------------

struct Found {
  std::string file;
  std::string what;
};

// The texts of a C++ source: its string literals, those only blanks part
// joined into one (a message written over several lines), each text on a
// line of its own. Comments are no texts.
std::string literals_of(std::string_view src) {
  std::string out;
  bool joined = false;  // only blanks since the last literal
  for (size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      ++i;
      continue;
    }
    if (c == '\'') {
      // A character literal: '"', '\'' and the like.
      i += src[i + 1] == '\\' ? 3 : 2;
      continue;
    }
    if (c == '"') {
      if (!joined) out += '\n';
      for (++i; i < src.size() && src[i] != '"'; ++i) {
        if (src[i] == '\\' && i + 1 < src.size()) {
          ++i;
          out += src[i] == 'n' ? '\n' : src[i];
          continue;
        }
        out += src[i];
      }
      joined = true;
      continue;
    }
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') joined = false;
  }
  return out;
}

// What a text names that does not answer: a `halvorix call <op>`, an op
// asked in the work items' form (`op {…}`) or quoted (`op`), and an
// unbuilt command, `halvorix restore` and the like. An op quoted bare is
// looked for only when its name is no file's key too (`run`, `limits`);
// where the help marks what is not in this build, its own texts are let be.
const std::set<std::string> kAlsoKeys = {"run", "runs", "limits", "usage", "account", "members",
                                         "org", "standing", "agents", "shadow", "explain", "holds"};

std::vector<std::string> unanswered_in(std::string_view text, bool help_marks, const std::set<std::string>& guarded = {}) {
  std::vector<std::string> out;
  const std::string s(text);
  static const std::regex call(R"(halvorix call ([a-z_]+))");
  for (std::sregex_iterator m(s.begin(), s.end(), call), end; m != end; ++m) {
    const std::string op = (*m)[1];
    if (!daemon::op_answers(op) && !guarded.contains(op)) out.push_back("halvorix call " + op);
  }
  static const std::regex asked(R"(`([a-z_]+)( \{[^`]*)?`)");
  const std::set<std::string> gated = [] {
    std::set<std::string> ops;
    for (const UnbuiltCommand& row : unbuilt_commands())
      if (!row.op.empty()) ops.emplace(row.op);
    return ops;
  }();
  for (std::sregex_iterator m(s.begin(), s.end(), asked), end; m != end; ++m) {
    const std::string op = (*m)[1];
    const bool call_form = (*m)[2].matched;
    const daemon::OpSpec* spec = daemon::lookup_op(op);
    if (!spec || daemon::op_wired(*spec) || guarded.contains(op)) continue;
    if (!call_form && kAlsoKeys.contains(op)) continue;
    if (help_marks && gated.contains(op)) continue;
    out.push_back("`" + op + (call_form ? " {…}`" : "`"));
  }
  if (!help_marks)
    for (const UnbuiltCommand& row : unbuilt_commands()) {
      const std::string words = unbuilt_words(row);
      for (size_t at = s.find(words); at != std::string::npos; at = s.find(words, at + 1)) {
        const size_t after = at + words.size();
        // "halvorix site" names `site build` and the rest only with its word.
        if (after < s.size() && (std::isalnum(static_cast<unsigned char>(s[after])) || s[after] == '-')) continue;
        out.push_back(words);
      }
    }
  return out;
}

// The ops a source asks whether they answer before it names them: its
// `op_answers("op")`, or a flag of its own, `op_answers`, passed down to it.
std::set<std::string> guarded_in(const std::string& src) {
  std::set<std::string> out;
  static const std::regex asks(R"re(op_answers\("([a-z_]+)"\)|\b([a-z_]+)_answers\b)re");
  for (std::sregex_iterator m(src.begin(), src.end(), asks), end; m != end; ++m)
    out.insert((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
  return out;
}

TEST(NotInBuild, NoTextSendsAnyoneToWhatDoesNotAnswer) {
  const fs::path root = fs::path(HALVORIX_README).parent_path();
  std::vector<Found> found;
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (it->is_directory()) {
      // Tests, fixtures and benchmarks speak to the code, not to its users.
      if (name.starts_with(".") || name.starts_with("build") || name == "tests" || name == "testing" ||
          name == "bench" || name == "node_modules")
        it.disable_recursion_pending();
      continue;
    }
    if (p.extension() != ".cpp" && p.extension() != ".hpp") continue;
    const std::string rel = fs::relative(p, root).string();
    ++files;
    const std::string src = read_text(p);
    for (std::string& what : unanswered_in(literals_of(src), rel == "cli/command_tree.cpp", guarded_in(src)))
      found.push_back({rel, std::move(what)});
  }
  EXPECT_GT(files, 500u);
  // The README, but for the list of what it does not do.
  std::string readme = read_text(HALVORIX_README);
  readme.resize(readme.find("\n## What it does not do\n"));
  for (std::string& what : unanswered_in(readme, false)) found.push_back({"README.md", std::move(what)});
  for (const Found& f : found) ADD_FAILURE() << f.file << " names " << f.what << ", which does not answer";
}

// The scan itself finds what it is for, and lets be what it should.
TEST(NotInBuild, TheScanReadsTextsAsTheyAreWritten) {
  EXPECT_EQ(literals_of("f(\"Ask once: \"\n  \"`recheck {repo, from}`.\"); // `recheck {x}`\n"),
            "\nAsk once: `recheck {repo, from}`.");
  EXPECT_EQ(literals_of("x = '\"'; y = \"a\\\"b\"; /* \"c\" */"), "\na\"b");
  using V = std::vector<std::string>;
  // An op this build does not answer, whose name is no file's key.
  std::string gap;
  for (const daemon::OpSpec& row : daemon::op_table())
    if (!daemon::op_wired(row) && !kAlsoKeys.contains(std::string(row.name))) {
      gap = row.name;
      break;
    }
  if (!gap.empty()) {
    EXPECT_EQ(unanswered_in(fmt::format("Ask once: `{} {{repo, from, reason}}`.", gap), false),
              V{"`" + gap + " {…}`"});
    EXPECT_EQ(unanswered_in(fmt::format("`{}` runs it again; see `halvorix call repo_move`", gap), false),
              (V{"halvorix call repo_move", "`" + gap + "`"}));
  }
  EXPECT_EQ(unanswered_in("`run` builds it; `halvorix call moves`; `moves`", false), V{});
  // A command's words count only as a whole: "halvorix init" does not name `init --backup`.
  if (const auto unbuilt = unbuilt_commands(); !unbuilt.empty()) {
    const std::string words = unbuilt_words(unbuilt.front());
    const std::string top(unbuilt.front().path.substr(0, unbuilt.front().path.find(' ')));
    EXPECT_EQ(unanswered_in(fmt::format("then `{} --x`, or `halvorix {}`", words, top), false), V{words});
    EXPECT_EQ(unanswered_in(fmt::format("`{}-x`", words), false), V{});
  }
  EXPECT_EQ(unanswered_in("`halvorix init --backup <dir>` (`backup_set`)", true), V{});
  // A text given only when its op answers is let be.
  EXPECT_EQ(guarded_in("if (op_answers(\"rejudge\")) x; if (work.recheck_answers) y;"),
            (std::set<std::string>{"recheck", "rejudge"}));
  EXPECT_EQ(unanswered_in("`rejudge` runs it again", false, {"rejudge"}), V{});
}

}  // namespace halvorix::cli::not_in_build_test
