// The release step end to end: real git (the repo's mirror and its tags),
// the fake GitHub keeping releases, the fake bucket on 127.0.0.1 keeping the
// download site, builds run as step jobs on this machine's local backend.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/core.h>

#include "config/branch_load.hpp"
#include "config/event_checks.hpp"
#include "core/clock.hpp"
#include "seam/held.hpp"
#include "daemon/registry.hpp"
#include "core/error_records.hpp"
#include "daemon/release/download_site.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/landed/kept_builds.hpp"
#include "daemon/service/landed/landed_state.hpp"
#include "daemon/service/landed/landed_steps.hpp"
#include "daemon/service/landed/landed_thread.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/landed/release_numbers.hpp"
#include "daemon/service/landed/release_run.hpp"
#include "daemon/service/landed/release_support.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "exec/capability_probe.hpp"
#include "forge/github_client.hpp"
#include "store/secret_store.hpp"
#include "testing/fake_bucket.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::release_run_test {
namespace {

// RFC 8032 test 1's secret key and public key.
const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// kLinux comes first in the branch file's target list, and the check makes its build for the first
// target. So only this one can have a tested build to take over; kArm is left to the release step.
const std::string kLinux = "x86_64-unknown-linux-gnu";
const std::string kArm = "aarch64-unknown-linux-gnu";

config::Release series(std::string s) {
  config::Release r;
  r.name = "hx";
  r.series = std::move(s);
  return r;
}

// ---- numbering ------------------------------------------------------------------

TEST(ReleaseNumbers, TagsOfTheSeriesGiveTheNextNumber) {
  testing::GitRepo repo = testing::GitRepo::init();
  // Each commit has its part: a carries the plain tags, b the annotated one, and c only names that
  // must not count, so a wrongly accepted name would bring c into the results.
  const std::string a = repo.commit_files({{"a", std::string("1")}});
  const std::string b = repo.commit_files({{"b", std::string("2")}});
  const std::string c = repo.commit_files({{"c", std::string("3")}});
  const config::Release r = series("1.4");
  EXPECT_EQ(next_release_version(repo.dir(), r, c).value(), "1.4.0");  // no tags: 0
  for (const char* t : {"v1.4.0", "v1.4.1"}) repo.git({"tag", t, a});
  repo.git({"tag", "-a", "-m", "seven", "v1.4.7", b});  // annotated: counts for b
  // Near misses: another series, no number, a letter, a sign, a suffix, and a number of twenty
  // digits that exceeds 64 bits. Each must be passed over without an error, and none may raise the
  // next number.
  for (const char* t : {"v1.5.0", "v1.4", "v1.4.x", "v1.4.+2", "v1.4.2-rc", "v1.4.99999999999999999999"})
    repo.git({"tag", t, c});
  auto tags = release_tags_of_series(repo.dir(), r);
  ASSERT_TRUE(tags) << tags.error().to_string();
  // The set folds the two tags on a into one, and the count below shows that there were three.
  EXPECT_EQ(std::set<std::string>({(*tags)[0].commit, (*tags)[1].commit, (*tags)[2].commit}),
            std::set<std::string>({a, b}));
  EXPECT_EQ(tags->size(), 3u);
  // The next number is the highest one plus one: 7 gives 8, although 2 to 6 are free.
  EXPECT_EQ(next_release_version(repo.dir(), r, c).value(), "1.4.8");  // gaps are not filled
  // b already carries v1.4.7, so its own version comes back with true, meaning already released,
  // and no new number is taken.
  EXPECT_EQ(pick_release_version(r, *tags, b), (PickedVersion{"1.4.7", true}));
  repo.git({"tag", "v1.4.5", a});
  // a now carries 0, 1 and 5; the lowest of them is the answer.
  EXPECT_EQ(pick_release_version(r, release_tags_of_series(repo.dir(), r).value(), a), (PickedVersion{"1.4.0", true}));

  std::string upper = a;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A target given as a full hash is compared with the commit directly, in either case of letters.
  // The tag vX does not exist and is not needed.
  EXPECT_TRUE(tag_names_commit(repo.dir(), upper, "vX", a));
  // A full hash of another commit settles it with no, even though the tag v1.4.0 does point at a.
  EXPECT_FALSE(tag_names_commit(repo.dir(), b, "v1.4.0", a));
  EXPECT_TRUE(tag_names_commit(repo.dir(), "main", "v1.4.7", b));  // a branch: the tag decides
  EXPECT_FALSE(tag_names_commit(repo.dir(), "main", "v9", b));     // no such tag
  // A repository that cannot be read must be an error. Taken for an empty list, it would start the
  // numbering at 0 again.
  EXPECT_FALSE(release_tags_of_series(repo.dir() / "nope", r));

  // The mirror's tag is made when absent and never moved.
  tag_release_in_mirror(repo.dir(), "v1.4.0", c);
  // v1.4.0 was asked for on c and still names a: an existing tag is left alone without a failure.
  EXPECT_EQ(repo.rev("refs/tags/v1.4.0"), a);
  tag_release_in_mirror(repo.dir(), "v1.4.9", c);
  EXPECT_EQ(repo.rev("refs/tags/v1.4.9"), c);
}

TEST(ReleaseNumbers, ATagLineGivesItsNumberAndTheCommitItStandsFor) {
  const config::Release r = series("3");
  // A line holds the tag's name, its object and, for an annotated tag, the commit behind that
  // object. The last word is therefore the commit in both forms.
  struct Case {
    const char* line;
    std::optional<NumberedCommit> got;
  };
  // Any run of blanks, tabs or a carriage return separates the words. A name without an object
  // after it gives nothing, and neither does a tag of another series.
  const std::vector<Case> cases = {
      {"v3.7 obj", NumberedCommit{7, "obj"}},
      {"v3.7 tagobj commit", NumberedCommit{7, "commit"}},
      {"  v3.7\t tagobj   commit\r", NumberedCommit{7, "commit"}},
      {"v3.7", std::nullopt},
      {"v3.7 ", std::nullopt},
      {"v4.7 obj", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(release_tag_line(r, c.line), c.got) << c.line;
}

// The change list runs from the release numbered just below this one,
// wherever the forge lists it; drafts, this tag, higher numbers and tags
// that are no version are passed over.
TEST(ReleaseChangeList, RunsFromTheReleaseNumberedJustBelow) {
  testing::GitRepo repo = testing::GitRepo::init();
  const std::string one = repo.commit_files({{"a", std::string("1")}}, "first");
  const std::string two = repo.commit_files({{"b", std::string("2")}}, "second");
  const std::string three = repo.commit_files({{"c", std::string("3")}}, "third");
  const std::string four = repo.commit_files({{"d", std::string("4")}}, "fourth");
  // Only the tag, the target and the draft flag matter for choosing the release before; the rest
  // keeps its defaults.
  auto release = [](std::string tag, std::string target, bool draft = false) {
    forge::ForgeRelease r;
    r.tag = std::move(tag);
    r.target = std::move(target);
    r.draft = draft;
    return r;
  };
  // Listed oldest first: 1.0.1 is the one before 1.0.3, not 1.0.0.
  const std::vector<forge::ForgeRelease> listed = {release("v1.0.0", one), release("v1.0.1", two),
                                                   release("v1.0.2", three, true), release("v1.0.3", four),
                                                   release("v2.0.0", one), release("nightly", three)};
  // Traced: v1.0.3 is the release itself, v1.0.2 a draft, v2.0.0 higher and nightly no version,
  // which leaves v1.0.1 as the nearest below. The list covers the commits after `second`, newest
  // first. `third` is in it because the draft on that commit does not count.
  EXPECT_EQ(release_change_list(repo.dir(), listed, "v1.0.3", "1.0.3", four), "- fourth\n- third");
  // No release below it: the landed commit alone.
  EXPECT_EQ(release_change_list(repo.dir(), {release("v1.0.3", two)}, "v1.0.3", "1.0.3", four), "- fourth");
  // The release before it is not in the mirror: the landed commit alone.
  EXPECT_EQ(release_change_list(repo.dir(), {release("v1.0.1", std::string(40, 'e')), release("v1.0.0", one)},
                                "v1.0.3", "1.0.3", four),
            "- fourth");
}

TEST(ReleaseBuildKeep, TheNamedCheckKeepsItsBuildAndStaysRedWhenRed) {
  testing::GitRepo repo = testing::GitRepo::init();
  const std::string tip = repo.commit_files({{"a", std::string("1")}});
  // Two checks are declared and the release names only `build`. The blank in the artifact's path,
  // like the blank and the quote in the work directory, puts the quoting of the generated shell
  // lines to the test.
  auto file = config::parse_branch_file(
      "to: main\nchecks:\n  build:\n    run: \"true\"\n  other:\n    run: \"true\"\non:\n  move: [build, other]\n  landed:\n"
      "    - release: {name: tool, targets: [aarch64-apple-darwin, x86_64-unknown-linux-gnu], series: \"2.0\", "
      "check: build, artifact: \"out dir/tool\", key: K}\n");
  ASSERT_TRUE(file) << file.error().to_string();
  testing::TempDir work;
  const std::string workdir = (work.path() / "w it's").string();
  // A check that the release does not name gets nothing added to its script.
  EXPECT_FALSE(release_build_keep(*file, "other", repo.dir(), tip, workdir));
  auto keep = release_build_keep(*file, "build", repo.dir(), tip, workdir);
  ASSERT_TRUE(keep);
  // The check builds for the first target listed and for the next number of the series, 2.0.0 as
  // there are no tags. Both are passed in the environment so that the build can be released as it
  // is.
  EXPECT_EQ(keep->env, (std::vector<std::pair<std::string, std::string>>{
                           {"HALVORIX_TARGET", "aarch64-apple-darwin"}, {"HALVORIX_RELEASE_VERSION", "2.0.0"}}));
  // The copy is made under a .new name, so a half-written file never carries the name that is
  // looked up below.
  EXPECT_TRUE(keep->lines.find("cp -f \"out dir/tool\" \"$D/tool-aarch64-apple-darwin.new\"\n") != std::string::npos);

  // Run as the check's job would: a green check keeps its build, a red one
  // stays red and keeps nothing.
  auto run = [&](const std::string& body, const std::filesystem::path& dir) {
    // Each run has its own directory, because the artifact's path is relative to where the script
    // starts.
    std::filesystem::create_directories(dir / "out dir");
    // The stream is a temporary, closed at the end of the statement, so the script is complete on
    // disk before sh reads it.
    std::ofstream(dir / "script.sh") << script_keeping_build(body, *keep);
    const std::string cmd = fmt::format("cd '{}' && sh script.sh >/dev/null 2>&1", dir.string());
    // std::system returns a wait status, not the exit code, hence the macro.
    return WEXITSTATUS(std::system(cmd.c_str()));
  };
  // Commit and version are both part of the path, so a build kept for one commit or number is not
  // found for another.
  const std::filesystem::path kept =
      std::filesystem::path(kept_build_dir(workdir, tip, "2.0.0")) / "tool-aarch64-apple-darwin";
  // The artifact is written before the script fails. Its presence must neither turn the check
  // green nor get it kept: the body's exit code 1 decides.
  EXPECT_EQ(run("echo red > 'out dir/tool'\nfalse\n", work.path() / "red"), 1);
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(run("echo built > 'out dir/tool'\n", work.path() / "green"), 0);
  std::ifstream in(kept);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "built");
}

TEST(ReleaseWaits, UnreadableReleasesWaitUnlessTheBudgetHolds) {
  // A failed read becomes a wait with two texts: `why` keeps the forge's own error and `shown`
  // says what the release is waiting for.
  Error e = releases_unreadable_wait(Error("GitHub GET x: 502 bad"), series("1.4"));
  const auto* w = e.payload_as<core::Waiting>();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->why, "GitHub GET x: 502 bad");
  EXPECT_EQ(w->shown, "the releases of series 1.4 could not be read, so the next is not numbered; it waits until they can be");
  // The budget's hold is passed on as it is, under whatever context, for
  // the step to wait on the budget itself.
  Error held = seam::held_error(seam::Held{std::nullopt, "releases", "is spent"}).context("listing the releases");
  const Error passed = releases_unreadable_wait(held, series("1.4"));
  // Wrapped as Waiting, the hold would no longer be recognised as one. So it must not have that
  // payload, and find_held must still find it under the added context.
  EXPECT_EQ(passed.payload_as<core::Waiting>(), nullptr);
  ASSERT_TRUE(seam::find_held(passed));
  EXPECT_EQ(passed.to_string(), held.to_string());
}

// ---- the road ----------------------------------------------------------------------

class ReleaseRoad : public plain_service_test::PlainServiceTest {
 protected:
  // The order matters: the base provides `home` and `store`, the service's factory hands out
  // `client`, the backends are installed into the service, and the secrets are filed under its
  // tenant id.
  void SetUp() override {
    PlainServiceTest::SetUp();
    gh.add_repo("acme/app");
    work.commit_files({{"README", std::string("start\n")}}, "start");
    client = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()),
                                      nullptr);
    // The build check appends a line to a file in here for each run. The directory lies outside
    // the backend's work directory, so the count lasts across jobs.
    out = home / "out";
    workdir = home / "work";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(workdir);
    make_service();
    install_backends(fmt::format("backends:\n  here:\n    kind: local\n    unsafe_same_user: true\n    workdir: {}\n    "
                          "capacity: 2\n",
                          workdir.string()));
    store::SecretKey key{};
    key.fill(5);
    secrets = std::make_shared<store::FileSecretStore>(home / "secrets", key);
    // Scoped to `on_landed` alone, so no check can receive these secrets. Signing insists on it,
    // as TheSigningKeyMustBeThereAndRead shows.
    const store::Scope landed{{}, {}, {"on_landed"}, false, false};
    ASSERT_TRUE(secrets->put_secret(service->tenant_id, "HX_KEY", kSeed + "\n", landed));
    ASSERT_TRUE(secrets->put_secret(service->tenant_id, "DL", bucket.key(), landed));
    auto repo = new_repo("acme/app");
    ASSERT_TRUE(repo);
    repo->config = ConfigSource::target;
    repo->targets = {"main"};
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
    // Kept as it was before saving, for the tests that run the release step directly.
    registered = *repo;
    // The machine is known to build for both Linux targets.
    auto entries = effective_backends(*service);
    ASSERT_TRUE(entries) << entries.error().to_string();
    // The answers are written by hand instead of probing, so the tests do not depend on which Rust
    // targets are installed. They are filed under the digest of the backend's environment, and so
    // must be made after the backends are installed.
    exec::ProbeAnswers answers;
    answers.has = {{"rust-target-" + kLinux, true}, {"rust-target-" + kArm, true}};
    ASSERT_TRUE(exec::write_capabilities(ts(), "halvorix-1", exec::environment_digest(entries->at("halvorix-1").backend),
                                         answers, core::now_unix_secs()));
  }
  void TearDown() override {
    // The service goes first: its factory captures this fixture and uses `client`, and it was
    // built on the base's home and store.
    service.reset();
    PlainServiceTest::TearDown();
  }

  void make_service() {
    // Every repo gets the same client for the fake GitHub; the factory's arguments are not used.
    ForgeClientFactory factory = [this](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
      return ForgeConnection{client, {}};
    };
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, factory);
    // Polling every 20 ms keeps the waits for step jobs short.
    service->step_poll = std::chrono::milliseconds(20);
    // The service opens its own connection to the bucket and needs the fake's CA for it.
    service->downloads_ca_pem = bucket.ca_pem();
  }

  // The branch file of main with one release step.
  std::string branch_file(const std::string& release_extra = "", const std::string& targets = "") const {
    // The build's bytes depend only on target and version, so a test can compute what any file
    // must hold, and each run adds one line to `builds`. release_extra lands inside the braces of
    // the release entry, so it has to begin with a comma. Doubled braces are how fmt writes a
    // single one.
    return fmt::format(
        "to: main\nenv:\n  OUT: {}\nchecks:\n  gate:\n    run: \"true\"\n  build:\n    run: |\n      mkdir -p out\n"
        "      printf 'hx %s %s\\n' \"$HALVORIX_TARGET\" \"$HALVORIX_RELEASE_VERSION\" > out/hx\n"
        "      echo \"$HALVORIX_TARGET\" >> \"$OUT/builds\"\non:\n  move: [gate, build]\n  landed:\n"
        "    - release: {{name: hx, targets: [{}], series: \"1.4\", check: build, artifact: out/hx, key: HX_KEY, "
        "deadline: 60s{}}}\n",
        out.string(), targets.empty() ? kLinux + ", " + kArm : targets, release_extra);
  }
  // Made to be passed as release_extra. There it is an argument, and fmt does not read arguments
  // for placeholders, so its braces survive the second format.
  std::string downloads() const { return fmt::format(", downloads: {{url: \"{}\", key: DL}}", bucket.url()); }

  // Commits in the work repo and moves main in the service's mirror, as if the change had landed.
  // The first call clones, which makes the work repo the mirror's origin; later calls push main
  // alone, so tags made in between do not travel with them. Returns the landed commit.
  std::string land(const std::map<std::string, std::optional<std::string>>& files) {
    const std::string tip = work.commit_files(files, "landed");
    const std::filesystem::path mirror = repo_mirror_path(*service, "acme/app");
    if (!std::filesystem::exists(mirror)) {
      std::filesystem::create_directories(mirror.parent_path());
      work.git({"clone", "-q", "--bare", work.dir().string(), mirror.string()});
    } else {
      work.git({"push", "-q", "-f", mirror.string(), "HEAD:refs/heads/main"});
    }
    return tip;
  }
  // A file that does not parse fails the test with its text, and an empty one is returned.
  config::BranchFile parsed(const std::string& text) const {
    auto f = config::parse_branch_file(text);
    EXPECT_TRUE(f) << f.error().to_string() << "\n" << text;
    return f.value_or(config::BranchFile{});
  }
  // Runs the release step alone, without the landing record, so a test gets its answer or error
  // directly and can run it again for the same commit. Each call starts from a new LandedRun;
  // whatever it knows of an earlier run comes from the forge, the bucket, the mirror and the disk.
  Result<std::string> publish(const std::string& text, const std::string& tip) {
    LandedRun run(*service, secrets, registered, "main", parsed(text), tip, 1234);
    config::Release r = *config::first_release_step(*run.file.on);
    return publish_release(run, r);
  }
  // Counts the lines the check has written since the test began. It is a running total, so tests
  // compare differences. Before the first build the file is missing and the count is 0.
  size_t builds() const {
    std::ifstream in(out / "builds");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Every file of the release with its bytes, by asset name.
  std::map<std::string, std::string> assets(const std::string& tag) const {
    // The map would hide a second file of the same name, so a repeated attachment is reported
    // before it is overwritten.
    std::map<std::string, std::string> out_assets;
    for (const auto& r : gh.releases("acme/app"))
      if (r.tag == tag)
        for (const auto& a : r.assets) {
          EXPECT_FALSE(out_assets.contains(a.name)) << a.name << " attached twice";
          out_assets[a.name] = a.content;
        }
    return out_assets;
  }
  // Drafts count too, so a second run that made its own release instead of taking up the draft
  // would show as 2.
  size_t releases_tagged(const std::string& tag) const {
    size_t n = 0;
    for (const auto& r : gh.releases("acme/app")) n += r.tag == tag;
    return n;
  }
  // False both for a draft and for a tag that has no release.
  bool published(const std::string& tag) const {
    for (const auto& r : gh.releases("acme/app"))
      if (r.tag == tag) return !r.draft;
    return false;
  }
  // The release's files are the builds of its targets, each with a signature that verifies.
  void expect_signed_builds(const std::string& tag, const std::string& version) const {
    // Four files: two targets, each with a build and its signature.
    const auto files = assets(tag);
    ASSERT_EQ(files.size(), 4u);
    for (const std::string& t : {kLinux, kArm}) {
      const std::string& bytes = files.at("hx-" + t);
      EXPECT_EQ(bytes, fmt::format("hx {} {}\n", t, version));
      EXPECT_TRUE(verify_with_key(kPub, bytes, files.at("hx-" + t + ".sig"))) << t;
      EXPECT_TRUE(files.at("hx-" + t + ".sig").ends_with("\n"));
    }
  }

  testing::FakeGitHub gh;
  testing::FakeBucket bucket;
  std::shared_ptr<forge::GithubClient> client;
  std::shared_ptr<store::FileSecretStore> secrets;
  testing::GitRepo work = testing::GitRepo::init();
  std::filesystem::path out;
  std::filesystem::path workdir;
  Repo registered;
};

