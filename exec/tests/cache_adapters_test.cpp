#include <gtest/gtest.h>

#include <map>

#include "exec/adapters/cargo_cache.hpp"
#include "exec/adapters/dir_caches.hpp"
#include "exec/cache_adapters.hpp"
#include "exec/cache_mark.hpp"
#include "exec/tests/exec_fixtures.hpp"

namespace halvorix::exec::cache_adapters_test {

using Files = std::map<std::string, std::string>;

FileReader reader_of(const Files& files) {
  return [&files](std::string_view path) -> std::optional<std::string> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

std::vector<std::string> paths_of(const Files& files) {
  std::vector<std::string> out;
  for (const auto& [p, _] : files) out.push_back(p);
  return out;
}

std::shared_ptr<const DirCache> dir_cache(std::string_view name) {
  for (const auto& c : default_dir_caches())
    if (c->name() == name) return c;
  ADD_FAILURE() << "no dir cache " << name;
  return nullptr;
}

TEST(CacheAdapters, Registries) {
  const auto adapters = default_cache_adapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0]->name(), "cargo");
  std::vector<std::string> names, classes;
  for (const auto& c : default_dir_caches()) {
    names.emplace_back(c->name());
    classes.emplace_back(dir_cache_class(*c));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pnpm", "npm", "yarn", "python", "gomod", "gobuild", "gradle", "maven"}));
  EXPECT_EQ(classes, (std::vector<std::string>{"package", "package", "package", "package", "package", "output",
                                               "output", "output"}));
  EXPECT_EQ(cache_adapter_names(), (std::vector<std::string_view>{"cargo"}));
  EXPECT_EQ(cache_lane_env(4), (NameValues{{"CARGO_BUILD_JOBS", "4"}, {"NEXTEST_TEST_THREADS", "4"}}));
}

TEST(CacheAdapters, HashTextsSeparatesTexts) {
  EXPECT_EQ(hash_texts({"a", "b"}, 64), "cf6ab613e3942391f88ed698557e1680f160bd10e88c6b668c50360c10930e2b");
  EXPECT_EQ(hash_texts({"ab"}, 64), "5dff2b3fa79721a8181b9beb1db6bcce93b482f9aa3a5c9b864fc4429e31d5f2");
  EXPECT_EQ(hash_texts({}, 16), "e3b0c44298fc1c14");
  EXPECT_EQ(hash_texts({"a", "b"}, 32).size(), 32u);
}

TEST(CacheAdapters, SplitCommandsAndWords) {
  EXPECT_EQ(split_commands("a && b || c; d | e\n  # note\nf #tail\n\ng\r\n"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  // Separators split even inside quotes; quotes matter only to words.
  EXPECT_EQ(split_commands("echo 'x;y'"), (std::vector<std::string>{"echo 'x", "y'"}));
  EXPECT_EQ(split_words("a 'b c' \"\" d\"e f\"g 'open run"),
            (std::vector<std::string>{"a", "b c", "", "de fg", "open run"}));
  EXPECT_EQ(split_words("x\u00a0y"), (std::vector<std::string>{"x", "y"}));
}

TEST(CacheAdapters, Assignments) {
  struct Case {
    std::string_view word;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"A=1", std::pair<std::string, std::string>{"A", "1"}},
      {"_x9=", std::pair<std::string, std::string>{"_x9", ""}},
      {"A=b=c", std::pair<std::string, std::string>{"A", "b=c"}},
      {"9A=1", std::nullopt},
      {"=1", std::nullopt},
      {"A", std::nullopt},
      {"A-B=1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_assignment(c.word), c.want) << c.word;
}

TEST(CargoCache, UsesOnlyBuildingSubcommands) {
  const CargoCache cargo;
  struct Case {
    std::string_view script;
    bool uses;
  };
  const Case cases[] = {
      {"cargo fmt --check", false},
      {"cargo -V", false},
      {"cargo --version && cargo metadata", false},
      {"cargo +nightly -Z unstable-options build", true},
      {"env -u FOO cargo test", true},
      {"RUSTFLAGS=-Dwarnings /home/u/.cargo/bin/cargo clippy", true},
      {"time -f %e nice -n 5 cargo build", true},
      {"exec command cargo nextest run", true},
      {"echo cargo build", false},
      {"cargo", false},
      {"cargo --color always", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cargo.uses(c.script), c.uses) << c.script;
}

TEST(CargoCache, BuildEnvAndSlot) {
  const CargoCache cargo;
  const EnvMap configured{{"CARGO_TERM_COLOR", "always"}, {"CC", "clang"}, {"HOME", "/h"}, {"RUSTFLAGS", "-g"}};
  const EnvMap env = cargo.build_env("RUSTDOCFLAGS=x RUST_LOG=debug cargo test\nexport CC=gcc\nexport env CXX=g++ make",
                                     configured);
  EXPECT_EQ(env, (EnvMap{{"CC", "gcc"}, {"CXX", "g++"}, {"RUSTDOCFLAGS", "x"}, {"RUSTFLAGS", "-g"}}));

  EnvMap other = configured;
  other["CARGO_TERM_COLOR"] = "never";
  EXPECT_EQ(cargo.slot_of(cargo.build_env("cargo build", configured)),
            cargo.slot_of(cargo.build_env("cargo build", other)));
  EXPECT_NE(cargo.slot_of({{"CC", "a"}}), cargo.slot_of({{"CC", "b"}}));
  EXPECT_EQ(cargo.slot_of({}), hash_texts({}, 16));
  EXPECT_TRUE(cargo.target_dir_overridden({{"CARGO_BUILD_TARGET_DIR", "x"}}));
  EXPECT_FALSE(cargo.target_dir_overridden({{"CARGO_HOME", "x"}}));
}

TEST(CargoCache, InputsAndOwnPackages) {
  const CargoCache cargo;
  const Files tree{
      {"Cargo.toml", "[workspace]\nmembers = [\"a\"]\n[package]\nname = \"top-level\" # the top\n"},
      {"a/Cargo.toml", "[package] # a\nname = 'a_crate'\nversion = \"1\"\n[dependencies]\nname = \"not-me\"\n"},
      {"b/Cargo.toml", "[package]\nname = \"has space\"\n"},
      {"c/Cargo.toml", "[package]\nname = dotted.name\n"},
      {"Cargo.lock", "lock"},
      {"rust-toolchain.toml", "[toolchain]"},
      {".cargo/config.toml", "[alias]\nxt = \"run -p xtask\"\n"},
      {"README.md", "x"},
  };
  std::vector<std::string> paths = paths_of(tree);
  paths.push_back("missing/Cargo.toml");
  const auto in = cargo.inputs(paths, reader_of(tree));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->own_packages, (std::vector<std::string>{"a_crate", "top-level"}));
  EXPECT_EQ(in->manifests.size(), 5u);
  EXPECT_EQ(in->settings.size(), 2u);
  EXPECT_FALSE(cargo.inputs({"Cargo.lock", "src/main.rs"}, reader_of(tree)));
}

TEST(CargoCache, KeysLeaveTheImageOut) {
  const CargoCache cargo;
  const CacheInputs in{{}, {{"rust-toolchain", "1.80"}}, {{"Cargo.lock", "v1"}}};
  const std::string probe = "halvorix-env rustc rustc 1.80.0  \nnoise\nhalvorix-env os Linux\n";
  const CacheKeys k = cargo.keys(probe, {{"CC", "gcc"}}, in);
  EXPECT_EQ(k.family.size(), 32u);
  EXPECT_EQ(k.files.size(), 32u);
  EXPECT_EQ(cargo.keys(probe, {{"CC", "gcc"}, {"image", "rust:1"}}, in), k);
  EXPECT_NE(cargo.keys("halvorix-env rustc rustc 1.81.0\n", {{"CC", "gcc"}}, in).family, k.family);
  CacheInputs bumped = in;
  bumped.manifests["Cargo.lock"] = "v2";
  const CacheKeys b = cargo.keys(probe, {{"CC", "gcc"}}, bumped);
  EXPECT_EQ(b.family, k.family);
  EXPECT_NE(b.files, k.files);
}

// The family computed on the machine hashes K and the probe's output: here a
// machine whose probe fails (no rustc), so the family is SHA-256 of K alone.
TEST(CargoCache, KeysOnMachineRunInAShell) {
  const CargoCache cargo;
  const CacheInputs in{{}, {}, {{"Cargo.toml", "[package]\nname=\"x\"\n"}}};
  const CacheKeys k = cargo.keys_on_machine({}, in);
  EXPECT_EQ(k.files, cargo.keys("", {}, in).files);
  const std::string k64 = hash_texts({"toolchain", "", "env"}, 64);
  const auto want = fixtures::bash(fmt::format("printf %s {} | sha256sum | cut -c1-32", k64));
  ASSERT_EQ(want.out.size(), 33u);
  const auto on_machine = fixtures::bash(fmt::format("d=$(mktemp -d); ln -s \"$(command -v sha256sum)\" \"$(command -v cut)\" "
                                                     "\"$(command -v sh)\" \"$d\"/; PATH=$d; printf %s \"{}\"; rm -rf \"$d\"",
                                                     k.family));
  EXPECT_EQ(on_machine.out + "\n", want.out);
}

TEST(CargoCache, LogReadings) {
  const CargoCache cargo;
  EXPECT_DOUBLE_EQ(cargo.compile_secs("   Finished `dev` profile [unoptimized] target(s) in 1m 05s\r\n"), 65);
  EXPECT_DOUBLE_EQ(cargo.compile_secs("Finished release in 12.5s\nFinished test in 1h\n"), 3612.5);
  EXPECT_DOUBLE_EQ(cargo.compile_secs("Finished x in soon\nFinished y in 2s later\nFinished z in\n"), 0);
  EXPECT_EQ(cargo.deps_built("   Compiling serde v1.0.0\n  Checking libc v0.2\nDocumenting x v1\n"
                             "   Compiling mine v0.1.0 (/src/mine)\nCompiling local v1 (file:///x)\nFresh y\n"),
            3u);
}

TEST(CargoCache, FixedScripts) {
  const CargoCache cargo;
  EXPECT_TRUE(cargo.sccache_socket_script().ends_with("export SCCACHE_SERVER_UDS=\"$__s\"; unset __s\n"));
  EXPECT_EQ(&cargo.probe_script(), &cargo.probe_script());
  EXPECT_TRUE(cargo.probe_script().starts_with("__r=$(rustc -vV 2>&1) || exit 1\n"));
  EXPECT_EQ(cache_script_pieces(), cargo.sccache_socket_script());
  // The socket goes under $HOME when the checkout's path is too long.
  testing::TempDir home;
  const std::string deep = (home.path() / std::string(90, 'd')).string();
  const auto r = fixtures::bash(fmt::format("mkdir -p {0}/.git && cd {0} && HOME={1}; {2} echo \"$SCCACHE_SERVER_UDS\"",
                                            deep, home.path().string(), cargo.sccache_socket_script()));
  EXPECT_TRUE(r.out.starts_with(home.path().string() + "/.halvorix-cache/")) << r.out;
  // A socket left by an earlier job goes (a dangling link too); none there is no failure.
  for (const std::string& leftover : {std::string("touch"), std::string("ln -s /nowhere")}) {
    const std::string dir = (home.path() / "short").string();
    const auto again = fixtures::bash(fmt::format(
        "set -e; mkdir -p {0}/.git && cd {0} && {1} .git/halvorix-cache.sock && HOME={2}; {3} "
        "{{ [ -e \"$SCCACHE_SERVER_UDS\" ] || [ -L \"$SCCACHE_SERVER_UDS\" ]; }} && echo kept || echo gone; "
        "{3} echo \"$SCCACHE_SERVER_UDS\"",
        dir, leftover, home.path().string(), cargo.sccache_socket_script()));
    EXPECT_EQ(again.out, "gone\n" + dir + "/.git/halvorix-cache.sock\n") << leftover << ": " << again.out << again.err;
  }
}

TEST(CargoCache, AliasNames) {
  const Files files{{".cargo/config.toml", "# c\n[alias]\nxtask = \"run -p xtask\"\n'q' = \"x\"\n-bad = 1\n[build]\nj = 1\n"},
                    {".cargo/config", "alias.b = \"build\"\nalias.xtask = \"x\"\n[alias]\nc.d = \"x\"\n"}};
  EXPECT_EQ(cargo_alias_names(reader_of(files)), (std::vector<std::string>{"xtask", "q", "b", "c.d"}));
}

TEST(DirCaches, InputsNeedALockFile) {
  const auto npm = dir_cache("npm");
  const Files only_settings{{".npmrc", "x"}};
  EXPECT_FALSE(npm->inputs(paths_of(only_settings), reader_of(only_settings)));
  const Files tree{{".npmrc", "r"}, {"web/package-lock.json", "l"}, {"package.json", "p"}};
  const auto in = npm->inputs(paths_of(tree), reader_of(tree));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->settings, (std::map<std::string, std::string>{{".npmrc", "r"}}));
  EXPECT_EQ(in->manifests, (std::map<std::string, std::string>{{"web/package-lock.json", "l"}}));
  // go.sum is a lock file of both Go rows; gradle's wrapper file only settles settings.
  const Files go{{"go.sum", "s"}, {"go.mod", "m"}};
  EXPECT_EQ(dir_cache("gomod")->inputs(paths_of(go), reader_of(go))->manifests.size(), 1u);
  EXPECT_EQ(dir_cache("gobuild")->inputs(paths_of(go), reader_of(go))->manifests.size(), 2u);
}

TEST(DirCaches, LockAndSettingsFiles) {
  struct Case {
    std::string_view cache;
    std::string_view path;
    bool lock;
  };
  const Case cases[] = {
      {"python", "requirements-dev.txt", true},  {"python", "ci/requirements.txt", true},
      {"python", "dev-requirements.txt", false}, {"python", "requirements.in", false},
      {"gradle", "libs.versions.toml", true},    {"gradle", "x/gradle/dependency-locks/a.txt", true},
      {"gradle", "Build.gradle", false},         {"maven", "sub/pom.xml", true},
      {"yarn", "a/yarn.lock", true},             {"pnpm", "pnpm-lock.yml", false},
  };
  for (const Case& c : cases) {
    const auto cache = dir_cache(c.cache);
    const Files f{{std::string(c.path), "x"}};
    EXPECT_EQ(cache->inputs(paths_of(f), reader_of(f)).has_value(), c.lock) << c.cache << " " << c.path;
  }
  const Files rc{{".npmrc", "x"}, {"pnpm-lock.yaml", "l"}, {"package-lock.json", "l"}, {"yarn.lock", "l"}};
  for (std::string_view name : {"pnpm", "npm", "yarn"})
    EXPECT_EQ(dir_cache(name)->inputs(paths_of(rc), reader_of(rc))->settings.count(".npmrc"), 1u) << name;
}

TEST(DirCaches, UseInAScript) {
  struct Case {
    std::string_view cache;
    std::string_view script;
    bool uses;
  };
  const Case cases[] = {
      {"npm", "sudo -E npm ci", true},
      {"npm", "/usr/local/bin/npm test", true},
      {"npm", "FOO=1 env -i npx jest", true},
      {"npm", "echo npm", false},
      {"python", "python3 -m pip install -r requirements.txt", true},
      {"python", "python -m venv .venv", false},
      {"python", "uv sync", true},
      {"python", "python3 -m uv sync", true},
      {"pnpm", "corepack pnpm install", true},
      {"pnpm", "corepack enable", false},
      {"gradle", "./gradlew build", true},
      {"maven", "mvn -B verify", true},
  };
  for (const Case& c : cases) EXPECT_EQ(dir_cache(c.cache)->uses(c.script), c.uses) << c.cache << ": " << c.script;
}

TEST(DirCaches, KeysAndEnvironment) {
  const auto npm = dir_cache("npm");
  const CacheInputs in{{}, {{".npmrc", "r"}}, {{"package-lock.json", "v1"}}};
  const CacheKeys a = npm->keys("Linux x86_64", "10.2.0\n", in);
  EXPECT_EQ(a.family.size(), 16u);
  EXPECT_EQ(a.files.size(), 16u);
  EXPECT_EQ(npm->keys("Linux x86_64", " 10.2.0 ", in), a);
  EXPECT_NE(npm->keys("Linux x86_64", "10.3.0", in).family, a.family);
  CacheInputs bumped = in;
  bumped.manifests["package-lock.json"] = "v2";
  EXPECT_EQ(npm->keys("Linux x86_64", "10.2.0", bumped).family, a.family);
  EXPECT_NE(npm->keys("Linux x86_64", "10.2.0", bumped).files, a.files);

  EXPECT_EQ(dir_env_exports(*dir_cache("python"), ".git/halvorix-dirs/python"),
            "export PIP_CACHE_DIR=\"$PWD/.git/halvorix-dirs/python/pip\"\n"
            "export UV_CACHE_DIR=\"$PWD/.git/halvorix-dirs/python/uv\"\n"
            "export POETRY_CACHE_DIR=\"$PWD/.git/halvorix-dirs/python/poetry\"\n");
  EXPECT_EQ(dir_env_exports(*dir_cache("maven"), "m"),
            "export MAVEN_OPTS=\"${MAVEN_OPTS:+$MAVEN_OPTS }-Dmaven.repo.local=$PWD/m\"\n");
  // The exported lines point the tool at the directory and keep flags set before.
  const auto r = fixtures::bash("cd /tmp; GOFLAGS=-v; " + dir_env_exports(*dir_cache("gobuild"), "g") +
                                "echo \"$GOCACHE|$GOFLAGS\"");
  EXPECT_EQ(r.out, "/tmp/g|-v -count=1\n");
}

TEST(CacheMarks, ReadingMarkerLines) {
  struct Case {
    std::string_view output;
    CacheReport want;
  };
  const Case cases[] = {
      {"noise\n  halvorix-cache: hit abc-def bytes=+2048 (1500ms)  \n",
       {core::CacheStart::hit, "abc-def", 1.5, 2048, false, std::nullopt}},
      {"halvorix-cache: warm (no layer) (12ms)\n", {core::CacheStart::warm, std::nullopt, 0.012, std::nullopt, true, {}}},
      {"halvorix-cache: partial f-1 (x ms)\n", {core::CacheStart::partial, "f-1", 0, std::nullopt, false, {}}},
      {"halvorix-cache: miss (layer a-b unreadable) (3ms)\n", {core::CacheStart::miss, std::nullopt, 0.003, {}, false, {}}},
      {"halvorix-cache: cold\n", {core::CacheStart::miss, std::nullopt, 0, {}, false, {}}},
      {"nothing here\n", {}},
      {"halvorix-cache: miss (0ms)\nbuilt\nhalvorix-cache: saved f-2 12KiB\n",
       {core::CacheStart::miss, std::nullopt, 0, {}, false, "saved f-2 12KiB"}},
      {"halvorix-cache: not saved (nothing built)\n",
       {core::CacheStart::miss, std::nullopt, 0, {}, false, "not saved (nothing built)"}},
      // Only the first status line counts; a save line is looked for in them all.
      {"halvorix-cache: hit a-1 (5ms)\nhalvorix-cache: miss bytes=9 (7ms)\nhalvorix-cache: savedx\n",
       {core::CacheStart::hit, "a-1", 0.005, {}, false, {}}},
      {"halvorix-cache: partial f-0 bytes=-1 bytes= bytes=12x bytes=7 (12 ms)\n",
       {core::CacheStart::partial, "f-0", 0, 7, false, {}}},
      {"halvorix-cache: warm bytes=18446744073709551616 (ms)\n", {core::CacheStart::warm, {}, 0, {}, false, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_cache_report(c.output), c.want) << c.output;
}

TEST(CacheMarks, LocationsAndLayerNames) {
  EXPECT_EQ(cache_layer_name("deps", "3f2a"), "deps-3f2a");
  for (std::string_view dir : {"/var/c", "/var/c/", "/var/c//"})
    EXPECT_EQ(join_path_segment(LocalRoot{std::string(dir)}, "landed"), CacheStore(LocalRoot{"/var/c/landed"})) << dir;
  EXPECT_EQ(join_path_segment(ObjectStore{"s3://b/x//", "eu-west-1", "KEY"}, "stage/t"),
            CacheStore(ObjectStore{"s3://b/x/stage/t", "eu-west-1", "KEY"}));
}

TEST(DirCaches, RowsAndTheirConfigurationFiles) {
  std::vector<std::string_view> names;
  std::vector<bool> outputs;
  for (const auto& rows : {package_cache_rows(), build_cache_rows()})
    for (const DirCacheSpec& row : rows) {
      names.push_back(row.name);
      outputs.push_back(row.holds_output);
    }
  EXPECT_EQ(names, (std::vector<std::string_view>{"pnpm", "npm", "yarn", "python", "gomod", "gobuild", "gradle",
                                                  "maven"}));
  EXPECT_EQ(outputs, (std::vector<bool>{false, false, false, false, false, true, true, true}));
  struct Case {
    std::string_view path;
    bool npmrc;
  };
  const Case cases[] = {{".npmrc", true}, {"web/.npmrc", true}, {"web/.npmrc.bak", false}, {"npmrc", false},
                        {"a.npmrc", false}};
  for (const DirCacheSpec& row : package_cache_rows()) {
    for (const Case& c : cases) {
      if (row.name == "pnpm" || row.name == "npm") {
        EXPECT_EQ(row.is_settings_file(c.path), c.npmrc) << row.name << " " << c.path;
      }
      if (row.name == "gomod") {
        EXPECT_FALSE(row.is_settings_file(c.path)) << c.path;
      }
    }
  }
  for (std::string_view path : {"go.mod", "go.sum", ".npmrc", "go.env"})
    EXPECT_FALSE(build_cache_rows()[0].is_settings_file(path)) << path;
}

TEST(CacheMarks, ProbeFacts) {
  EXPECT_EQ(parse_probe_output("10.2.0\n+1000\nLinux x86_64\ndebian 12\n"),
            (ProbeFacts{"10.2.0", 1000, "Linux x86_64\ndebian 12"}));
  EXPECT_EQ(parse_probe_output(" v \nnot a number\nhost\n"), (ProbeFacts{"v", std::nullopt, "host"}));
  EXPECT_EQ(parse_probe_output("only one line\n"), std::nullopt);
  EXPECT_EQ(parse_probe_output("v\n0\n \n\n"), std::nullopt);
  EXPECT_EQ(parse_probe_output("\n0\nhost\n"), std::nullopt);
}

}  // namespace halvorix::exec::cache_adapters_test
