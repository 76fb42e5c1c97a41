/*
 * Builds the git environment and the forge client for one repo from its settings and a token in
 * the secret store. `forge_client_factory` fixes the tenant's paths and defaults once; the
 * function it returns then checks the root, fetches the token and, for GitHub, picks a budget
 * directory, seeds it if asked and opens the budget. A Gitea client leaves before the budget
 * steps. Git and the client are given the same token. The `.per-link` marker on disk links one run
 * to the next: while it is absent when a factory is made, that factory's clients seed their
 * directories from the older layout.
 */
#include "forge/client_factory.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "forge/budget.hpp"
#include "forge/budget_records.hpp"
#include "forge/budget_share.hpp"
#include "forge/backoff_transport.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/gitea_client.hpp"
#include "forge/github_client.hpp"
#include "seam/durable.hpp"
#include "seam/unreadable.hpp"
#include "seam/warn_once.hpp"
#include "store/secret_store.hpp"

namespace halvorix::forge {

namespace detail_client_factory {

constexpr double guest_share = 0.5;
constexpr const char* budget_files[] = {"etags.json", "ledger.json", "spend.json"};

// Changes ASCII letters only, so the result does not depend on the locale; bytes of other
// characters pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Keeps 16 hex digits, the first 8 bytes of the hash, which gives a short directory name free of
// the slashes and colons of a root.
std::string root_digest(std::string_view root) {
  return base::sha256_hex(root).substr(0, 16);
}

Status make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("creating {}: {}", dir.string(), ec.message());
  return ok();
}

// Copies whichever of the budget files are there. One that does not open is skipped, since an
// older directory need not hold them all; a failed read or write stops the copy, and files already
// written stay.
Status copy_budget_files(const fs::path& from, const fs::path& to) {
  HX_TRY(make_dir(to));
  for (const char* name : budget_files) {
    std::ifstream in(from / name, std::ios::binary);
    if (!in) continue;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return fail("reading {}", (from / name).string());
    HX_TRY(seam::write_file_atomic_mode(to / name, bytes.str(), 0600));
  }
  return ok();
}

Result<CallBudgetHandle> open_forge_budget_at(const BudgetPlace& place, std::string_view api_root,
                                              std::string_view token) {
  HX_TRY(make_dir(place.dir));
  // A file that does not read starts empty in the budget and is written
  // over by its next save: its bytes are kept aside first, under the home.
  const fs::path home = place.budget_root.parent_path().parent_path();
  for (const UnreadableBudgetFile& file : unreadable_budget_files(place.dir))
    seam::report_unreadable_home_file(home, file.path, file.bytes, file.error,
                                      "the budget's counts and kept answers in it start again from nothing");
  BudgetHandle budget = place.guest ? new_guest_budget(github_hourly_calls, place.dir, guest_share)
                                    : new_forge_budget(github_hourly_calls, place.dir);
  budget = with_label(std::move(budget), place.tenant);
  return attach_forge_budget(std::move(budget), api_root, token);
}

}  // namespace detail_client_factory

// Git reads as many KEY_n and VALUE_n pairs as the count says, so a second setting needs the count
// raised to 2. With the prompt off, git fails on a refused token instead of waiting for someone to
// type.
GitEnv git_token_env(std::string_view token) {
  return {{"GIT_CONFIG_COUNT", "1"},
          {"GIT_CONFIG_KEY_0", "http.extraHeader"},
          {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + base64_encode(fmt::format("x-access-token:{}", token))},
          {"GIT_TERMINAL_PROMPT", "0"}};
}

namespace detail_client_factory {

// Whether two trust files hold other authorities: other paths whose bytes
// differ (or one of which does not read).
bool trust_files_differ(const char* a, const char* b) {
  if (std::string_view(a) == b) return false;
  std::error_code ec;
  // Catches two names of one file, such as a symbolic link, without reading it. With the error
  // code a missing file gives false instead of throwing, and the reads below then decide.
  if (fs::equivalent(a, b, ec)) return false;
  auto x = base::read_file_if_exists(a);
  auto y = base::read_file_if_exists(b);
  return !x || !y || !*x || !*y || **x != **y;
}

}  // namespace detail_client_factory

GitEnv git_trust_env() {
  const char* bundle = std::getenv("SSL_CERT_FILE");
  if (!bundle || !*bundle) return {};
  if (const char* own = std::getenv("GIT_SSL_CAINFO"); own && *own) {
    // The operator's choice for git stands, but git then trusts other
    // authorities than the forge client does: said once.
    if (detail_client_factory::trust_files_differ(own, bundle))
      seam::warn_once("GIT_SSL_CAINFO",
                      fmt::format("git trusts {}, set in the environment, not SSL_CERT_FILE ({}) that the forge "
                                  "client trusts: where the forge's certificate is of an authority only SSL_CERT_FILE "
                                  "holds, git's fetches and pushes fail (\"server certificate verification failed\") "
                                  "while the forge's API answers; unset GIT_SSL_CAINFO or point it at the same file",
                                  own, bundle));
    return {};
  }
  return {{"GIT_SSL_CAINFO", bundle}};
}

BudgetPlace budget_place(const fs::path& budget_root, const std::optional<std::string>& own_secret,
                         const std::optional<std::string>& api_root, bool guest, bool migrate, std::string tenant) {
  BudgetPlace place;
  // For example, own secret `Web_Token` with an API root and the guest flag gives dir <budget
  // root>/web_token/api-<16 hex>/guest and old_dir <budget root>/web_token/guest. Without an API
  // root the two are the same.
  const fs::path base = own_secret ? budget_root / detail_client_factory::lower(*own_secret) : budget_root;
  place.dir = api_root ? base / ("api-" + detail_client_factory::root_digest(*api_root)) : base;
  place.old_dir = base;
  if (guest) {
    place.dir /= "guest";
    place.old_dir /= "guest";
  }
  place.budget_root = budget_root;
  place.guest = guest;
  place.migrate = migrate;
  place.api_root = api_root;
  place.tenant = std::move(tenant);
  return place;
}

