#include "daemon/service/judging/backend_script.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "core/error_records.hpp"

namespace halvorix::daemon {

bool is_refusal_or_wait(const Error& error) {
  return error.payload_as<exec::Unavailable>() || error.payload_as<core::Waiting>() ||
         error.payload_as<core::Cancelled>();
}

Result<ScriptRun> run_backend_script(const BackendHandle& handle, exec::RunRequest context, std::string_view script,
                                     const std::map<std::string, std::string>& env, std::chrono::nanoseconds limit,
                                     const CheckJobContext* usage, const std::vector<std::string>& requirements) {
  // 1. A cancelled judging never reaches the backend.
  if (auto reason = handle.cancel.reason()) return core::fail_with(core::Cancelled{*reason});
  exec::ComputeBackend& backend = *handle.backend;

  // 2. The size class is all the gate needs of the profile.
  const std::string size_class(exec::size_class_word(backend.profile().size_class));

  context.script = std::string(script);
  context.env.assign(env.begin(), env.end());
  const auto whole = std::chrono::ceil<std::chrono::seconds>(limit);
  context.limit_secs = static_cast<uint64_t>(std::max<int64_t>(whole.count(), 0));

  // 3. A slot, when runs here must hold one.
  std::unique_ptr<SlotGuard> slot;
  if (handle.slot_gate) {
    const bool connects = backend.daemon_connects();
    auto got = requirements.empty()
                   ? handle.slot_gate->acquire_slot(context, size_class, limit, usage, connects)
                   : handle.slot_gate->acquire_slot_with(context, size_class, limit, requirements, connects);
    if (!got) return fail(std::move(got.error()));
    slot = std::move(*got);
  }

  // 4. Cancelled while waiting for the slot: the slot goes back.
  if (auto reason = handle.cancel.reason()) return core::fail_with(core::Cancelled{*reason});

  // 5-6.
  if (handle.fair_share) handle.fair_share->save();
  const auto started = std::chrono::steady_clock::now();

  // 7. The run.
  auto ran = slot ? backend.run_check(context, handle.cancel, exec::OutputSink{}, exec::CheckContext{})
                  : backend.run_cancellable(context, handle.cancel);
  if (ran && slot) slot->completed();

  // 8. A lost run is booked.
  if (!ran) {
    const bool lost = !is_refusal_or_wait(ran.error()) && !handle.cancel.is_cancelled();
    if (lost && usage && handle.meter_owner && handle.meter_store) {
      RunSpent spent;
      spent.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const BookRun book =
          handle.book ? handle.book : meter_book_run(seam::TenantStore{*handle.meter_owner, handle.meter_store});
      // A failure to book is dropped: the run's own error is the answer.
      (void)book(*usage, spent, core::RunOutcome::error, core::Waste::infra, false,
                 lost_life(*usage, core::Stop::infra, "lost"));
    }
    return fail(std::move(ran.error()));
  }

  // 9. A run that ended while the judging was cancelled counts as cancelled.
  if (auto reason = handle.cancel.reason()) return core::fail_with(core::Cancelled{*reason});
  return ScriptRun{std::move(*ran), std::move(slot)};
}

}  // namespace halvorix::daemon
