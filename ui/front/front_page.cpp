/*
 * Builds the HTML of `/` in one pass: it runs the operations through `ctx.call`, then appends the
 * sections to one body string in the order they appear. Answers that are kept for the sections to
 * share go into a `FrontData`, while those one section reads are fetched in place as its argument.
 * `read_queues` and the two alarm lists derive further fields from the stored answers, so they run
 * after the calls and before the first section is drawn.
 */
#include "ui/front/front_page.hpp"

#include <fmt/core.h>

#include "ui/front/front_parts.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

std::string front_page(const PageCtx& ctx, const nlohmann::json& query) {
  // Feeds both the sentence shown to the visitor and the shell's refresh, so the two cannot
  // disagree.
  constexpr uint32_t kReload = 30;
  // The pause lives in the URL alone: exactly `reload=off` pauses, and the Resume link goes back
  // to plain `/`.
  const bool paused = text_of(query, "reload") == "off";
  FrontData data;
  data.now = ctx.now;
  data.manager = role_level(ctx.scopes) == 2;
  data.health = ctx.call("health");
  data.alarms = ctx.call("alarms");
  data.my_work = ctx.call("my_work");
  data.moves = ctx.call("moves");
  data.work = ctx.call("work");
  data.jobs = ctx.call("jobs");
  // Needs `now`, `health`, `moves` and `jobs` filled in. `moves` must not be replaced afterwards,
  // since the queues point into it.
  read_queues(data);
  // When `my_work` failed, `mine` stays empty and no change is matched as the visitor's.
  if (data.my_work)
    for (const auto& m : list_of(*data.my_work, "moves"))
      data.mine.emplace(std::string(text_of(m, "repo")), std::string(text_of(m, "from")));
  // Static so that the reference below stays valid when the alarms answer failed or is not an
  // array.
  static const nlohmann::json no_alarms = nlohmann::json::array();
  const nlohmann::json& alarms = data.alarms && data.alarms->is_array() ? *data.alarms : no_alarms;
  data.developer_alarms = developer_alarms(alarms, data.mine);
  data.operator_alarms = install_alarms(alarms, data.mine);

  const std::string control =
      paused ? std::string("<span class=refresh>Reloading is paused</span> · <a href=\"/\">Resume</a>")
             : fmt::format("<span class=refresh>reloads every {} s · </span><a href=\"/?reload=off\">Pause reloading</a>",
                           kReload);
  std::string body = main_head("Overview", "Signed in as <b>" + html_escape(ctx.user_name) + "</b> · " + control, "");
  body += incident_notice(alarms);
  body += panel_head("Flow, the last 24 hours", std::pair<std::string, std::string>{"/flow", "Flow over time"});
  body += flow_figures(ctx.call("flow", nlohmann::json{{"hours", 24}}), queue_now_count(data));
  body += "<div class=mt4>" + health_block(data) + "</div>";
  body += panel_head("Needs you", std::pair<std::string, std::string>{"/work", "All work"});
  body += needs_section(data, ctx.call("questions"));
  body += panel_head("Release", std::pair<std::string, std::string>{"/releases", "Releases"});
  body += release_section(data, ctx.call("landed"));
  body += unshipped_summary(ctx.call("unshipped"));
  body += panel_head("Merge queue", std::pair<std::string, std::string>{"/queue", "The whole queue"});
  body += queue_heads_section(data);
  body += compute_line(ctx.call("capacity"), data.jobs, moves_incident_pause(data.moves));
  body += panel_head("My changes", std::pair<std::string, std::string>{"/changes", "All changes"});
  body += my_changes_section(data);
  body += panel_head("Cost today", std::pair<std::string, std::string>{"/cost", "Cost and waste"});
  body += cost_today(ctx.call("costs", nlohmann::json{{"days", 2}}));
  body += panel_head("Latest check results", std::pair<std::string, std::string>{"/flow", "More"});
  body += latest_results(ctx.call("verdicts", nlohmann::json{{"limit", 5}}), ctx.now);
  body += "<span id=alarms></span>" + panel_head("Alarms");
  body += alarms_section(data);
  body += shadow_section(ctx);
  return project_page_shell(ctx, NavId::overview, "Overview", paused ? Refresh() : Refresh(kReload), body);
}

}  // namespace halvorix::ui
