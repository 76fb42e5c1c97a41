#pragma once
// Stacked changes of a repo: which branch each change opened against another
// open change's branch was stacked on, kept in `state/stacked/<repo file
// key>.json` (change number to branch) while the change stays listed; and
// the retargeting of such a change once its parent landed and its branch is
// no target any more. The repo step writes the records and retargets; the
// records are read back by the retargeting of a later step.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bound/guarded.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// Which open change each change is stacked on: a child's number to its
// parent's.
using StackEdges = std::map<uint64_t, uint64_t>;

// The number a description names on its first line that begins with
// "stacked_on:" and whose rest reads as a change number ("#" signs and one
// "+" before the digits allowed); lines that do not read are passed over.
std::optional<uint64_t> stacked_on_number(std::string_view body);

// The stack edges of a repo's own open changes, in list order. A change is
// stacked, by the first rule that names a parent: on the non-draft change
// whose branch is its target (unless its target is one of `targets`); on
// the listed change its description's "stacked_on:" line names; or on the
// nearest change into the same target whose head its head contains and
// which is not yet merged there. `is_ancestor` (a, b): whether commit a is
// an ancestor of b; `merged`: whether a change's head is in its target,
// asked at most once a change.
StackEdges stack_edges(const std::vector<OpenChange>& changes, const std::set<std::string>& targets,
                       const std::function<bool(std::string_view, std::string_view)>& is_ancestor,
                       const std::function<bool(const OpenChange&)>& merged);

struct Lineage;

// The stack edges a repo step found under a lineage, with what they were
// found from beside its ancestry answers: the fields of each change the
// rules read, in list order, the step's targets, and the tips of the
// targets that were read to tell whether a change had merged.
struct StackEdgesKept {
  struct Change {
    uint64_t number = 0;
    std::string from, to, head, body;
    bool draft = false;
  };
  struct Found {
    std::vector<Change> changes;
    std::set<std::string> targets;
    std::map<std::string, std::optional<std::string>> tips;
    StackEdges edges;
  };
  bound::Guarded<std::optional<Found>> found{bound::leaf_lock_level};
};

// `stack_edges` of the changes, the lineage answering first and
// `git_ancestor` what it leaves undecided; `tip_of` reads a branch's tip
// (none when it cannot be read). Edges found from the lineage's answers
// alone are kept with it: a later step under the same lineage whose
// changes, targets and the tips read then are as they were finds them
// again without asking a question.
StackEdges lineage_stack_edges(const Lineage& lineage, const std::vector<OpenChange>& changes,
                               const std::set<std::string>& targets,
                               const std::function<std::optional<std::string>(const std::string&)>& tip_of,
                               const std::function<bool(std::string_view, std::string_view)>& git_ancestor);

// "state/stacked/<repo file key>.json".
std::string stacked_key(std::string_view repo);

// The repo's stacked records; an absent file reads as none.
Result<std::map<uint64_t, std::string>> stacked_records(const seam::TenantStore& store, std::string_view repo);

// The repo's stacked records as a reader takes them: a record that is
// missing, does not read or does not parse is none.
std::map<uint64_t, std::string> read_stacked(const seam::TenantStore& store, std::string_view repo);

// Keeps the records of the listed changes only, and records each change
// stacked on its parent's branch (its parent's `from` is its `to`). Nothing
// is written when nothing changed.
Status update_stacked_records(const seam::TenantStore& store, std::string_view repo,
                              const std::vector<OpenChange>& changes, const std::map<uint64_t, OpenChange>& parent_of);

// A change whose target is no target of the step and no listed change's
// branch, recorded as stacked on that branch, whose branch file names
// another target into which the old target was merged, is moved onto that
// target on the forge (in shadow, a "retarget" record in the shadow log
// says it would be) and the repo is marked due. A branch file or a head
// that cannot be read leaves the change alone; a failed forge call or
// shadow record is the error.
Status retarget_orphans(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                        forge::Forge& forge, const std::vector<OpenChange>& changes,
                        const std::set<std::string>& targets, BranchFileCache& files);

}  // namespace halvorix::daemon