TEST_F(ReleaseRoad, ALandingIsReleasedSignedAndDownloadableOnce) {
  const std::string tip = land({{".ci/main.yaml", branch_file(downloads())}});
  // The record is read right after this call and must say done, so the landing's steps have run to
  // their end by the time it returns.
  landed_look(service, secrets, true);
  auto l = read_landing(*service, "acme/app", "main");
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->done) << landing_json(*l);
  ASSERT_EQ(l->steps.size(), 1u);
  EXPECT_EQ(l->steps[0].step, "release hx");
  // No check ran before this landing, so nothing was kept. Only the first target can miss a tested
  // build in this sense; the second never had one coming and gives a different reason.
  const std::string why =
      "no tested build of this commit was kept (its check's result was reused, or it ran elsewhere)";
  // The build times vary, so the detail is compared in pieces around them. The forge part follows
  // the branch file's order, x86_64 first, while the downloads note sorts its targets, aarch64
  // first.
  EXPECT_TRUE(l->steps[0].detail.starts_with("v1.4.0 published; " + kLinux + ": built again in ")) << l->steps[0].detail;
  EXPECT_NE(l->steps[0].detail.find(" s (" + why + "); " + kArm + ": built again in "), std::string::npos);
  EXPECT_TRUE(l->steps[0].detail.ends_with(" s (no tested build for this target); downloads: 1.4.0 published (" + kArm +
                                           ", " + kLinux + "); latest names it"))
      << l->steps[0].detail;
  EXPECT_EQ(builds(), 2u);

  // The forge: one published release whose body names the builds.
  ASSERT_EQ(gh.releases("acme/app").size(), 1u);
  const auto rel = gh.releases("acme/app")[0];
  EXPECT_EQ(rel.tag, "v1.4.0");
  EXPECT_EQ(rel.target, tip);
  EXPECT_FALSE(rel.draft);
  // With no earlier release, the change list is the landed commit alone.
  EXPECT_TRUE(rel.body.starts_with("v1.4.0 from " + tip + ".\n\n- landed\n\nBuild, " + kLinux + ": built again in "))
      << rel.body;
  // The time comes from the landing's record, not from the clock at publishing.
  EXPECT_TRUE(rel.body.ends_with("latest names it.\n\nlanded_at: " + std::to_string(l->seen) + "\n")) << rel.body;
  expect_signed_builds("v1.4.0", "1.4.0");

  // The download site, its manifest naming what the forge carries.
  auto m = manifest_from_json(bucket.object("1.4.0/manifest.json")->bytes);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->commit, tip);
  // The manifest holds the signature without a newline and the attached file ends with one. Apart
  // from that they must be the same signature.
  EXPECT_EQ(m->targets.at(kLinux).signature + "\n", assets("v1.4.0").at("hx-" + kLinux + ".sig"));
  // latest.json is the text of the version's manifest itself, not a summary of it.
  EXPECT_EQ(bucket.object("latest.json")->bytes, manifest_json(*m));
  EXPECT_EQ(bucket.object("latest/hx-x86_64-linux")->bytes, assets("v1.4.0").at("hx-" + kLinux));
  EXPECT_EQ(bucket.object("latest/hx-aarch64-linux.sig")->bytes, m->targets.at(kArm).signature + "\n");
  EXPECT_EQ(bucket.object("versions.json")->bytes, "[\n  \"1.4.0\"\n]");
  EXPECT_NE(bucket.object("index.html")->bytes.find("<h2>Latest: 1.4.0"), std::string::npos);
  // The step also tags the mirror, which is how a later run learns that this commit has its
  // number.
  EXPECT_EQ(work.run({"--git-dir", repo_mirror_path(*service, "acme/app").string(), "rev-parse", "v1.4.0"}).out,
            tip + "\n");

  // A second landing of the same commit: already released, nothing touched.
  const size_t puts = bucket.puts();
  const size_t posts = gh.count("POST", "");
  // Called directly, since the landing is already recorded as done. The tag alone must stop the
  // run before it builds, uploads or posts anything.
  auto again = publish(branch_file(downloads()), tip);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, tip.substr(0, 12) + " is already released as v1.4.0; nothing published");
  EXPECT_EQ(bucket.puts(), puts);
  EXPECT_EQ(gh.count("POST", ""), posts);
  EXPECT_EQ(builds(), 2u);

  // The next landing is the next number, its change list since the last.
  const std::string next = land({{"README", std::string("more\n")}});
  // Only README changed, and the branch file is still in the tree, so the release step runs for
  // the new commit.
  landed_look(service, secrets, true);
  ASSERT_TRUE(read_landing(*service, "acme/app", "main")->done);
  ASSERT_EQ(gh.releases("acme/app").size(), 2u);
  EXPECT_EQ(gh.releases("acme/app")[1].tag, "v1.4.1");
  // Both landings have the subject `landed`, yet it appears once: the list begins after the commit
  // of v1.4.0.
  EXPECT_TRUE(gh.releases("acme/app")[1].body.starts_with("v1.4.1 from " + next + ".\n\n- landed\n\nBuild")) << gh.releases("acme/app")[1].body;
  EXPECT_EQ(bucket.object("versions.json")->bytes, "[\n  \"1.4.1\",\n  \"1.4.0\"\n]");
  EXPECT_EQ(manifest_from_json(bucket.object("latest.json")->bytes)->version, "1.4.1");
}

