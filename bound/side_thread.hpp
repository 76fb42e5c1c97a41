#pragma once

// Work started beside the calling thread, under its label: what the work asks
// of git or the forge counts as the caller's. When no thread can be started,
// the work runs when its answer is first asked for.

#include <future>
#include <optional>
#include <utility>

#include "bound/outbound.hpp"

namespace halvorix::bound {

template <typename Work>
auto on_side_thread(Work work) -> std::future<decltype(work())> {
  return std::async(std::launch::async | std::launch::deferred,
                    [label = thread_label(), work = std::move(work)]() mutable {
                      std::optional<ThreadLabelScope> scope;
                      if (label) scope.emplace(*label);
                      return work();
                    });
}

}  // namespace halvorix::bound
