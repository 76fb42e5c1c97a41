#pragma once
// forge/: what a tenant's service says to and reads from its forges and
// their git: the forge clients (made by the service's factory, cached),
// commit statuses queued and said, each repo's bare mirror and the git
// questions asked of it, and the branch files read from the target.
// Calls: forge/ (the component's clients), zazo/'s git plumbing, the store,
// the heal log, judging/'s small operations, moves/'s lineage and the pass's
// width limiter. Called by: the pass, judging/, jobs/, moves/, upkeep/, the
// event threads and the daemon's boot.
//
// The forge state is `ForgeState`, held once by the tenant service. Every
// lock here is a leaf (65535); each is taken alone, never across a forge or
// git call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bound/guarded.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

struct WebhookState;

// The name and value pairs that make git send a repo's forge token.
using GitEnv = std::vector<std::pair<std::string, std::string>>;

// A repo's forge client with the git environment that reaches the same forge
// with the same token.
struct ForgeConnection {
  std::shared_ptr<forge::Forge> forge;
  GitEnv git_env;
};

// The per-tenant maker of forge clients: the repo record, whether a guest
// client is asked for, and the name of the repo's own token secret (none:
// the tenant's token). Only the forge-client cache calls it.
using ForgeClientFactory = std::function<Result<ForgeConnection>(
    const Repo& repo, bool guest, const std::optional<std::string>& own_token)>;

// A snapshot of a mirror's refs: branch heads, the HEAD branch and the
// objects the program's own `refs/halvorix/b/` refs point at (the pinned
// commits), with the commits steps asked to keep pinned since (the plans'
// refs record of a repo). Shared copy-on-write: a writer replaces the
// stored record with its own changed copy.
struct MirrorRefs {
  std::map<std::string, std::string> heads;
  // `refs/remotes/origin/<name>` refs (a mirror made before its refspec
  // fetched into branches can still hold them): a name resolves to these
  // first.
  std::map<std::string, std::string> remotes;
  std::optional<std::string> head_branch;
  std::set<std::string> kept;
  std::set<std::string> wanted;
  // The mirror's ref files as they stood just before the refs were read
  // (mirror_ref_files_stamp); empty when unknown. While the files stand so,
  // the refs are these.
  std::string stamp;
};

// What the trial merge of a head onto a base gave.
struct MergeProbe {
  std::optional<std::string> commit;  // none: the head does not merge
  std::vector<std::string> conflicts;  // the files that do not merge
};

struct ForgeState {
  // key -> a client made by the factory; entries are never replaced.
  bound::Guarded<std::map<std::string, ForgeConnection>> forge_clients{65535};
  // key (a repo) -> the last error its forge's API answered with, until a
  // call of it goes through again (the alarms say each).
  bound::Guarded<std::map<std::string, std::string>> forge_api_errors{65535};
  // (repo, branch) -> (the fingerprint of the repo's listed open changes
  // when it was noted, the branch's open change or none).
  bound::Guarded<std::map<std::pair<std::string, std::string>,
                          std::pair<uint64_t, std::optional<forge::ForgeChange>>>>
      change_lookup_cache{65535};

  // (repo, head branch) -> whether the forge has a closed change from that
  // branch (work/claim_checks.hpp); a failed look-up is kept as none. Emptied
  // whole beyond 10,000 entries.
  bound::Guarded<std::map<std::pair<std::string, std::string>, bool>> closed_changes{65535};

  // Commit statuses (statuses.hpp): the tables, and what a flush needs of
  // its surroundings (tests replace parts of it).
  StatusTables statuses;
  bound::Guarded<StatusEnv> flush_env{65535};

  // repo -> the UNIX second at which its last successful full mirror sync
  // began (mirror.hpp).
  bound::Guarded<std::map<std::string, uint64_t>> last_full_fetch{65535};
  // The repos marked due (a delivery, a poke, an ask, ...) since their
  // mirror's last fetch (mirror.hpp).
  bound::Guarded<std::set<std::string>> fetch_owed{65535};

  // The mirrors' git answers (mirror_queries.hpp). repo -> the mirror's refs
  // after the step's fetch.
  bound::Guarded<std::map<std::string, std::shared_ptr<const MirrorRefs>>> mirror_refs{65535};
  // (repo, head, base) -> the trial merge's answer; emptied beyond 10,000.
  bound::Guarded<std::map<std::tuple<std::string, std::string, std::string>, MergeProbe>> merge_probes{65535};
  // (repo, target) -> why its `.ci/repo.yaml` there is not believed; kept
  // while the last read of that file did not parse (repo_file_at_target).
  bound::Guarded<std::map<std::pair<std::string, std::string>, std::string>> doubted_repo_files{65535};

  // The forge webhooks' records (daemon/webhook/webhook_state.hpp), made on
  // first use.
  std::once_flag webhook_state_once;
  std::shared_ptr<WebhookState> webhook_state;
};

}  // namespace halvorix::daemon