TEST_F(ReleaseRoad, TheTestedBuildIsTakenAndTakenNumbersAreSkipped) {
  const std::string tip = land({{".ci/main.yaml", branch_file()}});
  // A release of another commit took 1.4.7; the mirror's tags end lower.
  gh.add_release("acme/app", {0, "v1.4.7", std::string(40, 'e'), "v1.4.7", "", false, {}});
  // The tags are made after the mirror was cloned, so the run can know them only by fetching from
  // its origin.
  work.git({"tag", "v1.4.2", tip});
  const std::string other = work.commit_files({{"x", std::string("x")}});
  work.git({"tag", "v1.4.3", other});
  // Moves main back to the landed commit. `other` stays reachable through its tag, and thus its
  // number stays taken.
  work.git({"reset", "-q", "--hard", tip});
  // The tested build of the check, kept for this commit and version.
  const std::filesystem::path kept = kept_build_dir(workdir.string(), tip, "1.4.8");
  // The number is 1.4.8 because the forge's 7 is above the tags' 3, and the next is one more. The
  // directory has to be named for exactly this commit and version to be found.
  std::filesystem::create_directories(kept);
  // The same bytes the check would have written, since expect_signed_builds compares them later.
  // Only the first target is kept, so the second must still be built.
  std::ofstream(kept / ("hx-" + kLinux)) << "hx " << kLinux << " 1.4.8\n";

  // v1.4.2 names this commit in the origin's tags: already released.
  auto released = publish(branch_file(), tip);
  ASSERT_TRUE(released) << released.error().to_string();
  EXPECT_EQ(*released, tip.substr(0, 12) + " is already released as v1.4.2; nothing published");
  // The first publish brought the tag into the mirror, so it is deleted in both places; left in
  // either, it would again mark the commit as released.
  work.git({"tag", "-d", "v1.4.2"});
  work.git({"--git-dir", repo_mirror_path(*service, "acme/app").string(), "tag", "-d", "v1.4.2"});

  auto done = publish(branch_file(), tip);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(done->starts_with("v1.4.8 published; " + kLinux + ": the tested build of check `build`, not built again; " +
                                kArm + ": built again in "))
      << *done;
  EXPECT_EQ(builds(), 1u);  // only the second target
  expect_signed_builds("v1.4.8", "1.4.8");
}

