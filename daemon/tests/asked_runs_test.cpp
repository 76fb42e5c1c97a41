// Asked-for runs below the daemon's process: the `run` arguments and name
// rules, uploaded bundles and asked refs in a real mirror, steps from a
// branch file, the log helpers, the executor on this machine's local
// backend, and the service's run table (queueing, cancelling, restoring,
// following a log).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "bound/checked_lock.hpp"
#include "config/backends_file.hpp"
#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "store/series.hpp"
#include "daemon/boot/work_in_flight.hpp"
#include "daemon/runs/run_args.hpp"
#include "daemon/runs/run_execute.hpp"
#include "daemon/runs/run_steps.hpp"
#include "daemon/runs/run_text.hpp"
#include "daemon/runs/run_upload.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/asked_runs.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "forge/forge_helpers.hpp"
#include "testing/git_repo.hpp"
#include "testing/plain_http_server.hpp"

namespace halvorix::daemon::asked_runs_test {

using nlohmann::json;
using plain_service_test::PlainServiceTest;
namespace fs = std::filesystem;

// An accepted input yields the empty string, so a refusal row whose arguments are wrongly let
// through fails as "" against its expected words.
std::string error_of(const json& args) {
  auto got = read_run_args(args);
  return got ? std::string() : got.error().to_string();
}

TEST(AskedRunArgs, EachArgumentIsCheckedInOrderWithItsOwnWords) {
  const json base = {{"repo", "acme/app"}, {"ref", "main"}};
  // Copies the valid base and overwrites or adds the given keys, so a row differs from a good
  // request only in what it names. A row may also replace `ref`, as the `a..b` one does.
  auto with = [&](json more) {
    json a = base;
    for (auto& [k, v] : more.items()) a[k] = v;
    return a;
  };
  // Upper case on purpose: the accepted upload further down must come back with forty lower-case
  // letters, which shows that the commit id is normalised while it is read.
  const std::string sha(40, 'A');
  const std::string b64 = forge::base64_encode("bundle bytes");
  // Where a row could break two rules, the rest of it is made valid so that the expected message
  // is the one reached. The word with a newline comes with `steps` set to `test`, else the
  // one-step rule for `args` could answer instead. In `:test` the text before the colon is an
  // empty file name, hence the empty quotes in its message. A list of only commas and blanks names
  // nothing and is refused, where leaving `steps` out means every check.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "`repo` is required"},
      {{{"repo", ""}, {"ref", "main"}}, "`repo` is required"},
      {{{"repo", "acme"}, {"ref", "main"}}, "`acme` is not owner/name"},
      {{{"repo", "acme/.."}, {"ref", "main"}}, "`acme/..` is not owner/name"},
      {{{"repo", "acme/app"}}, "`ref` is required"},
      {with({{"ref", "a..b"}}), "`a..b` is not a branch or a commit"},
      {with({{"steps", "test"}, {"script", "make"}}), "give `steps` or `script`, not both"},
      {with({{"steps", 3}}), "`steps` is a .ci file's name or a list of step names"},
      {with({{"steps", json::array({"a", 1})}}), "`steps` lists step names"},
      {with({{"steps", ":test"}}), "`` is not a .ci file's name"},
      {with({{"steps", "ci:-x"}}), "`-x` is not a step name"},
      {with({{"steps", " , ,"}}), "`steps` names no file and no step (give none for every check)"},
      {with({{"timeout", 0}}), "`timeout` is seconds, at least 1"},
      {with({{"timeout", 0.5}}), "`timeout` is seconds, at least 1"},
      {with({{"timeout", true}}), "`timeout` is seconds, at least 1"},
      {with({{"timeout", "1e999"}}), "`timeout` is seconds, at least 1"},
      {with({{"args", 5}}), "`args` is a list of words or a string"},
      {with({{"args", json::array({"a", 2})}}), "`args` lists words"},
      {with({{"args", json::array({"a\nb"})}, {"steps", "test"}}), "`args` holds a word with a newline or a NUL"},
      {with({{"bundle", b64}}), "an upload gives `bundle` and `commit` together"},
      {with({{"bundle", b64}, {"commit", sha.substr(1)}}), "`commit` is a full commit id"},
      {with({{"bundle", "!!"}, {"commit", sha}}), "`bundle` is not base64"},
      {with({{"args", "x"}, {"steps", "ci:"}}), "`args` go to one step: name exactly one in `steps` (`ci:test`, or `test`)"},
      {with({{"args", "x"}}), "`args` go to one step: name exactly one in `steps` (`ci:test`, or `test`)"},
      {with({{"args", "x"}, {"steps", "a,b"}}), "`args` go to one step: name exactly one in `steps` (`ci:test`, or `test`)"},
  };
  // The row's arguments are printed on a mismatch, since the rows carry no names of their own.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.args), c.error) << c.args.dump();

