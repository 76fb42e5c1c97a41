#pragma once
// The merge queue page, `/queue`: for the project in view, whether each merge
// queue is moving and what each PR in it is doing; below its head, the body
// of `queue_sections` (the health table, the tabs of the queues, the
// selected queue in merge order and its changes outside the queue proper).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "ui/page_ctx.hpp"
#include "ui/widgets/page_buffer.hpp"

namespace halvorix::ui {

std::string queue_page(const PageCtx& ctx, const nlohmann::json& query);
// The body below the head for the queue named by `repo` and `to` (else the
// one with the most units); an error when `moves` fails.
Result<std::string> queue_sections(const PageCtx& ctx, std::string_view repo, std::string_view to,
                                   const ProjectScope& scope);

}  // namespace halvorix::ui