TEST_F(ReleaseRoad, ARunCutOffAnywhereIsCompletedByTheNextUnderItsNumber) {
  // One point at which a run is broken off. `arm` sets up the failure, and the rest says what the
  // following run must find and do. In `note`, {} stands for the version.
  struct Cut {
    std::string what;
    std::function<void()> arm;
    size_t rebuilt;  // builds the second run makes
    std::string note;  // in the second run's answer
  };
  // What survives decides what is built again. Builds in the bucket count once their manifest is
  // there and are read back; files on the draft are used as they are. When the manifest itself
  // fails there is neither, so both targets are built anew. The manifest's case has an empty `arm`
  // because its key contains the version, known only inside the loop.
  const Cut cuts[] = {
      {"the first upload", [&] { gh.answer_next("POST", "uploads/", 500, "down"); }, 0,
       ": already downloadable; read back for the forge"},
      {"publishing the draft", [&] { gh.answer_next("PATCH", "repos/acme/app/releases/", 500, R"({"message":"no"})"); }, 0,
       ": already attached"},
      {"the manifest", [] {}, 2,
       ": built again in "},
      {"latest.json", [&] { bucket.answer_next("PUT", "latest.json", 503, "busy"); }, 0,
       "downloads: {} was already published; latest now names it"},
  };
  // Each round lands a new commit and must complete its release, which is why the expected number
  // goes up by exactly one per round.
  size_t n = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    const std::string tip = land({{".ci/main.yaml", branch_file(downloads())}, {"n", std::to_string(n)}});
    const std::string version = fmt::format("1.4.{}", n);
    const std::string tag = "v" + version;
    const size_t before = builds();
    cut.arm();
    if (cut.what == "the manifest") bucket.answer_next("PUT", version + "/manifest.json", 500, "down");
    auto first = publish(branch_file(downloads()), tip);
    ASSERT_FALSE(first) << *first;
    // Both targets are built before any of these failures, so the first run always adds two.
    EXPECT_EQ(builds(), before + 2);
    // Publishing the draft comes after the uploads and latest.json, so whichever step fails,
    // nobody sees a release on the forge yet.
    EXPECT_FALSE(published(tag));

    auto second = publish(branch_file(downloads()), tip);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(second->starts_with(tag + " published; ")) << *second;
    // The pattern comes from the table at run time, and fmt checks constant patterns only, hence
    // fmt::runtime.
    EXPECT_NE(second->find(fmt::format(fmt::runtime(cut.note), version)), std::string::npos) << *second;
    // The total is two for the first run plus what the second had to repeat: four more lines than
    // before for the manifest, two for the other cuts.
    EXPECT_EQ(builds(), before + 2 + cut.rebuilt);
    EXPECT_TRUE(published(tag));
    // The second run took up the draft left behind instead of opening another under the same tag.
    EXPECT_EQ(releases_tagged(tag), 1u);
    expect_signed_builds(tag, version);
    EXPECT_EQ(manifest_from_json(bucket.object("latest.json")->bytes)->version, version);

    // And a third time: already released.
    EXPECT_EQ(publish(branch_file(downloads()), tip).value_or(""),
              tip.substr(0, 12) + " is already released as " + tag + "; nothing published");
    ++n;
  }
}