Result<CallBudgetHandle> forge_budget_for_client(const BudgetPlace& place, std::string_view api_root,
                                                 std::string_view token, const BudgetOpener& open) {
  using namespace detail_client_factory;
  // Without an API root the old and new directories are one, so there is nothing to seed.
  if (place.api_root && place.migrate) {
    bool any = false;
    for (const char* name : budget_files) {
      std::error_code ec;
      any = any || fs::exists(place.dir / name, ec);
    }
    // A single budget file already present stops the copy, so older counts never replace those the
    // directory has gathered since.
    if (!any)
      if (auto copied = copy_budget_files(place.old_dir, place.dir); !copied)
        std::fprintf(stderr, "halvorix: %s starts empty, not from %s: %s\n", place.dir.c_str(), place.old_dir.c_str(),
                     copied.error().to_string().c_str());
  }
  // The marker is written after the seeding, and also when the seeding failed or was not needed.
  // Its existence alone counts, so it is left empty.
  if (place.migrate) {
    const fs::path marker = place.budget_root / ".per-link";
    Status wrote = make_dir(place.budget_root);
    if (wrote) wrote = seam::write_file_atomic_mode(marker, "", 0600);
    if (!wrote) std::fprintf(stderr, "halvorix: %s: %s\n", marker.c_str(), wrote.error().to_string().c_str());
  }
  return open(place, api_root, token);
}

ForgeClientFactory forge_client_factory(fs::path home, seam::TenantId tenant,
                                        std::shared_ptr<store::SecretStore> secrets, FactoryOptions options) {
  using namespace detail_client_factory;
  const fs::path budget_root = home / "etags" / tenant.str();
  std::error_code ec;
  // Looked up once, when the factory is made, and captured below. The first client writes the
  // marker, yet later clients of this factory still seed their own directories; a factory made
  // afterwards does not.
  const bool migrate = !fs::exists(budget_root / ".per-link", ec);
  // The defaults are filled in before the options move into the returned function, which calls all
  // three without checking them.
  if (!options.transport) options.transport = [] { return direct_transport(); };
  if (!options.resolve) options.resolve = bounded_root_resolver();
  if (!options.open_budget) options.open_budget = open_forge_budget_at;

  return [home = std::move(home), tenant = std::move(tenant), secrets = std::move(secrets),
          options = std::move(options), budget_root,
          migrate](const ForgeSettings& settings, bool guest,
                   const std::optional<std::string>& own_secret) -> Result<ForgeClientBuild> {
    const bool gitea = settings.kind == "gitea";
    if (!gitea && settings.kind != "github") return fail("`{}` is not a kind of forge (github or gitea)", settings.kind);
    if (gitea && !settings.root) return fail("a gitea forge names its root");
    if (settings.root) {
      // The root is checked on each build and before the secret is fetched, so a refused root ends
      // the call before the token is read.
      HX_ASSIGN(const ForgeRoots roots, read_forge_roots(home));
      HX_TRY(check_forge_root(roots, *settings.root, options.resolve));
    }

    // A repo that names its own secret never falls back to the tenant's token: if its secret is
    // gone, the build fails with a message of its own.
    const std::string secret_name = own_secret ? *own_secret : std::string(default_forge_token_secret);
    HX_ASSIGN(auto stored, secrets->get_secret(tenant, secret_name));
    if (!stored) {
      if (own_secret)
        return fail("the repo's own forge token is gone from tenant {} (set it again: set_forge_token with `repo`)",
                    tenant.str());
      return fail("tenant {} has no forge token (halvorix forge-token --tenant {} < file)", tenant.str(), tenant.str());
    }
    const std::string token = base::utf8_lossy(stored->first);
    GitEnv env = git_token_env(token);
    for (auto& pair : git_trust_env()) env.push_back(std::move(pair));

    // A Gitea client is paced by its transport, which holds a host back
    // after it refused a call for rate limiting; no budget is kept for it.
    if (gitea)
      return ForgeClientBuild{std::move(env), gitea_new(*settings.root, token, backoff_transport(options.transport()))};

    // Trailing slashes are dropped for the client and the pool key, but `budget_place` hashes the
    // root as configured. Two spellings that differ by a final slash thus get two directories and
    // one `api_root`.
    const std::string api_root = settings.root ? base::without_trailing_slashes(*settings.root) : std::string(github_api_root);
    const BudgetPlace place = budget_place(budget_root, own_secret, settings.root, guest, migrate, tenant.str());
    HX_ASSIGN(CallBudgetHandle budget, forge_budget_for_client(place, api_root, token, options.open_budget));

    ForgeHandle client;
    if (!settings.root) {
      client = github_new(token, options.transport(), std::move(budget));
    } else {
      // GitHub's own API root clones from github.com; an own host's from
      // its root without /api/v3.
      client = github_with_roots(api_root, web_root_of_github_api(api_root), token, options.transport(), std::move(budget));
    }
    return ForgeClientBuild{std::move(env), std::move(client)};
  };
}

Status forge_token_from_stdin(std::string_view text,
                              const std::function<Status(std::string_view token)>& set_forge_token) {
  // Trimming removes the newline that usually ends a piped file. The token is a view into `text`,
  // so an operation that keeps it must copy it.
  const std::string_view token = base::trim_unicode_space(text);
  if (token.empty()) return fail("no token on stdin");
  return set_forge_token(token);
}

}  // namespace halvorix::forge
