// The records a running daemon answers with, as the client reads them: the
// test stands up an install (a tenant, a repo on the fake forge, kept holds,
// a tripwire's incident), starts the built daemon, records its answers
// through the built `halvorix` (a tenant's ops over TLS on 127.0.0.1, the
// host's through its home), and reads each record of the answers
// back with the record's own reader: what the daemon stored comes back
// field for field, and the extra members of a view are passed over.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/child_process.hpp"
#include "cli/tests/binary_run.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "daemon/pull/host_join.hpp"
#include "daemon/service/jobs/measurements.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/judging/known_holds.hpp"
#include "daemon/service/train/promotion_judging.hpp"
#include "daemon/service/train/promotion_start.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/train_road_fixture.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"
#include "testing/reader_text.hpp"

namespace halvorix::cli::api_records_test {

using test::Ran;

// Runs the built client against a live daemon and checks both how an answer is printed and what it
// decodes to, then pins the readers' exact verdicts on stored JSON without a daemon. The fixture
// holds the temporary install, the fake forge and the login; answer() turns one op into parsed
// JSON, and read_each() turns a list of it into records. The order matters in the live test:
// stores and token are prepared first, then the daemon starts, then url_ is taken from its run
// file. The later tests feed literal texts to the readers and compare the outcome through bare().
class ApiRecords : public ::testing::Test {
 protected:
  // Waits for the client to finish, with empty standard input and a bound of 60 seconds, so a hung
  // client cannot stall the test.
  Ran run(const std::vector<std::string>& args, const test::Env& env) {
    return test::ran_of(
        bound::run_bounded(test::halvorix_command(dir_.path(), args, env), std::string_view(""), std::chrono::seconds(60)));
  }
  // The answer of one op, posted with the tenant's token over TLS.
  // The host's ops go through this machine's home instead.
  nlohmann::json answer(daemon::daemon_proc::DaemonProc& daemon, const std::vector<std::string>& args,
                        bool host = false) {
    std::vector<std::string> all{"call"};
    all.insert(all.end(), args.begin(), args.end());
    // A host call is given HALVORIX_HOME in place of this login, so it does not depend on url_ or
    // token_.
    const test::Env login{{"HALVORIX_URL", url_},
                          {"HALVORIX_TOKEN", token_},
                          {"HALVORIX_CA", (home() / "tls" / "ca.crt").string()}};
    Ran ran = run(all, host ? test::Env{{"HALVORIX_HOME", home().string()}} : login);
    daemon.drain();
    EXPECT_EQ(ran.code, 0) << args[0] << ": " << ran.err;
    // With exceptions turned off, text that is not JSON gives a discarded value, which the next
    // check reports together with the raw output.
    auto parsed = nlohmann::json::parse(ran.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << ran.out;
    // nlohmann::json keeps object keys sorted, so dumping the parsed value again gives the
    // expected text whatever order the daemon sent its members in. A discarded value has nothing
    // to compare.
    if (!host && !parsed.is_discarded()) {
      // The answer is printed as its value would be: keys in byte order, two
      // spaces a level, or on one line with --json.
      EXPECT_EQ(ran.out, parsed.dump(2) + "\n") << args[0];
      std::vector<std::string> one_line{"call", "--json"};
      one_line.insert(one_line.end(), args.begin(), args.end());
      Ran compact = run(one_line, login);
      daemon.drain();
      // The compact run is compared with the value parsed from the first run, so this also shows
      // that both forms carry the same data.
      EXPECT_EQ(compact.out, parsed.dump() + "\n") << args[0] << ": " << compact.err;
    }
    return parsed;
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  testing::GitTempDir dir_;
  testing::FakeGitHub gh_;
  // Empty until the live test fills them in: the token once it is minted, the address once the
  // daemon serves.
  std::string url_;
  std::string token_;
};

// Each element of an answer's list, read as T (the element's text through
// the whole-document reader).
template <class T>
std::vector<T> read_each(const nlohmann::json& list) {
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. An
  // element that fails to read is reported and left out, so callers assert the size before they
  // index.
  std::vector<T> out;
  EXPECT_TRUE(list.is_array()) << list.dump();
  // Iterating a JSON object would walk its member values, so anything but a list ends here.
  if (!list.is_array()) return out;
  for (const auto& element : list) {
    auto read = base::from_json<T>(element.dump());
    EXPECT_TRUE(read) << element.dump() << ": " << read.error().to_string();
    if (read) out.push_back(std::move(*read));
  }
  return out;
}

TEST_F(ApiRecords, RegistryHoldsAndIncidentsReadBackAsStored) {
  const std::filesystem::path ca = dir_.path() / "ca.pem";
  auto store = daemon::train_road::seed_acme_home(home(), ca, gh_);
  ASSERT_TRUE(store) << store.error().to_string();
  const seam::TenantStore ts = daemon::train_road::acme_store(*store);
  auto repo = daemon::train_road::add_forge_repo(gh_, ts, "acme/app", {{"default", "to: main\nchecks: {}\n"}});
  ASSERT_TRUE(repo) << repo.error().to_string();
  auto saved = daemon::load_repos(ts);
  // The saved record is kept as the expected value for the daemon's `repos` answer; front() below
  // relies on there being one.
  ASSERT_TRUE(saved && saved->size() == 1);

  // One hold has a change number and the other has none, so both states of the optional field make
  // the trip. Their `at` values differ by 100, which gives the sort below a definite order.
  daemon::Hold held{"acme/app", "feature/x", "0123abcd", 7, "the engine drops a line", "#177", "ops", 1700000000};
  daemon::Hold plain{"acme/app", "fix", "4567ef01", std::nullopt, "a torn write", "0.4.30", "ops", 1700000100};
  for (const daemon::Hold& h : {held, plain})
    ASSERT_TRUE(seam::store_write(ts, daemon::hold_path(h.repo, h.from), base::to_json(h)));

  // An open incident of the tripwire, kept in the home.
  daemon::tripwire::Incident incident;
  incident.backend = "acme/here";
  incident.display = "here";
  incident.since = 1700000000;
  incident.sigs = {"sig-a", "sig-b"};
  incident.n = 3;
  incident.window = 600;
  incident.affected = {daemon::tripwire::Affected{"acme", "acme/app", "feature/x", "0123abcd", 7, "ann", 1, {"k1"},
                                                  1700000005}};
  incident.canary_after = 1700000300;
  daemon::tripwire::Persisted tripwire;
  // The map key is the incident's own backend.
  tripwire.incidents["acme/here"] = incident;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the daemon starts and needs the file.
  std::ofstream(daemon::tripwire::tripwire_path(home())) << daemon::tripwire::tripwire_json(tripwire);

  // A stored move, loaded as the started daemon loads them.
  {
    daemon::MoveView m;
    m.repo = "acme/app";
    m.from = "feature/x";
    m.to = "main";
    m.head = std::string(40, 'a');
    m.change = 7;
    m.state = "red";
    // An accented letter, quotes and a tab make the printed answer go through string escaping,
    // which answer() compares byte for byte.
    m.why = "caf\u00e9 \"quoted\"\tand tabbed";
    m.author = "dev";
    m.as_of = 1700000000;
    ASSERT_TRUE(seam::store_write(ts, daemon::moves_key("acme/app"), daemon::move_views_json({m})));
  }
  Ran minted = run({"token", "--tenant", "acme", "--who", "me", "--scope", "read,operate"},
                   {{"HALVORIX_HOME", home().string()}});
  ASSERT_EQ(minted.code, 0) << minted.err;
  // The token is the first line of the output. Without a newline, find gives npos and the whole
  // output is taken.
  token_ = minted.out.substr(0, minted.out.find('\n'));

  auto daemon = daemon::daemon_proc::start_trusting(home(), ca);
  // The run file is read after this line appears, since the address in it is needed for every
  // tenant call below.
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s) on 127.0.0.1:")) << daemon->err();
  std::ifstream run_file(daemon::run_file_path(home()));
  std::ostringstream run_text;
  run_text << run_file.rdbuf();
  auto parsed = daemon::parse_run_file(run_text.str());
  ASSERT_TRUE(parsed) << run_text.str();
  url_ = "https://" + parsed->url.substr(7);

  const nlohmann::json repos = answer(*daemon, {"repos"});
  const std::vector<daemon::Repo> read_repos = read_each<daemon::Repo>(repos);
  ASSERT_EQ(read_repos.size(), 1u) << repos.dump();
  EXPECT_EQ(read_repos[0], saved->front()) << repos.dump();

  const nlohmann::json holds = answer(*daemon, {"holds"});
  std::vector<daemon::Hold> read_holds = read_each<daemon::Hold>(holds);
  // Sorting by time keeps the test independent of the order in which the daemon lists holds.
  std::sort(read_holds.begin(), read_holds.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  ASSERT_EQ(read_holds.size(), 2u) << holds.dump();
  EXPECT_EQ(read_holds[0], held);
  EXPECT_EQ(read_holds[1], plain);
  // A view member the record does not know is passed over, whatever its value.
  for (const auto& h : holds) EXPECT_TRUE(h.contains("line") && h.contains("live")) << h.dump();

  // Stored moves come in their record's declared order and are printed with
  // their keys in byte order.
  const nlohmann::json moves = answer(*daemon, {"moves"});
  // Moves are checked member by member on the JSON, not through a record reader.
  ASSERT_EQ(moves.size(), 1u) << moves.dump();
  EXPECT_EQ(moves[0].value("from", ""), "feature/x");
  EXPECT_EQ(moves[0].value("why", ""), "caf\u00e9 \"quoted\"\tand tabbed");

  // Asked as the host, so the login is not used and the print-form checks are skipped.
  const nlohmann::json incidents = answer(*daemon, {"incidents"}, true);
  const std::vector<daemon::tripwire::Incident> read_incidents = read_each<daemon::tripwire::Incident>(incidents);
  ASSERT_EQ(read_incidents.size(), 1u) << incidents.dump();
  EXPECT_EQ(read_incidents[0], incident) << incidents.dump();
}

// Reduces a result to one comparable string: "ok" for a value, otherwise the bare error message.
template <class T>
std::string bare(const Result<T>& r) {
  return testing::bare_reader_text(r);
}

// Both members are views, so they must point at text that outlives the case, as string literals
// do. Texts built at run time are kept in std::string pairs below.
struct Case {
  std::string_view text;
  std::string_view want;
};

TEST(StoredRecords, HoldsAndPromotions) {
  // `change` may be absent or null in an object, yet its place must be filled in an array. When
  // several fields are missing, the earlier one is named: without `reason` and `fix`, the error is
  // about `reason`. A repeated key is reported ahead of missing ones, and 1.5e9 is refused for
  // `at` although its value is whole.
  const auto hold = [](std::string_view t) { return bare(base::from_json<daemon::Hold>(t)); };
  for (const Case& c : std::vector<Case>{
           {R"({"repo":"r","from":"f","head":"h","reason":"x","fix":"#1","by":"b","at":1})", "ok"},
           {R"({"repo":"r","from":"f","head":"h","change":null,"reason":"x","fix":"#1","by":"b","at":1})", "ok"},
           {R"(["r","f","h",null,"x","#1","b",1])", "ok"},
           {R"({"repo":"r","from":"f","head":"h","reason":"x","by":"b","at":1})", "missing field `fix`"},
           {R"({"repo":"r","from":"f","head":"h","by":"b","at":1})", "missing field `reason`"},
           // Every element counts in the array form, `change` too.
           {R"(["r","f","h",null,"x","#1","b"])", "invalid length 7, expected struct Hold with 8 elements"},
           {R"(["r","f","h"])", "invalid length 3, expected struct Hold with 8 elements"},
           {R"({"repo":"r","from":"f","head":"h","reason":"x","fix":"#1","by":"b","at":1.5e9})",
            "invalid type: floating point `1500000000.0`, expected u64"},
           {R"({"repo":"r","repo":"r"})", "duplicate field `repo`"},
       })
    EXPECT_EQ(hold(c.text), c.want) << c.text;

  // Leaves out the members that may be absent; the checks below pin what each becomes. It is also
  // the base text that later cases edit by copy.
  const std::string required =
      R"({"repo":"r","from":"f","to":"main","tip":"t","checks":["c"],"tests":[],"reruns":1,"budget":3,)"
      R"("class":"flaky","line":"l","at":5,"told":true})";
  auto promo = daemon::promo_from_json(required);
  ASSERT_TRUE(promo) << promo.error().to_string();
  EXPECT_FALSE(promo->culprit || promo->culprit_sha || promo->older || promo->change);
  EXPECT_FALSE(promo->awaiting);
  EXPECT_EQ(promo->signature, "");
  // What the daemon writes reads back whole, the rerun mark beside it.
  daemon::Promo full = *promo;
  full.culprit = "c1";
  full.change = 9;
  full.signature = "sig";
  full.rerun_mark = true;
  EXPECT_EQ(daemon::read_promo(daemon::write_promo(full)), full);

  const auto promo_read = [](std::string_view t) { return bare(daemon::promo_from_json(t)); };
  // Fourteen elements without brackets. Adding two gives 16 of 18 and reads, so the last two
  // places may be left out. With 14 alone the error says 15: the fifteenth place has a default,
  // and the reader stops at the next one, `told`, counting 15 places before it. The replace
  // lengths in the cases must match the text they cut, such as 10 for "line":"l" with its quotes.
  const std::string head = R"("r","f","main","t",[],[],1,3,"new",null,null,null,"l",5)";
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"[" + head + ",false,true]", "ok"},
           {"[" + head + "]", "invalid length 15, expected struct Promo with 18 elements"},
           {R"(["r","f","main","t",[],[],1,3,"new",null])", "invalid length 10, expected struct Promo with 18 elements"},
           {std::string(required).replace(required.find(R"("line":"l")"), 10, R"("line":null)"),
            "invalid type: null, expected a string"},
           {std::string(required).replace(required.find(R"("reruns":1)"), 10, R"("reruns":4294967296)"),
            "invalid value: integer `4294967296`, expected u32"},
           {std::string(required).replace(required.find(R"(,"told":true)"), 12, ""), "missing field `told`"},
           {"7", "invalid type: integer `7`, expected struct Promo"},
       })
    EXPECT_EQ(promo_read(text), want) << text;

  // The array form fills `commit` and `at` by position; the object form needs both keys.
  auto started = daemon::started_from_json(R"(["abc", 5])");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->commit, "abc");
  EXPECT_EQ(started->at, 5u);
  EXPECT_EQ(bare(daemon::started_from_json(R"({"commit":"abc"})")), "missing field `at`");
}

TEST(StoredRecords, MeasuredFlakesAndTheJoinedHost) {
  const auto measured = [](std::string_view t) { return bare(base::from_json<daemon::Measured>(t)); };
  // Fourteen of 18 places: the last four take defaults, while the cases below show that dropping
  // the fourteenth, `counted`, fails with length 13.
  const std::string fourteen = R"(["o/r","f",null,"lint","h","green","me",5,3,"here","",null,"k",false])";
  auto m = base::from_json<daemon::Measured>(fourteen);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_FALSE(m->change || m->log || m->onto);
  // Joining the two strings checks in one step that both are empty.
  EXPECT_EQ(m->to + m->file, "");
  for (const Case& c : std::vector<Case>{
           {R"(["o/r","f",null,"lint","h","green","me",5,3,"here","",null,"k"])",
            "invalid length 13, expected struct Measured with 18 elements"},
           {R"(["o/r","f"])", "invalid length 2, expected struct Measured with 18 elements"},
           {R"({"repo":"o/r","from":"f","check":"c","head":"h","state":"s","by":"b","at":1,"secs":0,"backend":"",)"
            R"("counted":false})",
            "missing field `why`"},
           {R"({"repo":"o/r","from":"f","check":"c","head":"h","state":"s","by":"b","at":1,"secs":0,"backend":"",)"
            R"("why":"","counted":false,"artifacts":{"outputs":[],"get":"g","size":1}})",
            "missing field `sha`"},
           {R"({"repo":"o/r","from":"f","check":"c","head":"h","state":"s","by":"b","at":1,"secs":0,"backend":"",)"
            R"("why":"","counted":false,"artifacts":[[],[],"s"]})",
            "invalid length 3, expected struct Kept with 5 elements"},
           // A list of sets as earlier builds kept it is still read.
           {R"({"repo":"o/r","from":"f","check":"c","head":"h","state":"s","by":"b","at":1,"secs":0,"backend":"",)"
            R"("why":"","counted":false,"artifacts":[{"outputs":[],"get":"g","size":1}]})",
            "missing field `sha`"},
       })
    EXPECT_EQ(measured(c.text), c.want) << c.text;
  // One optional kept set: null, an object, its array form, or an earlier
  // build's list of at most one.
  const std::string head =
      R"({"repo":"o/r","from":"f","check":"c","head":"h","state":"s","by":"b","at":1,"secs":0,"backend":"","why":"",)"
      R"("counted":false,"artifacts":)";
  // The members here stand in the struct's order, sha first, while the array form in the cases
  // starts with the outputs and has sha third. An array value is therefore told apart by its
  // content: one starting with a list is a single set by position, one holding an object is a list
  // of sets, and an empty one means no set.
  const daemon::KeptOutputs want{"s", 9, {"out"}, {}, "g"};
  for (const auto& [artifacts, kept] : std::vector<std::pair<std::string, std::optional<daemon::KeptOutputs>>>{
           {"null", std::nullopt},
           {"[]", std::nullopt},
           {R"({"outputs":["out"],"sha":"s","size":9,"get":"g"})", want},
           {R"([["out"],[],"s",9,"g"])", want},
           {R"([{"outputs":["out"],"sha":"s","size":9,"get":"g"}])", want},
       }) {
    auto read = base::from_json<daemon::Measured>(head + artifacts + "}");
    ASSERT_TRUE(read) << artifacts << ": " << read.error().to_string();
    EXPECT_EQ(read->artifacts, kept) << artifacts;
    // Written back, none leaves the key out and a set is one object.
    const std::string written = base::to_json(*read);
    // Both sides are true when nothing was kept and false when a set was, so the key is present
    // exactly when there is a set.
    EXPECT_EQ(written.find(R"("artifacts":)") == std::string::npos, !kept) << written;
    EXPECT_EQ(written.find(R"("artifacts":[)"), std::string::npos) << written;
  }

  // Defaults cover an absent member but not a null one: leaving out `clean` reads, while null for
  // it fails. 4294967295 is the largest u32, so one more is refused. The unknown `note` is
  // skipped.
  const auto entry = [](std::string_view t) { return bare(base::from_json<daemon::FlakeEntry>(t)); };
  for (const Case& c : std::vector<Case>{
           {R"(["t", []])", "ok"},
           {R"({"test":"t","seen":[],"lifted_at":null,"reruns":4294967295,"note":[1]})", "ok"},
           {R"(["t"])", "invalid length 1, expected struct Entry with 6 elements"},
           {R"({"test":"t","seen":[],"clean":null})", "invalid type: null, expected u32"},
           {R"({"test":"t","seen":[],"reruns":4294967296})", "invalid value: integer `4294967296`, expected u32"},
       })
    EXPECT_EQ(entry(c.text), c.want) << c.text;

  // Five of six places are given; the missing last one, `tenant`, reads as none, as does the null
  // `pin`.
  auto joined = daemon::read_joined_json(R"(["https://h", "id1", "box", null, "/w"])");
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(joined->workdir, "/w");
  EXPECT_FALSE(joined->pin || joined->tenant);
  daemon::Joined full{"https://h", "id1", "box", "sha256:" + std::string(64, 'a'), "/w", "acme"};
  auto back = daemon::read_joined_json(daemon::joined_json_text(full));
  ASSERT_TRUE(back) << back.error().to_string();
  // The two optional fields are compared because they are the ones a writer could drop and still
  // leave a readable file.
  EXPECT_EQ(back->pin, full.pin);
  EXPECT_EQ(back->tenant, full.tenant);
  const auto host = [](std::string_view t) { return bare(daemon::read_joined_json(t)); };
  // Three elements are given but the error says 4: the fourth place, `pin`, has a default, so the
  // reader fails at the fifth, `workdir`, with four places before it.
  EXPECT_EQ(host(R"(["https://h", "id1", "box"])"), "invalid length 4, expected struct Joined with 6 elements");
  EXPECT_EQ(host(R"({"url":"u","name":"n"})"), "missing field `id`");
  // The second `url` is an error even though each required field is present; neither value wins.
  EXPECT_EQ(host(R"({"url":"u","id":"i","name":"n","workdir":"/w","url":"v"})"), "duplicate field `url`");
}

}  // namespace halvorix::cli::api_records_test