TEST_F(ReleaseRoad, WithoutABucketAnAttachedFileIsNotReadBack) {
  const std::string tip = land({{".ci/main.yaml", branch_file()}});
  // Fails the last step, so both builds and their signatures are already on the draft.
  gh.answer_next("PATCH", "repos/acme/app/releases/", 500, R"({"message":"no"})");
  ASSERT_FALSE(publish(branch_file(), tip));
  // Clears the log so that the count of asset downloads below covers the second run alone.
  gh.clear_requests();
  auto done = publish(branch_file(), tip);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, "v1.4.0 published; " + kLinux + ": already attached; " + kArm + ": already attached");
  // With no download site to fill, nothing needs the bytes of the attached files, so they are not
  // fetched.
  EXPECT_EQ(gh.count("GET", "repos/acme/app/releases/assets/"), 0u);
  EXPECT_EQ(builds(), 2u);
}

TEST_F(ReleaseRoad, WaitsAndRefusals) {
  const std::string tip = land({{".ci/main.yaml", branch_file()}});
  // No backend builds for macOS here.
  auto mac = publish(branch_file("", "aarch64-apple-darwin"), tip);
  ASSERT_FALSE(mac);
  // A missing backend is a wait, not a failure: one may be configured later. `shown` stays
  // general, while `why` names the backend and the capability it lacks.
  const auto* w = mac.error().payload_as<core::Waiting>();
  ASSERT_TRUE(w) << mac.error().to_string();
  EXPECT_EQ(w->shown,
            "no macOS backend: aarch64-apple-darwin builds only on a macOS host, and none here can; it waits until one can");
  EXPECT_TRUE(w->why.starts_with("no macOS backend: aarch64-apple-darwin builds only on a macOS host, and none is "
                                 "configured that can (halvorix-1 lacks rust-target-aarch64-apple-darwin"))
      << w->why;

  // The forge's releases cannot be read: the run waits before numbering.
  gh.answer_next("GET", "repos/acme/app/releases", 502, R"({"message":"bad gateway"})");
  auto unread = publish(branch_file(), tip);
  ASSERT_FALSE(unread);
  // Asserted before the payload is dereferenced. Numbering without the forge's list could take a
  // number that is already in use there.
  ASSERT_TRUE(unread.error().payload_as<core::Waiting>());
  EXPECT_EQ(unread.error().payload_as<core::Waiting>()->shown,
            "the releases of series 1.4 could not be read, so the next is not numbered; it waits until they can be");

  // The commit is tagged v1.4.0, but the forge's v1.4.0 is of another commit.
  work.git({"tag", "v1.4.0", tip});
  // The tag in the origin makes 1.4.0 this commit's own number, but the forge's release of that
  // name targets ffff... Neither answer would be right, "already released" or a new number, so the
  // run stops with an error and leaves the choice to a person.
  gh.add_release("acme/app", {0, "v1.4.0", std::string(40, 'f'), "v1.4.0", "", false, {}});
  auto other = publish(branch_file(), tip);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "v1.4.0 is already a release of another commit (ffffffffffff), not " + tip.substr(0, 12) +
                ": release this commit under another series, or remove that release");
}

