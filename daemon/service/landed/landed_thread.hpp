#pragma once
// The landed thread of a tenant, "landed-{tenant}": every 10 seconds one look
// over the tenant's repos compares each landed target's tip in the mirror
// with its landing record and starts one after-merge thread for a tip that
// is due (no record of it, or a failed or waiting run whose retry time has
// come), at most one per repo and target at a time.
//
// Retries: a tip whose steps all succeeded is never run again; a failed run
// `attempts` minutes after it ended; a waiting run 60 s after it ended,
// without counting as an attempt. A run that failed on a notify step while
// the build sends no hooks is not run again.

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/landed/landed_targets.hpp"
#include "daemon/service/landed/landing.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

struct TenantService;

// Starts "landed-{tenant}" once per service; an error when no thread can be
// started.
Status start_landed_thread(std::shared_ptr<TenantService> service, std::shared_ptr<store::SecretStore> secrets);

// One look. With `join` the after-merge threads it starts are waited for
// before it returns. A thread that cannot be started ends the look as a
// caught panic ("failed to spawn thread"), after the threads already started
// were waited for (with `join`); its target is taken up by a later look.
void landed_look(const std::shared_ptr<TenantService>& service, const std::shared_ptr<store::SecretStore>& secrets,
                 bool join);

// A landing through the merge queue on a target whose branch file declares
// no `on.landed` steps: its record says the merge (`tip`, done, no steps),
// so each target's last merge is read back as the stepped ones are. A
// target with steps is left to the landed thread, which keeps its record.
void note_landing_without_steps(TenantService& service, const Repo& repo, std::string_view to, std::string_view tip,
                                uint64_t at);

// Asked before each after-merge thread starts (tests: one that throws
// std::system_error stands for a thread that cannot be started); empty
// clears it.
void set_after_merge_spawn_probe(std::function<void()> probe);

// Whether a tip with this record is due for a run at `now`. A run that
// stopped on a failed notify step while this build sends no hooks
// (`sends_hooks` false) is not: running it again cannot end otherwise, so
// the tip stays failed, said once, until a build that sends hooks takes it
// up under the retry rule.
bool landing_due(const std::optional<Landing>& record, std::string_view tip, uint64_t now, bool sends_hooks = true);

// The attempt number and first-seen time of a run of `tip` after `record`.
struct RunStart {
  uint32_t attempt = 1;
  uint64_t seen = 0;
  friend bool operator==(const RunStart&, const RunStart&) = default;
};
RunStart run_start_of(const std::optional<Landing>& record, std::string_view tip, uint64_t now);

// Runs the steps and saves the final record ("landed.save" when it cannot
// be saved); says on standard error when the record is not done.
Landing land_save_body(TenantService& service, const std::shared_ptr<store::SecretStore>& secrets, const Repo& repo,
                        const LandedTarget& target, std::string_view tip, const RunStart& start);

}  // namespace halvorix::daemon
