/*
 * Checks how an install's backends are read, given lasting ids, offered as compute, and kept apart
 * between tenants. Most tests make a temporary home, put files such as backends.yaml into it, call
 * the code and compare its result or the files it left. Ids are the common thread: they are handed
 * out in name order, stay in compute-ids.json after a backend leaves, and key the offers and the
 * change notes. The closed-path tests add a disk store under the home and create tenants by
 * writing their keys into it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/file_read.hpp"
#include <nlohmann/json.hpp>
#include "config/backends_file.hpp"
#include "core/error_records.hpp"
#include "exec/closed_paths.hpp"
#include "exec/compute_ids.hpp"
#include "exec/install_backends.hpp"
#include "exec/install_compute.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::install_compute_test {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Names = std::map<std::string, std::string>;

// Replaces the whole file and makes missing directories. The stream is a temporary that closes at
// the end of the statement, so the text is written out before the next call reads it.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing file and a failed read both give "(none)", so a comparison fails with readable text
// where dereferencing would go wrong.
std::string slurp(const fs::path& path) {
  auto text = base::read_file_if_exists(path);
  return text && *text ? **text : std::string("(none)");
}

// A text that does not parse marks the test as failed but lets it run on with an empty map.
BackendMap parse(std::string_view text) {
  auto parsed = config::parse_backends_file(text);
  EXPECT_TRUE(parsed) << text << "\n" << parsed.error().to_string();
  return parsed ? *parsed : BackendMap{};
}

// Backends of the given names, all of one size.
BackendMap ssh_backends(const Strings& names, std::string_view size = "large") {
  std::string text = "backends:\n";
  // The doubled braces come out as single ones: "b" gives the entry b: {kind: ssh, host: b.lan,
  // workdir: /w, size: large}.
  for (const auto& name : names)
    text += fmt::format("  {}: {{kind: ssh, host: {}.lan, workdir: /w, size: {}}}\n", name, name, size);
  return parse(text);
}

TEST(ComputeIds, GivenOnceAndKeptForGood) {
  testing::TempDir home("halvorix-ids");
  const fs::path file = home.path() / "compute-ids.json";
  auto first = assign_compute_ids(home.path(), ssh_backends({"b", "a"}));
  ASSERT_TRUE(first) << first.error().to_string();
  // Ids follow the names' order, not the order in the text, which has b first.
  EXPECT_EQ(first->ids, (Names{{"a", "halvorix-1"}, {"b", "halvorix-2"}}));
  // "was" holds the names by size class: the first large one has no number, the second gets -1.
  EXPECT_EQ(first->was, (Names{{"a", "halvorix-large"}, {"b", "halvorix-large-1"}}));
  EXPECT_EQ(slurp(file),
            "{\n  \"ids\": {\n    \"a\": \"halvorix-1\",\n    \"b\": \"halvorix-2\"\n  },\n  \"was\": {\n    \"a\": "
            "\"halvorix-large\",\n    \"b\": \"halvorix-large-1\"\n  }\n}");

  // The same backends again: nothing is written.
  const auto written = fs::last_write_time(file);
  // Dated back by an hour, the file would show any rewrite by a newer time, even where file times
  // are coarse. The time is then read back, as the file system may round what was set.
  fs::last_write_time(file, written - std::chrono::hours(1));
  const auto back_dated = fs::last_write_time(file);
  ASSERT_TRUE(assign_compute_ids(home.path(), ssh_backends({"a", "b"})));
  EXPECT_EQ(fs::last_write_time(file), back_dated);

  // "a" leaves and "c" comes (a small one): a keeps its id, which is never given again;
  // a backend renamed in the file is a new backend.
  auto later = assign_compute_ids(home.path(), ssh_backends({"b", "c"}, "small"));
  ASSERT_TRUE(later);
  // c gets 3 because the halvorix-1 of the absent a still counts as taken.
  EXPECT_EQ(later->ids, (Names{{"a", "halvorix-1"}, {"b", "halvorix-2"}, {"c", "halvorix-3"}}));
  EXPECT_EQ(later->was.at("c"), "halvorix-small-1");  // b is the first small one now
  EXPECT_EQ(later->was.at("b"), "halvorix-large-1");  // never changed

  auto read = read_compute_ids(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *later);
}

TEST(ComputeIds, HandEditedAndBrokenFiles) {
  testing::TempDir home("halvorix-ids");
  const fs::path file = home.path() / "compute-ids.json";
  // No file yet is the normal first state and reads as no ids, without an error.
  EXPECT_EQ(*read_compute_ids(file), Ids{});

  // A file edited by hand may lack "was" and hold keys of its own; both are accepted.
  put(file, "{\"ids\": {\"a\": \"halvorix-2\"}, \"note\": 1}\n");
  auto edited = assign_compute_ids(home.path(), ssh_backends({"a", "c"}));
  ASSERT_TRUE(edited);
  // A new backend takes the lowest free number: 1 is unused here, so c gets it although a already
  // has 2.
  EXPECT_EQ(edited->ids, (Names{{"a", "halvorix-2"}, {"c", "halvorix-1"}}));
  // Only a backend that gets its id now gets a "was" entry, so a has none. It still counts in the
  // numbering, which makes c the second large one.
  EXPECT_EQ(edited->was, (Names{{"c", "halvorix-large-1"}}));

  put(file, "{\"ids\": {}}");
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));  // seen as changed
  auto empty = read_compute_ids(file);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Ids{});

  put(file, "{\"ids\": {}} x");
  // An hour beyond the previous stamp, so this text is seen as changed too.
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(2));
  auto broken = assign_compute_ids(home.path(), ssh_backends({"a"}));
  // Assigning stops here, since starting over from an empty table could give a number already in
  // use to a different backend.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("compute-ids.json does not parse; ids are not given again: "))
      << broken.error().to_string();
  EXPECT_EQ(slurp(file), "{\"ids\": {}} x");  // nothing written while it is broken

  fs::remove(file);
  // A directory in the file's place makes the read itself fail, which must be told apart from a
  // file that is not there.
  fs::create_directories(file);
  auto unreadable = read_compute_ids(file);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().to_string().starts_with("reading compute-ids.json: "));
}

TEST(ComputeIds, ForgetsRecordsUnderSizeClassNames) {
  testing::TempDir root("halvorix-ids-store");
  auto disk = std::make_shared<store::DiskStore>(root.path());
  seam::TenantStore acme{*seam::parse_tenant_id("acme"), disk};
  // Records go when the name is halvorix- with a size class, with or without a number after it.
  // The ids halvorix-3 and halvorix-7 stay, as do the bare "halvorix-", names of another shape,
  // and a size class name under "other/".
  const Strings keys = {
      "durations/test--on--halvorix-large.jsonl", "durations/test--on--halvorix-3.jsonl", "durations/plain.jsonl",
      "capabilities/halvorix-small-1.json",       "capabilities/halvorix-3.json",         "capabilities/halvorix-.json",
      "capabilities/box.json",                    "environment/lacks/halvorix-xlarge/cargo",
      "environment/lacks/halvorix-7/cargo",       "other/halvorix-large.json",
  };
  for (const auto& key : keys) ASSERT_TRUE(seam::store_write(acme, key, "x"));
  auto removed = forget_size_class_records(acme);
  ASSERT_TRUE(removed) << removed.error().to_string();
  // The order is part of the check and is not alphabetical: capabilities, then environment, then
  // durations.
  EXPECT_EQ(*removed, (Strings{"capabilities/halvorix-small-1.json", "environment/lacks/halvorix-xlarge/cargo",
                               "durations/test--on--halvorix-large.jsonl"}));
  // Looks at the store as well as the returned list: what is listed must be gone and the rest must
  // still be there.
  for (const auto& key : keys) {
    const bool gone = std::find(removed->begin(), removed->end(), key) != removed->end();
    EXPECT_EQ(*seam::store_exists(acme, key), !gone) << key;
  }
}

TEST(InstallBackends, ReadsTheFileAndJoinedHosts) {
  testing::TempDir home("halvorix-install");
  // An empty file or one of white space alone means no backends, the same as no file at all.
  for (std::string text : {"", "  \n\t\n"}) {
    put(home.path() / "backends.yaml", text);
    auto none = load_backends(home.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  fs::remove(home.path() / "backends.yaml");
  EXPECT_TRUE(load_backends(home.path())->empty());

  put(home.path() / "backends.yaml", "backends:\n  big: {kind: nonsense}\n");
  auto bad = load_backends(home.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("backends.yaml: ")) << bad.error().to_string();

  put(home.path() / "backends.yaml",
      "backends:\n"
      "  big: {kind: ssh, host: builder1, workdir: /srv/ci}\n"
      "  sized: {kind: ssh, host: b2, workdir: /srv/ci, disk_gb: 50}\n");
  // These sizes only fill gaps: big names no disk_gb and gets 200, while sized keeps the 50 of its
  // own entry over the 80 given here.
  put(home.path() / "setup.json",
      R"({"disks": {"big": {"disk_gb": 200}, "sized": {"disk_gb": 80}, "host-x": {"disk_gb": 0}}})");
  // The reader is set for the whole process. It is asked here without a tenant, for the install
  // itself, and its "big" clashes on purpose with the one in the file.
  set_joined_hosts_reader([](const fs::path&, const std::optional<std::string>& tenant) {
    EXPECT_EQ(tenant, std::nullopt);
    auto hosts = parse(
        "backends:\n"
        "  big: {kind: host, host: h1, run_as: halvorix-check-x, workdir: /h}\n"
        "  host-x: {kind: host, host: h2, run_as: halvorix-check-x, workdir: /h}\n");
    return hosts;
  });
  auto merged = load_backends(home.path());
  // Reset before the first ASSERT, because a failing ASSERT leaves the test at once and the reader
  // would stay set for the tests after it.
  set_joined_hosts_reader(nullptr);
  ASSERT_TRUE(merged) << merged.error().to_string();
  // big, sized and host-x: the name found in both places counts once.
  ASSERT_EQ(merged->size(), 3u);
  EXPECT_EQ(merged->at("big").kind, config::Kind::ssh);  // the file's entry stays
  EXPECT_EQ(merged->at("big").disk_gb, 200);
  EXPECT_EQ(merged->at("sized").disk_gb, 50);
  EXPECT_EQ(merged->at("host-x").kind, config::Kind::host);
  EXPECT_EQ(merged->at("host-x").disk_gb, 0);
  // Reads the file alone, so the joined host-x is not in it.
  EXPECT_EQ(read_backends_yaml(home.path())->size(), 2u);
}

TEST(InstallCompute, OffersAndTheCachedSummary) {
  testing::TempDir home("halvorix-offer");
  put(home.path() / "backends.yaml",
      "backends:\n"
      "  big: {kind: ssh, host: b1, workdir: /w, size: large, price_per_min: 0.01}\n"
      "  tiny: {kind: brindlow, key_secret: RUNNER_KEY}\n");
  auto backends = load_backends(home.path());
  ASSERT_TRUE(backends) << backends.error().to_string();
  auto offers = install_compute_offers(home.path(), *backends);
  ASSERT_TRUE(offers) << offers.error().to_string();
  // big comes first by name and is halvorix-1. tiny states neither size nor price and is offered
  // as small at 0.0025.
  EXPECT_EQ(*offers, nlohmann::json::parse(R"({
    "halvorix-1": {"enabled": true, "price_per_min": 0.01, "size": "large"},
    "halvorix-2": {"enabled": true, "price_per_min": 0.0025, "size": "small"}})"));

  auto summary = install_compute_cached(home.path());
  ASSERT_TRUE(summary) << summary.error().to_string();
  Strings keys;
  for (const auto& [key, offer] : (*summary)->by_id) keys.push_back(key);
  // The summary finds each backend under its id and also under its size class name, so the older
  // names still lead to a size and a price.
  EXPECT_EQ(keys, (Strings{"halvorix-1", "halvorix-2", "halvorix-large", "halvorix-small"}));
  EXPECT_EQ((*summary)->by_id.at("halvorix-small"), (std::pair<std::string, double>{"small", 0.0025}));
  // Unchanged files: the same summary; a touched backends file: a new one.
  EXPECT_EQ(install_compute_cached(home.path())->get(), summary->get());
  // Only the file's time moves, not its text, and that alone must give a new summary. Two seconds
  // show even where file times are coarse.
  fs::last_write_time(home.path() / "backends.yaml",
                      fs::last_write_time(home.path() / "backends.yaml") + std::chrono::seconds(2));
  // The first summary is still held here, so a rebuilt one cannot end up at the same address and
  // pass for it.
  EXPECT_NE(install_compute_cached(home.path())->get(), summary->get());

  // Offered to a tenant: under the ids, bound to the tenant.
  auto offered = offered_compute_with_ids(home.path(), *backends, "acme");
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->size(), 2u);
  EXPECT_EQ((*offered)[0].first, "halvorix-1");
  EXPECT_EQ((*offered)[0].second.bound_tenant, std::optional<std::string>("acme"));
}

TEST(InstallBackends, ChangeNotes) {
  // Both size classes have a price, so changing the size alone also changes what the backend
  // costs.
  const std::string base =
      "  big: {kind: local, run_as: ci, workdir: /srv/ci, size: large, prices: {large: 0.01, xlarge: 0.02}}\n";
  struct Case {
    const char* what;
    std::string entry;  // big's new entry
    Strings want;
  };
  // A change with a text of its own, such as size or isolation, gets that text and not the general
  // one as well. A changed environment is always named, so together with a new capacity it gives
  // two notes.
  const std::vector<Case> cases = {
      {"unchanged", base, {}},
      {"off",
       "  big: {kind: local, run_as: ci, workdir: /srv/ci, size: large, prices: {large: 0.01, xlarge: 0.02}, enabled: "
       "false}\n",
       {"is now off: work places elsewhere"}},
      {"another user, still isolated",
       "  big: {kind: local, run_as: ci2, workdir: /srv/ci, size: large, prices: {large: 0.01, xlarge: 0.02}}\n",
       {"its configuration changed"}},
      {"same user now",
       "  big: {kind: local, unsafe_same_user: true, workdir: /srv/ci, size: large, prices: {large: 0.01, xlarge: "
       "0.02}}\n",
       {"no longer runs your jobs as an isolated user"}},
      {"bigger, and its price follows",
       "  big: {kind: local, run_as: ci, workdir: /srv/ci, size: xlarge, prices: {large: 0.01, xlarge: 0.02}}\n",
       {"is now size class xlarge", "now costs 0.02 per minute"}},
      {"environment",
       "  big: {kind: local, run_as: ci, workdir: /srv/ci, size: large, prices: {large: 0.01, xlarge: 0.02}, env: {A: "
       "b}}\n",
       {"its environment or configuration changed"}},
      {"environment and capacity",
       "  big: {kind: local, run_as: ci, workdir: /srv/ci, size: large, prices: {large: 0.01, xlarge: 0.02}, env: {A: "
       "b}, capacity: 9}\n",
       {"takes a different number of jobs at once", "its environment or configuration changed"}},
  };
  const Names ids = {{"big", "halvorix-1"}};
  for (const auto& c : cases) {
    auto notes = backend_change_notes(parse("backends:\n" + base), parse("backends:\n" + c.entry), ids, ids);
    // A backend without changes is left out altogether; it does not appear with an empty list of
    // texts.
    if (c.want.empty()) {
      EXPECT_TRUE(notes.empty()) << c.what;
    } else {
      EXPECT_EQ(notes, (std::vector<ChangeNote>{{"halvorix-1", c.want}})) << c.what;
    }
  }
}

TEST(InstallBackends, SettingTheFileRecordsNotesUnderStableIds) {
  testing::TempDir home("halvorix-install");
  using Noted = ChangeNote;
  std::vector<Noted> noted;
  // Stands in for the real recorder: it checks the home and that a time is given, then keeps each
  // note in the order it came.
  auto record = [&](const fs::path& at, std::string_view id, uint64_t when, Strings texts) {
    EXPECT_EQ(at, home.path());
    EXPECT_GT(when, 0u);
    noted.push_back({std::string(id), std::move(texts)});
  };
  const std::string one =
      "backends:\n"
      "  big: {kind: ssh, host: b1, workdir: /w}\n"
      "  old: {kind: ssh, host: b2, workdir: /w}\n";
  ASSERT_TRUE(set_install_backends(home.path(), one, record));
  // There is no earlier file, so both backends count as added, numbered by name.
  EXPECT_EQ(noted, (std::vector<Noted>{{"halvorix-1", {"was added"}}, {"halvorix-2", {"was added"}}}));

  noted.clear();
  auto refused = set_install_backends(home.path(), "backends:\n  big: {kind: nonsense}\n", record);
  ASSERT_FALSE(refused);
  // The new text is checked before anything is written, so a refused one leaves the old file in
  // place and records no note.
  EXPECT_EQ(slurp(home.path() / "backends.yaml"), one);
  EXPECT_TRUE(noted.empty());

  const std::string two =
      "backends:\n"
      "  big: {kind: ssh, host: b1, workdir: /w, enabled: false}\n"
      "  new: {kind: ssh, host: b3, workdir: /w}\n";
  auto now = set_install_backends(home.path(), two, record);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size(), 2u);
  EXPECT_EQ(slurp(home.path() / "backends.yaml"), two);
  // Changed and added backends come first, by name, and removed ones last, which is why halvorix-3
  // stands before halvorix-2.
  EXPECT_EQ(noted, (std::vector<Noted>{{"halvorix-1", {"is now off: work places elsewhere"}},
                                       {"halvorix-3", {"was added"}},
                                       {"halvorix-2", {"was removed"}}}));
  // The removed backend keeps its entry, so its number cannot pass to another one and new gets 3.
  EXPECT_EQ(read_compute_ids(home.path() / "compute-ids.json")->ids.at("old"), "halvorix-2");

  noted.clear();
  ASSERT_TRUE(set_install_backends(home.path(), two, record));
  EXPECT_TRUE(noted.empty());
}

// A home with a disk store inside it. The home has to be declared before the store, whose path is
// made from it when the members are initialised in order.
struct ClosedFixture : ::testing::Test {
  testing::TempDir home{"halvorix-closed"};
  std::shared_ptr<store::DiskStore> disk = std::make_shared<store::DiskStore>(home.path() / "store");

  // The paths in the home that are closed to every tenant in these tests. They are expected
  // whether or not they exist: no test here creates master.key.
  Strings home_paths() const {
    Strings out = {home.path().string()};
    for (const char* name : {"master.key", "secrets", "store", "jobs", "mirrors", "updates"})
      out.push_back((home.path() / name).string());
    return out;
  }
  // A tenant exists through its tenant.json; backends of its own are optional.
  void tenant(std::string_view name, std::optional<std::string> backends = std::nullopt) {
    ASSERT_TRUE(disk->write(fmt::format("t/{}/tenant.json", name), "{}"));
    if (backends) {
      ASSERT_TRUE(disk->write(fmt::format("t/{}/config/backends.yaml", name), *backends));
    }
  }
  // Returns a value, so it cannot use ASSERT; on failure it marks the test and gives an empty
  // list.
  Strings closed(std::string_view tenant) {
    auto list = closed_paths(home.path(), disk, tenant);
    EXPECT_TRUE(list) << list.error().to_string();
    return list ? *list : Strings{};
  }
};

TEST_F(ClosedFixture, OnlyTheHomeWhenAlone) {
  tenant("acme");
  Strings want = home_paths();
  // The list comes back sorted, so the expected one is sorted before comparing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(closed("acme"), want);
}

TEST_F(ClosedFixture, OtherTenantsRoomsInstallRoomsAndVolumes) {
  tenant("acme");
  // here and twin differ only in a trailing slash and lead to the same room, which is listed once.
  // far is on another machine and adds no path.
  tenant("beta",
         "backends:\n"
         "  here: {kind: local, unsafe_same_user: true, workdir: /srv/checks/}\n"
         "  twin: {kind: local, unsafe_same_user: true, workdir: /srv/checks}\n"
         "  far: {kind: ssh, host: far.lan, workdir: /far}\n");
  // None of these three keys makes a tenant: another file name, a tenant.json one level too deep,
  // and a name that is not allowed. If one counted, the shared backend below would add a room for
  // it.
  ASSERT_TRUE(disk->write("t/beta/other.json", "{}"));
  ASSERT_TRUE(disk->write("t/gamma/x/tenant.json", "{}"));
  ASSERT_TRUE(disk->write("t/Bad_Name/tenant.json", "{}"));
  put(home.path() / "backends.yaml",
      "backends:\n"
      "  shared: {kind: local, run_as: 'hx-{tenant}', workdir: '/srv/hx/{tenant}'}\n"
      "  rented: {kind: brindlow}\n");
  put(home.path() / "tasks.yaml", "tasks:\n  sync: {run: [/bin/true], volume: /data/vol}\n  plain: {run: [/bin/true]}\n");

  Strings want = home_paths();
  // A workdir without {tenant} gets the tenant's name appended, and the build cache lies beside
  // the rooms. With {tenant} in it, the filled-in workdir is the room and the cache lies inside.
  // acme's own room under /srv/hx is not closed to acme.
  for (const char* path : {"/srv/checks/beta", "/srv/checks/.cache/build/cargo/beta", "/srv/hx/beta",
                           "/srv/hx/beta/.cache/build/cargo/beta", "/srv/hx/install", "/data/vol"})
    want.push_back(path);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(closed("acme"), want);

  // The install's own tasks: other tenants' rooms, not its own.
  Strings for_install = closed("install");
  EXPECT_EQ(std::count(for_install.begin(), for_install.end(), "/srv/hx/install"), 0);
  EXPECT_EQ(std::count(for_install.begin(), for_install.end(), "/srv/hx/acme"), 1);
  EXPECT_TRUE(std::is_sorted(for_install.begin(), for_install.end()));
}

// A list with a part left out would leave that part open to the checks, so each source that cannot
// be read fails the whole call and is named in the error.
TEST_F(ClosedFixture, AnyUnreadablePartFailsTheList) {
  tenant("acme");
  put(home.path() / "tasks.yaml", "tasks:\n  bad name!: {run: [x]}\n");
  auto tasks = closed_paths(home.path(), disk, "acme");
  ASSERT_FALSE(tasks);
  EXPECT_TRUE(tasks.error().to_string().starts_with("parsing the install's tasks: ")) << tasks.error().to_string();
  // Removed so that the next failure can only come from beta's backends.
  fs::remove(home.path() / "tasks.yaml");

  tenant("beta", "backends:\n  x: {kind: local}\n");
  auto backends = closed_paths(home.path(), disk, "acme");
  ASSERT_FALSE(backends);
  EXPECT_TRUE(backends.error().to_string().starts_with("reading beta's backends: ")) << backends.error().to_string();

  // beta's backends are still broken at this point, so the error also shows that the install's own
  // are read before the tenants'.
  put(home.path() / "backends.yaml", "backends: [\n");
  auto install = closed_paths(home.path(), disk, "acme");
  ASSERT_FALSE(install);
  EXPECT_TRUE(install.error().to_string().starts_with("reading the install's backends: backends.yaml: "));
}

TEST(ClosedPaths, RoomsWaitForTheListOnlyWhereChecksRunAsTheirOwnUser) {
  auto isolated = parse("backends:\n  b: {kind: local, run_as: ci, workdir: /w}\n").at("b");
  auto same_user = parse("backends:\n  b: {kind: local, unsafe_same_user: true, workdir: /w}\n").at("b");
  // Takes the place of making rooms and returns the length of the list it was given, which shows
  // what reached it.
  auto make = [](std::vector<std::string> list) -> Result<size_t> { return list.size(); };
  using Closed = std::variant<Strings, std::string>;

  // The variant holds either the paths or the reason they could not be listed. With a user of its
  // own for checks, the reason alone stops the room and make is not called.
  auto refused = rooms_with_closed_paths("acme", isolated, Closed{std::string("listing the tenants: gone")}, make);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().root(),
            "isolation: acme: what its checks must not reach could not be listed (listing the tenants: gone): none "
            "starts until it can");
  // The error also carries a typed payload, so a caller can recognise an isolation failure without
  // reading its text.
  EXPECT_TRUE(refused.error().payload_as<core::Isolation>());

  // Where checks run as the same user, a failed listing stops nothing and make gets an empty list.
  EXPECT_EQ(*rooms_with_closed_paths("acme", same_user, Closed{std::string("gone")}, make), 0u);
  EXPECT_EQ(*rooms_with_closed_paths("acme", isolated, Closed{Strings{"/a", "/b"}}, make), 2u);

  EXPECT_EQ(tenant_room_path(isolated, "acme"), "/w/acme");
  auto templated = parse("backends:\n  b: {kind: local, run_as: 'hx-{tenant}', workdir: /w/}\n").at("b");
  // {tenant} is only in run_as here, so the name is still appended to the workdir, and the
  // trailing slash is not doubled.
  EXPECT_EQ(tenant_room_path(templated, "acme"), "/w/acme");
}

}  // namespace halvorix::exec::install_compute_test