TEST_F(ReleaseRoad, TheSigningKeyMustBeThereAndRead) {
  const std::string tip = land({{".ci/main.yaml", branch_file()}});
  const store::Scope landed{{}, {}, {"on_landed"}, false, false};
  // Replaces the good key from SetUp under the same name and scope, so only its content is wrong.
  // The message says no more than that it does not read.
  ASSERT_TRUE(secrets->put_secret(service->tenant_id, "HX_KEY", "not a key", landed));
  auto bad = publish(branch_file(), tip);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "the signing key does not read");
  // The key is good again, but the check `build` may receive it as well, and that alone is reason
  // to refuse.
  ASSERT_TRUE(secrets->put_secret(service->tenant_id, "HX_KEY", kSeed, {{}, {}, {"on_landed", "build"}, false, false}));
  EXPECT_EQ(publish(branch_file(), tip).error().to_string(),
            "secret `HX_KEY` must be scoped to the check `on_landed` alone, so no check can receive it");
  // Restores the proper scope, so that the next refusal can only come from the downloads key.
  ASSERT_TRUE(secrets->put_secret(service->tenant_id, "HX_KEY", kSeed, landed));
  auto no_dl = publish(branch_file(", downloads: {url: \"https://h/b\", key: NODL}"), tip);
  ASSERT_FALSE(no_dl);
  EXPECT_EQ(no_dl.error().to_string(),
            "no secret `NODL`: set the downloads bucket's key (`<access key id>:<secret>`) (halvorix secret --tenant "
            "acme --name NODL --checks on_landed < key)");
  // All three refusals came before any release was opened on the forge, not even a draft, and
  // before a build was started: the secrets are checked ahead of the costly steps.
  EXPECT_TRUE(gh.releases("acme/app").empty());
  EXPECT_EQ(builds(), 0u);
}

}  // namespace
}  // namespace halvorix::daemon::release_run_test