  // Blanks around the file and the step names are trimmed and the empty item between two commas is
  // dropped, so the selection is file `ci` with `test` and `lint`. The backend `auto` reads as no
  // backend named, and a timeout of 2.9 is cut down to 2, not rounded to 3.
  auto named = read_run_args(with({{"steps", " ci : test , , lint "}, {"backend", "auto"}, {"timeout", 2.9},
                                   {"bundle", b64}, {"commit", sha}}));
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ(named->steps, RunSelection(NamedSteps{"ci", {"test", "lint"}}));
  EXPECT_EQ(named->backend, std::nullopt);
  EXPECT_EQ(named->timeout, 2u);
  EXPECT_EQ(named->upload, (RunUpload{"bundle bytes", std::string(40, 'a')}));
  // `args` given as a string is split at runs of blanks, so the two spaces make no empty word
  // between `a` and `b`. A timeout given as text is read like a number, with blanks around it
  // allowed.
  auto words = read_run_args(with({{"steps", "ci:test"}, {"args", "a  b"}, {"timeout", " 2.9 "}}));
  ASSERT_TRUE(words);
  EXPECT_EQ(words->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(words->timeout, 2u);
  // A file name with nothing after the colon selects the whole file. It is kept apart from
  // `EveryCheck`, which leaves the choice of the file to the branch.
  EXPECT_EQ(read_run_args(with({{"steps", "ci:"}}))->steps, RunSelection(NamedSteps{"ci", {}}));
  // A null `steps` counts as not given, and so does a `script` that is not a string. Neither is an
  // error, and the request falls back to every check.
  EXPECT_EQ(read_run_args(with({{"steps", nullptr}, {"script", 4}}))->steps, RunSelection(EveryCheck{}));
  // With a script there is no step to single out, so `args` is accepted without `steps`. A word
  // from a list is kept whole: `a b` stays one word here, where the string form would split it.
  EXPECT_EQ(read_run_args(with({{"script", "make"}, {"args", json::array({"a b"})}}))->args,
            std::vector<std::string>{"a b"});
  // Exactly 16 MiB is accepted; one byte more is not.
  const std::string big(kMostBundleBytes, 'x');
  // The limit applies to the decoded bytes. In base64 this bundle is 22,369,624 characters long,
  // so a check on the encoded length against the same number would refuse it.
  EXPECT_TRUE(read_run_args(with({{"bundle", forge::base64_encode(big)}, {"commit", sha}})));
  EXPECT_EQ(error_of(with({{"bundle", forge::base64_encode(big + "x")}, {"commit", sha}})), "the bundle is over 16 MiB");
}

TEST(AskedRunArgs, RefsStepNamesRunIdsAndQuotedWords) {
  for (std::string_view ok_ref : {"main", "feature/x-1.2", "a_b/c"}) EXPECT_TRUE(check_ref_name(ok_ref)) << ok_ref;
  // Each name breaks one rule: the `.lock` ending, two dots, a leading dash, an empty part in the
  // middle, a leading slash, a part that starts with a dot, and a length of 201 where 200 still
  // passes.
  for (std::string bad : {std::string("x.lock"), std::string("a..b"), std::string("-x"), std::string("a//b"),
                          std::string("/a"), std::string("a/.b"), std::string(201, 'a')})
    EXPECT_FALSE(check_ref_name(bad)) << bad;
  EXPECT_TRUE(check_ref_name(std::string(200, 'a')));
  EXPECT_TRUE(is_step_name("a-b_c.d"));
  for (std::string_view bad : {"", "-a", ".a", "a b", "a/b"}) EXPECT_FALSE(is_step_name(bad)) << bad;
  // A run id is a lower-case `r` and then lower-case hex digits. A bare `r`, a capital, a `g` and
  // an `r` with 32 digits after it are refused. The ids made up in the tests below keep to this
  // form, except `x1`, which is there to be refused.
  EXPECT_TRUE(check_run_id("r0"));
  for (std::string bad : {std::string("r"), std::string("R0"), std::string("r0g"), "r" + std::string(32, '0')})
    EXPECT_FALSE(check_run_id(bad)) << bad;
  // Each word is put in single quotes for the shell. A quote inside a word closes the quoting,
  // adds an escaped quote and opens it again, so `it's` becomes `'it'\''s'` and the shell reads it
  // back as one word.
  EXPECT_EQ(command_with_args("set --", {"it's", "x"}), "set -- 'it'\\''s' 'x'");
  EXPECT_EQ(command_with_args("make", {}), "make");
  // Two ids asked at once differ, and sort by the time of asking.
  const std::string a = new_asked_run_id();
  // Asked for right after the first, so a clock reading too coarse to tell the two apart would
  // show up as equal or misordered ids.
  const std::string b = new_asked_run_id();
  EXPECT_EQ(a.size(), 19u);
  EXPECT_TRUE(check_run_id(a));
  EXPECT_LT(a, b);
}

// A work repo, its bare mirror, and a clone of the mirror standing for the
// job's clone.
struct Repos {
  // The mirror is a copy taken inside `make`, which has to run before `mirror` or `base` is used.
  // Commits made in `work` afterwards are not in the mirror until something brings them there, and
  // the upload and tool tests depend on that gap.
  testing::GitRepo work = testing::GitRepo::init();
  std::optional<testing::GitRepo> mirror;
  std::string base;
  void make(const std::map<std::string, std::optional<std::string>>& files) {
    base = work.commit_files(files, "main");
    mirror.emplace(work.clone(true));
  }
};

TEST(AskedRunCommits, UploadsLandUnderTheRunsRefAndAskedRefsMustBeOnABranch) {
  Repos r;
  r.make({{"README", "one\n"}});
  const fs::path mirror = r.mirror->dir();
  // The uploaded tree: one commit past main, bundled without what main has.
  const std::string upload = r.work.commit_files({{"README", "two\n"}}, "wip");
  // The importer looks for the commit under exactly this ref name inside the bundle, so the ref
  // has to exist before the bundle is made.
  r.work.git({"update-ref", "refs/halvorix/upload", upload});
  const fs::path file = r.work.dir() / "up.bundle";
  // Leaving out the base commit makes the bundle depend on it. It can be unpacked only where that
  // commit is already present, which is the case in the mirror.
  r.work.git({"bundle", "create", "-q", file.string(), "refs/halvorix/upload", "--not", r.base});
  // Opened as binary and read through iterators, because pack data can hold any byte, NUL
  // included, and must reach the importer unchanged.
  std::ifstream in(file, std::ios::binary);
  const std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string id = "r01";

  // The bundle itself is sound, but the commit claimed for it is the base while its ref points at
  // the later commit. The claim is compared with what the bundle holds and is not taken at its
  // word.
  EXPECT_EQ(import_upload(mirror, id, r.base, bundle).error().to_string(),
            fmt::format("the bundle does not hold {} as refs/halvorix/upload", r.base));
  EXPECT_TRUE(import_upload(mirror, id, upload, "not a bundle").error().to_string().starts_with(
      "the upload is not a git bundle: "));
  // Neither of the two refused imports may leave the run's ref behind, or a run could later find a
  // tree that was never accepted.
  EXPECT_FALSE(r.mirror->run({"rev-parse", "--verify", "--quiet", "refs/halvorix/run/r01"}).ok());
  ASSERT_TRUE(import_upload(mirror, id, upload, bundle));
  EXPECT_EQ(r.mirror->rev("refs/halvorix/run/r01"), upload);
  // The bytes pass through a file in the mirror's folder named after the run, and it has to be
  // gone after the import.
  EXPECT_FALSE(fs::exists(mirror / "upload-r01.bundle"));
  // The bundle and commit are the ones just accepted, so only the id can be the reason for the
  // refusal. It matters because the id becomes part of a ref name and of a file name.
  EXPECT_FALSE(import_upload(mirror, "x1", upload, bundle));
  drop_run_ref(mirror, id);
  drop_run_ref(mirror, id);  // already gone: nothing said
  EXPECT_FALSE(r.mirror->run({"rev-parse", "--verify", "--quiet", "refs/halvorix/run/r01"}).ok());
  // A bundle built on commits the mirror lacks asks for a fetch.
  testing::GitRepo other = testing::GitRepo::init();
  // This repo shares no history with the mirror. Its bundle leaves out the first commit and so
  // depends on an object that the mirror has never seen.
  const std::string lone = other.commit_files({{"a", "1\n"}}, "a");
  const std::string past = other.commit_files({{"a", "2\n"}}, "b");
  other.git({"update-ref", "refs/halvorix/upload", past});
  other.git({"bundle", "create", "-q", (other.dir() / "b.bundle").string(), "refs/halvorix/upload", "--not", lone});
  std::ifstream in2(other.dir() / "b.bundle", std::ios::binary);
  const std::string thin((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(import_upload(mirror, "r02", past, thin).error().to_string().starts_with(
      "the bundle needs commits the daemon does not have: fetch (`git fetch --prune`) and try again: "));

  // Asked refs: a branch wins over a commit id of the same spelling; a short
  // or absent id, a tag and a commit on no branch are refused.
  const std::string short_id = r.base.substr(0, 7);
  // The uploaded commit can still be named here although its run ref was dropped: removing a ref
  // leaves the objects in the repository. The branch is spelled like the first seven digits of the
  // base commit but points elsewhere, so the result tells which reading won.
  r.mirror->git({"branch", short_id, upload});
  r.mirror->git({"tag", "v1", r.base});
  // A ref outside `refs/heads` makes the commit reachable without putting it on a branch, as a
  // forge does for a pull request from a fork.
  r.mirror->git({"update-ref", "refs/pull/1/head", upload});
  EXPECT_EQ(resolve_asked_commit(mirror, "acme/app", short_id).value(), upload);
  EXPECT_EQ(resolve_asked_commit(mirror, "acme/app", "main").value(), r.base);
  // Nine digits are enough to find the commit by its id, while the six digits tried next are
  // answered as if nothing matched.
  EXPECT_EQ(resolve_asked_commit(mirror, "acme/app", r.base.substr(0, 9)).value(), r.base);
  EXPECT_EQ(resolve_asked_commit(mirror, "acme/app", r.base.substr(0, 6)).error().to_string(),
            fmt::format("acme/app has no branch `{}` and no commit by that id", r.base.substr(0, 6)));
  EXPECT_EQ(resolve_asked_commit(mirror, "acme/app", "v1").error().to_string(),
            "acme/app has no branch `v1` and no commit by that id");
  // That branch was the only one holding the uploaded commit. With it gone, the pull ref alone
  // still reaches the commit, and that is not enough for it to be run.
  r.mirror->git({"branch", "-D", short_id});
  EXPECT_EQ(resolve_asked_commit(mirror, "acme/app", upload).error().to_string(),
            fmt::format("{} is on no branch of acme/app itself (a fork's code never runs): push it to a branch of "
                        "acme/app",
                        upload.substr(0, 12)));
}

TEST(AskedRunSteps, TheFileIsChosenAndItsChecksComeWithWhatTheyNeedInOrder) {
  Repos r;
  r.make({{".ci/default.yaml", "to: main\nchecks:\n  lint: {run: make lint}\n"},
          {".ci/ci.yaml", "to: main\nchecks:\n  build: {run: make build}\n  test: {run: make test, needs: [build, "
                          "gen]}\n  gen: {run: make gen}\n  other: {run: make other}\n"},
          {".ci/feature.yaml", "to: main\nchecks:\n  f: {run: make f}\n"},
          {".ci/release/next.yaml", "to: main\nchecks:\n  r: {run: make r}\n"}});
  const fs::path m = r.mirror->dir();
  // Reduces a result to its step names in their order, so that one comparison checks both which
  // steps were chosen and how they were sorted.
  auto names = [](const BranchFileSteps& s) {
    std::vector<std::string> out;
    for (const RunStep& st : s.steps) out.push_back(st.name);
    return out;
  };
  // The named step and the two it needs, in check order, the named last;
  // only it gets the words.
  auto got = run_steps_from_branch_file(m, "refs/heads/main", "main", NamedSteps{"ci", {"test"}}, {"it's"});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->file, "ci");
  EXPECT_EQ(names(*got), (std::vector<std::string>{"build", "gen", "test"}));
  EXPECT_EQ(got->steps[0].run, "make build");
  EXPECT_EQ(got->steps[2].run, "make test 'it'\\''s'");
  EXPECT_EQ(got->steps[2].needs, (std::vector<std::string>{"build", "gen"}));
  // The file sets no time limit, so this is the default of one hour.
  EXPECT_EQ(got->deadline_secs, 3600u);
  // A lone name that is a file's runs that whole file; a branch with a file
  // of its name uses it; else the default file.
  EXPECT_EQ(names(run_steps_from_branch_file(m, r.base, "main", NamedSteps{{}, {"ci"}}, {}).value()),
            (std::vector<std::string>{"build", "gen", "other", "test"}));
  // The commit is the same in this call and the next, and only the branch name differs. The name
  // picks the file, while the content is read from the commit.
  EXPECT_EQ(run_steps_from_branch_file(m, r.base, "feature", EveryCheck{}, {}).value().file, "feature");
  EXPECT_EQ(run_steps_from_branch_file(m, r.base, "main", EveryCheck{}, {}).value().file, "default");
  // A file in a folder of .ci/ is the file of the branch of that name.
  EXPECT_EQ(run_steps_from_branch_file(m, r.base, "release/next", EveryCheck{}, {}).value().file, "release/next");
  EXPECT_EQ(names(run_steps_from_branch_file(m, r.base, "main", NamedSteps{{}, {"release/next"}}, {}).value()),
            (std::vector<std::string>{"r"}));
  // The refusals.
  EXPECT_EQ(run_steps_from_branch_file(m, r.base, "main", NamedSteps{"ci", {"nope"}}, {}).error().to_string(),
            ".ci/ci.yaml has no step `nope` (its steps: build, gen, other, test)");
  // The whole file was selected and it holds four steps, so there is no single one to receive the
  // word. This can be found out only once the file is read, unlike the similar refusal made while
  // reading the arguments.
  EXPECT_EQ(run_steps_from_branch_file(m, r.base, "main", NamedSteps{"ci", {}}, {"x"}).error().to_string(),
            "`args` go to one step: name exactly one of .ci/ci.yaml's steps");
  // A missing file is answered with the names that would have worked, without their `.yaml` ending
  // and with the folder kept, as in `release/next`.
  EXPECT_EQ(run_steps_from_branch_file(m, r.base, "main", NamedSteps{"gone", {}}, {}).error().to_string(),
            "no .ci/gone.yaml (the .ci files: ci, default, feature, release/next)");
  Repos bare;
  bare.make({{"README", "x\n"}});
  EXPECT_EQ(run_steps_from_branch_file(bare.mirror->dir(), bare.base, "main", EveryCheck{}, {}).error().to_string(),
            "no .ci/default.yaml (the .ci files: )");
}

TEST(AskedRunText, TailsLastLinesMergeBasesAndTheConfigBranch) {
  EXPECT_EQ(log_tail("short", 10), "short");
  EXPECT_EQ(log_tail("abcdefghij", 4), "ghij");
  // The text is six bytes long and the last three are the second byte of é, then `c` and `d`. A
  // character cannot start at that second byte, so it is dropped and two bytes remain.
  EXPECT_EQ(log_tail("ab\xc3\xa9" "cd", 3), "cd");   // the cut fell inside é
  // The text is 14 bytes, so a limit of 9 cuts inside `two` and leaves `wo`, a newline and the
  // last line. The broken line is dropped. In the ten-letter case above there is no newline to
  // move to, and the cut text stays as it is.
  EXPECT_EQ(log_tail("one\ntwo\nthree\n", 9), "three\n");  // from the line after the cut
  // The newline at the end does not count as an extra empty line, and the carriage return before a
  // newline is removed.
  EXPECT_EQ(last_lines("a\nb\r\nc\n", 2), "b\nc");
  EXPECT_EQ(last_lines("a\nb\nc\n", 5), "a\nb\nc");
  int calls = 0;
  // Stands in for git and counts its calls, so the test can tell an answer worked out without git
  // from one that asked it. Its answer ends in a newline, as git's output does, which the caller
  // has to strip.
  const GitRunner counting = [&](const std::vector<std::string>&) -> Result<std::string> {
    ++calls;
    return std::string("base\n");
  };
  // When both commits are the same, that commit is the answer and git is not started.
  EXPECT_EQ(merge_base(counting, "x", "x", "y"), "x");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(merge_base(counting, "x", "z", "y"), "base");
  // When git fails, the first commit passed in is returned in place of an error, so callers get a
  // usable commit either way.
  EXPECT_EQ(merge_base([](const auto&) -> Result<std::string> { return fail("no"); }, "x", "z", "y"), "x");

  Repos r;
  r.make({{"README", "x\n"}});
  const testing::GitRepo clone = r.mirror->clone();
  EXPECT_EQ(resolve_config_branch(clone.dir(), "main").value(), r.base);
  EXPECT_EQ(resolve_config_branch(clone.dir(), "ci-config").value(), r.base);  // origin/HEAD's main
  // Without the remote's HEAD there is nothing to fall back on. A branch that exists still
  // resolves, and one that does not is now an error.
  clone.git({"remote", "set-head", "origin", "-d"});
  EXPECT_EQ(resolve_config_branch(clone.dir(), "main").value(), r.base);
  EXPECT_FALSE(resolve_config_branch(clone.dir(), "ci-config"));
}

TEST(AskedRunText, OutputChunksShowSplitCharactersWholeAndBadBytesReplaced) {
  // Holds the bytes of an unfinished character between calls. The caller owns it and must pass the
  // same string for each chunk of one stream.
  std::string carry;
  // The chunk ends after two of the three bytes of the euro sign. They are held back, and the next
  // chunk's first byte completes the character.
  EXPECT_EQ(utf8_chunks(carry, "a\xe2\x82"), "a");
  EXPECT_EQ(carry, "\xe2\x82");
  EXPECT_EQ(utf8_chunks(carry, "\xac!"), "\xe2\x82\xac!");
  EXPECT_EQ(carry, "");
  // The byte 0xff cannot begin or continue a character in UTF-8, so waiting for more input would
  // not help. It is replaced at once by U+FFFD and not carried over.
  EXPECT_EQ(utf8_chunks(carry, "x\xffy"), "x\xef\xbf\xbdy");
  EXPECT_EQ(carry, "");
}

TEST(AskedRunText, ALogPastFourteenMiBKeepsItsLastSevenFromALineStart) {
  std::string log(14680064, 'a');
  EXPECT_EQ(append_run_output(log, ""), 0u);  // exactly 14 MiB stays
  const std::string more = "\nnext line\n";
  // The eleven new bytes take the log past 14 MiB. Its last 7 MiB would begin among the `a`s, so
  // the start moves on to the byte after the first newline. That drops all 14,680,064 of them and
  // the newline, leaving ten bytes. The returned count lets a reader's offset into the whole
  // output still be matched to the shortened log.
  const uint64_t cut = append_run_output(log, more);
  EXPECT_EQ(log, "next line\n");
  EXPECT_EQ(cut, 14680064u + 1u);
}

// The executor on this machine's local backend, over a clone of the mirror.
class AskedRunExecute : public ::testing::Test {
 protected:
  // Builds what the executor needs without a service: a clone to work in, a store on disk, and one
  // local backend called `here`. The clone is taken from the mirror as it is now, so later commits
  // are not in it.
  void SetUp() override {
    repos.make({{"README", "tree\n"}});
    clone.emplace(repos.mirror->clone());
    store = std::make_shared<store::DiskStore>(dir.path() / "data");
    auto parsed = config::parse_backends_file(fmt::format(
        "backends:\n  here:\n    kind: local\n    workdir: \"{}\"\n    unsafe_same_user: true\n",
        (dir.path() / "checks").string()));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    for (auto& [name, b] : *parsed) ctx.backends[name] = BackendInForce{b, std::nullopt};
    ctx.tenant = "acme";
    ctx.store = seam::TenantStore{*seam::parse_tenant_id("acme"), store};
    ctx.repo.repo = "acme/app";
    ctx.repo_dir = clone->dir();
    // An empty list stands for a roster that was read and names nobody. The same field can hold a
    // string instead, which is the reason why it could not be read.
    ctx.roster = std::vector<std::string>{};
  }
  OnDemandRun run_of(std::vector<RunStep> steps, uint64_t timeout = 60) {
    OnDemandRun r;
    r.id = "r0a";
    r.repo = "acme/app";
    r.ref = "main";
    r.sha = repos.base;
    r.to = "main";
    r.steps = std::move(steps);
    // `HALVORIX` is set to a wrong value on purpose. The step is expected to print `true` for it,
    // so the executor's own variables must win over those of the run, while `EXTRA` passes
    // through.
    r.env = {{"EXTRA", "1"}, {"HALVORIX", "no"}};
    r.timeout = timeout;
    return r;
  }
  struct Seen {
    std::vector<std::string> lines;
    std::string log;
    std::string backend;
    int step_ends = 0;
  };
  // Gathers what the executor reports into `seen`, copying each text because the view is only lent
  // for the call. The lock keeps `seen` whole if output arrives from more than one thread. A
  // second call with the same `seen` adds to it, except for the backend, which is replaced.
  Result<RunOutcome> execute(const OnDemandRun& run, Seen& seen) {
    std::mutex mu;
    return execute_run(run, ctx, [&](RunSinkTag tag, std::string_view text) {
      std::lock_guard<std::mutex> hold(mu);
      if (tag == RunSinkTag::line) seen.lines.emplace_back(text);
      if (tag == RunSinkTag::log) seen.log += text;
      if (tag == RunSinkTag::backend) seen.backend = text;
      if (tag == RunSinkTag::step_end) ++seen.step_ends;
    });
  }
  // A failed read comes back as an empty list, so the tests check the number of records before
  // they look into them.
  std::vector<core::Record> usage() {
    auto got = core::read_usage_records(ctx.store, "2000-01-01", "2999-01-01");
    return got ? *got : std::vector<core::Record>{};
  }
  // Declared first and so destroyed last: the store and the checks' work folder both live below
  // it.
  testing::GitTempDir dir;
  Repos repos;
  std::optional<testing::GitRepo> clone;
  std::shared_ptr<seam::Store> store;
  RunContext ctx;
};

TEST_F(AskedRunExecute, StepsRunInTheWorkspaceWithTheRunsEnvironmentAndAFailureBlocksWhatNeedsIt) {
  Seen seen;
  auto out = execute(run_of({{"show", "cat README; echo \"$HALVORIX $HALVORIX_RUN $HALVORIX_HEAD $EXTRA\"", {}},
                             {"bad", "printf 'half'; exit 2", {}},
                             {"after", "echo never", {"bad"}},
                             {"last", "true", {}}}),
                     seen);
  ASSERT_TRUE(out) << out.error().to_string();
  // The outcome carries the name and exit code of the step that failed. `last` needs nothing and
  // still runs after the failure, but its success does not turn the run green.
  EXPECT_EQ(*out, (RunOutcome{"bad exited 2", 2, "red"}));
  EXPECT_EQ(seen.backend, "here");
  // A step that runs gives one line when it starts and one when it ends, after the line for the
  // chosen backend. A blocked step gives a single line, which puts `after` at index 5.
  ASSERT_GE(seen.lines.size(), 7u);
  EXPECT_TRUE(seen.lines[0].starts_with("picked: here, because: ")) << seen.lines[0];
  EXPECT_EQ(seen.lines[1], "… show: running on here");
  EXPECT_TRUE(seen.lines[2].starts_with("✓ show (")) << seen.lines[2];
  EXPECT_TRUE(seen.lines[4].starts_with("✗ bad (") && seen.lines[4].ends_with("s, exit 2)")) << seen.lines[4];
  EXPECT_EQ(seen.lines[5], "- after: blocked");
  // Four steps were asked for, but the blocked one never started and so has no end.
  EXPECT_EQ(seen.step_ends, 3);
  EXPECT_NE(seen.log.find("== show\ntree\ntrue r0a " + repos.base + " 1\n== show ("), std::string::npos) << seen.log;
  // The command printed `half` without a newline. One is added so that the closing marker starts
  // on a line of its own.
  EXPECT_NE(seen.log.find("== bad\nhalf\n== bad ("), std::string::npos) << seen.log;
  EXPECT_EQ(seen.log.find("never"), std::string::npos);
  // Each step that ran is metered as a run asked for.
  const std::vector<core::Record> records = usage();
  ASSERT_EQ(records.size(), 3u);
  for (const core::Record& rec : records) {
    EXPECT_EQ(rec.move, "run r0a");
    EXPECT_EQ(rec.source, std::optional<std::string>("run"));
    EXPECT_EQ(rec.backend, "here");
    ASSERT_TRUE(rec.life);
  }
  EXPECT_EQ(records[1].check, "bad");
  EXPECT_EQ(records[1].outcome, core::RunOutcome::red);
}

TEST_F(AskedRunExecute, ANamedBackendAndTheTimeLimit) {
  // The limit of one second belongs to the whole run, not to each step. `slow` uses it up, and
  // `next` is then not started even though it does not need `slow`.
  OnDemandRun run = run_of({{"slow", "sleep 30", {}}, {"next", "true", {}}}, 1);
  run.hint = "here";
  Seen seen;
  auto out = execute(run, seen);
  ASSERT_TRUE(out) << out.error().to_string();
  // There is no exit code because the command did not end by itself, yet the run still counts as
  // red.
  EXPECT_EQ(*out, (RunOutcome{"slow was stopped at its time limit", std::nullopt, "red"}));
  EXPECT_TRUE(seen.lines[0].starts_with("picked: here, because: named for this run"));
  EXPECT_TRUE(seen.lines[2].ends_with(", stopped at its time limit)")) << seen.lines[2];
  EXPECT_EQ(seen.lines[3], "✗ next: not started (the run's 1s time limit passed)");
  EXPECT_NE(seen.log.find("exit killed)"), std::string::npos) << seen.log;
  const std::vector<core::Record> records = usage();
  // Only the step that ran is metered; the one that was never started leaves no record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].picker, std::optional<std::string>("named for this run"));
  EXPECT_EQ(records[0].life->undecided, std::optional<std::string>("no_brain"));

  // No steps: green; a backend not usable for the repo fails at once; none at all waits.
  EXPECT_EQ(execute(run_of({}), seen).value(), (RunOutcome{"", 0, "green"}));
  run.hint = "elsewhere";
  EXPECT_EQ(execute(run, seen).error().to_string(),
            "backend `elsewhere` is not configured, enabled and allowed for acme/app");
  // With no backend at all the error carries a `Waiting` payload, so a caller can keep the run
  // queued. The unknown name above is a plain error, since waiting would not mend it.
  ctx.backends.clear();
  auto waits = execute(run_of({{"a", "true", {}}}), seen);
  ASSERT_FALSE(waits);
  EXPECT_NE(waits.error().payload_as<core::Waiting>(), nullptr);
}

// What the steps were measured to use goes with the request for a machine:
// a step's own disk and memory records, else the repo's peaks, so that a
// machine too small for them is passed over with the reason.
TEST_F(AskedRunExecute, TheStepsMeasuredNeedsGoWithTheRequestForAMachine) {
  auto parsed = config::parse_backends_file(fmt::format(
      "backends:\n  here:\n    kind: local\n    workdir: \"{}\"\n    unsafe_same_user: true\n    memory_gb: 8\n"
      "    disk_gb: 8\n",
      (dir.path() / "checks").string()));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // Replaces the machine from `SetUp` with one that states its size, because the needs can only be
  // compared with a size that is given.
  ctx.backends.clear();
  for (auto& [name, b] : *parsed) ctx.backends[name] = BackendInForce{b, std::nullopt};
  // The records have to be stored under the same key that the executor looks up, made from the
  // repo, the target branch and the step. With a different key a step would look unmeasured and
  // get the repo's peak.
  const auto key = [](std::string_view step) { return hashed_run_key("acme/app", "main", step); };
  const std::string repo = repo_file_key("acme/app");
  // Measured elsewhere in the repo: 10 GB of memory at its peak.
  ASSERT_TRUE(store::record_memory_samples(ctx.store, key("elsewhere"), repo, 10'000'000'000));
  ASSERT_TRUE(store::record_memory_samples(ctx.store, key("small"), repo, 1'000'000'000));
  ASSERT_TRUE(store::record_disk_samples(ctx.store, key("small"), repo, 1'000'000'000));
  ASSERT_TRUE(store::record_memory_samples(ctx.store, key("wide"), repo, 1'000'000'000));
  ASSERT_TRUE(store::record_disk_samples(ctx.store, key("wide"), repo, 9'000'000'000));
  // Turns the three possible results into one text to compare: a run that went through, the first
  // cause of a wait, or another error.
  const auto refusal = [&](std::vector<std::string> steps) {
    std::vector<RunStep> list;
    for (std::string& s : steps) list.push_back(RunStep{std::move(s), "true", {}});
    Seen seen;
    auto out = execute(run_of(list), seen);
    if (out) return std::string("ran: ") + out->state;
    const auto* w = out.error().payload_as<core::Waiting>();
    return w && !w->causes.empty() ? w->causes.front().cause : out.error().to_string();
  };
  EXPECT_EQ(refusal({"fresh"}), "here has 8.0 GB of memory, the check needs 10.0 GB") << "the repo's peak";
  EXPECT_EQ(refusal({"small"}), "ran: green") << "the step's own record, not the repo's peak";
  // Memory is no obstacle here, as both steps have small records of their own. The 9 GB of disk
  // measured for `wide` does not fit on 8 GB, and that one step is enough to hold the whole run
  // back.
  EXPECT_EQ(refusal({"small", "wide"}), "here has too little disk for the check");
}

// A machine whose checks run under a user of their own starts nothing while
// what they must not reach cannot be listed, before any line is shown.
TEST_F(AskedRunExecute, AMachineWithItsOwnUserStartsNothingWhileItsClosedPathsAreUnlisted) {
  auto parsed = config::parse_backends_file(fmt::format(
      "backends:\n  box:\n    kind: local\n    run_as: ci\n    workdir: \"{}\"\n", (dir.path() / "checks").string()));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  ctx.backends.clear();
  for (auto& [name, b] : *parsed) ctx.backends[name] = BackendInForce{b, std::nullopt};
  // Puts the reason for a failed read where the list would be. The executor has to repeat it in
  // its refusal and must not treat it as an empty list.
  ctx.roster = std::string("the registry does not read");
  OnDemandRun run = run_of({{"a", "true", {}}});
  run.hint = "box";
  Seen seen;
  auto out = execute(run, seen);
  ASSERT_FALSE(out);
  ASSERT_NE(out.error().payload_as<core::Isolation>(), nullptr) << out.error().to_string();
  EXPECT_EQ(out.error().payload_as<core::Isolation>()->text,
            "box: what its checks must not reach could not be listed (the registry does not read): none starts until "
            "it can");
  // Not even the line for the picked backend was sent, so the refusal comes before anything is
  // reported.
  EXPECT_TRUE(seen.lines.empty());
}

// The tools the backend keeps for its checks are installed for the pins the
// run's tree holds before its steps, saying so, and each step finds its tool.
TEST_F(AskedRunExecute, PinnedToolsAreInstalledBeforeTheSteps) {
  constexpr std::string_view kTool = "#!/bin/sh\necho pinned-tool\n";
  // Serves the tool at one path and answers 404 elsewhere, so a wrongly built address fails the
  // install. It also records the requests that are counted at the end.
  testing::PlainHttpServer server{[&](const testing::InstallRequest& r) {
    if (r.target == "/dl/fmt") return testing::InstallAnswer{200, std::string(kTool)};
    return testing::InstallAnswer{404, "no"};
  }};
  // Ties the pin file in the repo to the variable through which a step finds the tool. The step
  // below runs `$FMT_BIN` and nothing else, so it can succeed only if that variable holds the
  // installed path.
  ctx.backends.at("here").backend.tools["fmt"] = config::Tool{"tools/fmt.yaml", "", "FMT_BIN", ""};
  OnDemandRun run = run_of({{"use", "\"$FMT_BIN\"", {}}});
  run.sha = repos.work.commit_files(
      {{"tools/fmt.yaml", fmt::format("url: {}/dl/fmt\nsha256: {}\npath: fmt\n", server.url(), base::sha256_hex(kTool))}},
      "main");
  // The pin was committed after the mirror and the clone were made. Without this fetch neither of
  // them would hold the commit that the run names.
  repos.mirror->git({"fetch", "-q", repos.work.dir().string(), "+refs/heads/main:refs/heads/main"});
  Seen seen;
  auto out = execute(run, seen);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->state, "green") << seen.log;
  ASSERT_GE(seen.lines.size(), 3u);
  EXPECT_TRUE(seen.lines[1].starts_with("… tool fmt: installed for pin ")) << seen.lines[1];
  EXPECT_EQ(seen.lines[2], "… use: running on here");
  EXPECT_NE(seen.log.find("pinned-tool"), std::string::npos) << seen.log;
  // One download covers the whole run.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The run table of a service with no machine: a run waits queued, is
// cancelled before it starts, is refused when ended, and a restart puts
// back queued runs and ends the ones that were running.
class AskedRunTable : public PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    auto repo = new_repo("acme/app");
    ASSERT_TRUE(repo);
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
    main = mirror_with_main("acme/app", 1).back();
  }
  // Builds a run as an earlier process could have left it, without writing it. The queue time is
  // the same for each, so tests that look at the order see the ids decide it.
  OnDemandRun stored(std::string id, std::string state) {
    OnDemandRun r;
    r.id = std::move(id);
    r.repo = "acme/app";
    r.ref = "main";
    r.sha = main;
    r.to = "main";
    r.steps = {RunStep{"script", "true", {}}};
    r.timeout = 60;
    r.by = "ann";
    r.state = std::move(state);
    r.queued = 10;
    return r;
  }
  std::string main;
};

TEST_F(AskedRunTable, ARunWaitsForAMachineAndIsCancelledBeforeItStarts) {
  // The words for a script are turned into its positional parameters by a `set --` line placed
  // before it, so the script can read them as `$1` and `$2`.
  auto args = read_run_args(json{{"repo", "acme/app"}, {"ref", "main"}, {"script", "echo hi"}, {"args", "a b"}});
  ASSERT_TRUE(args);
  auto run = queue_run(*service, *args, "ann");
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->state, "queued");
  EXPECT_EQ(run->sha, main);
  EXPECT_EQ(run->timeout, 3600u);
  EXPECT_EQ(run->steps, (std::vector<RunStep>{{"script", "set -- 'a' 'b'\necho hi", {}}}));
  // A run that cannot start yet has to say what it is waiting for.
  EXPECT_FALSE(run->why.empty());
  EXPECT_EQ(read_run(ts(), run->id).value()->state, "queued");

  const json listed = list_runs(*service, std::nullopt, std::nullopt, 50).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], run->id);
  EXPECT_EQ(listed[0]["steps"], json::array({"script"}));

  // The answer names the state the run was in before the call, while the stored run already holds
  // the new one. A second cancel is therefore refused as ended and does not overwrite who
  // cancelled it.
  const json cancelled = cancel_run(*service, run->id, "bob").value();
  EXPECT_EQ(cancelled, (json{{"id", run->id}, {"was", "queued"}, {"stops", "now: it never starts"}}));
  const OnDemandRun ended = read_run(ts(), run->id).value().value();
  EXPECT_EQ(ended.state, "cancelled");
  EXPECT_EQ(ended.why, "cancelled by bob before it started");
  EXPECT_EQ(cancel_run(*service, run->id, "bob").error().to_string(), fmt::format("run {} has ended (cancelled)", run->id));
  EXPECT_EQ(cancel_run(*service, "r99", "bob").error().to_string(), "no run r99");
  EXPECT_EQ(follow_run(*service, "r99", std::nullopt, 100, 0).error().to_string(), "no run r99");

  // The refusals of the start.
  auto unknown = read_run_args(json{{"repo", "acme/other"}, {"ref", "main"}});
  EXPECT_EQ(queue_run(*service, *unknown, "ann").error().to_string(), "acme/other is not registered");
  auto nobranch = read_run_args(json{{"repo", "acme/app"}, {"ref", "nope"}});
  EXPECT_EQ(queue_run(*service, *nobranch, "ann").error().to_string(),
            "acme/app has no branch `nope` and no commit by that id");
  auto steps = read_run_args(json{{"repo", "acme/app"}, {"ref", "main"}});
  // With neither `steps` nor `script` the request means every check, so the branch file is needed
  // and its absence is reported when the run is asked for, before it is queued.
  EXPECT_EQ(queue_run(*service, *steps, "ann").error().to_string(), "no .ci/default.yaml (the .ci files: )");
}

TEST_F(AskedRunTable, ARestartPutsQueuedRunsBackAndEndsTheOnesThatRan) {
  // Written straight to the store and not through `queue_run`, so the service's table in memory
  // knows nothing of these runs until they are restored.
  ASSERT_TRUE(write_run(ts(), stored("r01", "queued")));
  ASSERT_TRUE(write_run_log(ts(), "r01", "earlier\n"));
  ASSERT_TRUE(write_run(ts(), stored("r02", "running")));
  ASSERT_TRUE(write_run(ts(), stored("r03", "green")));
  restore_stored_runs(*service);
  EXPECT_EQ(read_run(ts(), "r02").value()->state, "error");
  EXPECT_EQ(read_run(ts(), "r02").value()->why, kDaemonStoppedUnderRun);
  EXPECT_EQ(read_run(ts(), "r03").value()->state, "green");
  const json log = follow_run(*service, "r01", std::nullopt, 0, 0).value();
  EXPECT_EQ(log["log"], "earlier");
  EXPECT_EQ(log["done"], false);
  // The offset counts stored bytes: `earlier` and its newline make 8, although the newline is left
  // off in the text shown. Passing this number back as the next start neither repeats nor skips
  // anything.
  EXPECT_EQ(log["next"], 8u);
  // Past the current end with no wait: at once, and empty.
  const json none = follow_run(*service, "r01", 8, 100, 0).value();
  EXPECT_EQ(none["log"], "");
  EXPECT_EQ(none["next"], 8u);
  EXPECT_EQ(none["cut"], false);
  // A window of 256 KiB stops short of a longer log's end and says so.
  ASSERT_TRUE(write_run(ts(), stored("r00", "green")));
  ASSERT_TRUE(write_run_log(ts(), "r00", std::string(262144 + 10, 'x')));
  const json page = follow_run(*service, "r00", 0, 100, 0).value();
  EXPECT_EQ(page["log"].get<std::string>().size(), 262144u);
  EXPECT_EQ(page["next"], 262144u);
  EXPECT_EQ(page["cut"], true);
  // Going on from the offset returned by the first page leaves ten bytes, which fit in one window,
  // so nothing is cut this time.
  EXPECT_EQ(follow_run(*service, "r00", 262144, 100, 0).value()["cut"], false);
  // A restart's second call does nothing.
  ASSERT_TRUE(write_run(ts(), stored("r04", "running")));
  // The run was marked as running after the first restore, as a live one would be. Ending it here
  // would declare a run dead that this very process is executing.
  restore_stored_runs(*service);
  EXPECT_EQ(read_run(ts(), "r04").value()->state, "running");
  // Newest first, filtered.
  const json queued = list_runs(*service, std::string("acme/app"), std::string("queued"), 50).value();
  ASSERT_EQ(queued.size(), 1u) << queued;
  EXPECT_EQ(queued[0]["id"], "r01");
  EXPECT_EQ(list_runs(*service, std::nullopt, std::nullopt, 2).value()[0]["id"], "r04");
}

}  // namespace halvorix::daemon::asked_runs_test

namespace halvorix::daemon::asked_runs_test {

// A claimed run counts the daemon busy for an update's drain, from its
// claim until it is ended or sent back; a drain marker holds the start of
// unclaimed runs back; and a run whose job ends before running it (its clone
// cannot be made) is ended, never left claimed.
TEST_F(AskedRunTable, AClaimedRunKeepsTheDaemonBusyUntilItEnds) {
  // Compared with a reading taken at the start and not with zero, because the count is not tied to
  // this service and other work in the process may be part of it.
  const uint64_t idle = work_in_flight();
  const uint64_t violations = bound::lock_violation_summary().count;
  auto args = read_run_args(json{{"repo", "acme/app"}, {"ref", "main"}, {"script", "true"}});
  ASSERT_TRUE(args);
  auto run = queue_run(*service, *args, "ann");
  ASSERT_TRUE(run) << run.error().to_string();
  // No machine: sent back unclaimed, nothing counted.
  EXPECT_EQ(work_in_flight(), idle);
  EXPECT_FALSE(service->asked_runs.lock()->at(run->id).claimed);

  install_backends("backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 1}\n");
  // An empty file is enough, since it is its presence that counts. The unnamed stream is closed at
  // the end of the statement, so the file exists before the next call.
  std::ofstream(home / "drain") << "";
  start_asked_runs(*service, true);
  {
    // The block releases the table's lock before the later calls, which work on the same table.
    auto table = service->asked_runs.lock();
    EXPECT_FALSE(table->at(run->id).claimed);
    EXPECT_EQ(table->at(run->id).run.why, "paused for a few seconds: an update is swapping the daemon");
  }
  EXPECT_EQ(work_in_flight(), idle);
  fs::remove(home / "drain");

  // Its job cannot clone the repo: the run ends with the job.
  const fs::path mirror = repo_mirror_path(*service, "acme/app");
  // Moving the mirror away makes the clone fail after the run has been claimed, which is the path
  // where a claim could be left behind.
  fs::rename(mirror, mirror.string() + ".gone");
  start_asked_runs(*service, true);
  std::optional<OnDemandRun> ended;
  // The job ends on another thread, so the stored run is polled, for at least 30 seconds at 50 ms
  // a turn, before the test gives up.
  for (int i = 0; i < 600 && !ended; ++i) {
    if (auto r = read_run(ts(), run->id); r && *r && run_state_ended((*r)->state)) ended = **r;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended) << "the run is left claimed";
  EXPECT_EQ(ended->state, "error");
  EXPECT_EQ(ended->why, "its job ended before the run started");
  // The table in memory holds only runs that have not ended. The finished one is found in the
  // store alone.
  EXPECT_FALSE(service->asked_runs.lock()->contains(run->id));
  EXPECT_EQ(work_in_flight(), idle);
  EXPECT_EQ(bound::lock_violation_summary().count, violations) << bound::lock_violation_summary().latest.value_or("");
}

// The row of a run in `runs` and `run_log`: keys in byte order, `secs`
// from the start to the end (or to now while it runs, never negative),
// `exit` and `file` null while there are none.
TEST(AskedRunRows, TheRowOfARun) {
  OnDemandRun run;
  run.id = "r01";
  run.repo = "acme/app";
  run.ref = "main";
  run.sha = "abc";
  run.state = "queued";
  run.backend = "local";
  run.by = "ann";
  run.why = "waiting";
  run.queued = 10;
  run.steps.resize(2);
  run.steps[0].name = "build";
  run.steps[1].name = "test";
  // The whole text is compared, so a renamed, added or missing key fails as well. `secs` is 0
  // because the run has not started; counting from a start of 0 would give the time since 1970.
  EXPECT_EQ(run_summary_json(run).dump(),
            R"({"backend":"local","by":"ann","exit":null,"file":null,"id":"r01","queued":10,"ref":"main","repo":"acme/app",)"
            R"("secs":0,"sha":"abc","started":0,"state":"queued","steps":["build","test"],"uploaded":false,"why":"waiting"})");
  run.state = "running";
  run.started = core::now_unix_secs() - 100;
  // At least 100 and not exactly 100, as the clock may move on between the two readings.
  EXPECT_GE(run_summary_json(run)["secs"].get<uint64_t>(), 100u);
  run.state = "red";
  run.started = 50;
  run.ended = 80;
  run.exit = 2;
  run.file = ".ci/default.yaml";
  const nlohmann::json ended = run_summary_json(run);
  EXPECT_EQ(ended["secs"], 30);
  EXPECT_EQ(ended["exit"], 2);
  EXPECT_EQ(ended["file"], ".ci/default.yaml");
  // The end now lies ten seconds before the start of 50, as a clock set back could make it. The
  // difference is held at 0.
  run.ended = 40;
  EXPECT_EQ(run_summary_json(run)["secs"], 0) << "an end before the start is no time";
}

}  // namespace halvorix::daemon::asked_runs_test
