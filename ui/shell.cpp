/*
 * Builds complete HTML documents as strings. A renderer's body goes into one of the shells, which
 * puts a top bar and, for the signed-in layouts, a navigation rail around it; page_head_html then
 * wraps the result in the document frame. Page links are written from the root, and
 * prefix_page_links moves them under the hub's path by plain text replacement, so it matters which
 * pieces are joined before that step and which after. Titles and names are escaped here, while
 * bodies go in unchanged and must already be HTML.
 */
#include "ui/shell.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "ui/theme.hpp"
#include "ui/update_notice.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_shell {

// One link of the rail. Neither path nor label is escaped on output, so an ampersand in a label
// has to be spelled as its entity.
struct RailEntry {
  std::string_view path;
  std::string_view label;  // written as it stands
  NavId id;
};

constexpr RailEntry kMain[] = {
    {"/", "Overview", NavId::overview},       {"/changes", "Changes", NavId::changes},
    {"/queue", "Merge queue", NavId::queue},  {"/work", "Work", NavId::work},
    {"/flow", "Flow", NavId::flow},           {"/unshipped", "Not live", NavId::unshipped},
    {"/cost", "Cost", NavId::cost},           {"/waste", "Waste", NavId::waste},
    {"/spend", "Spend", NavId::spend},        {"/analysis", "Analysis", NavId::analysis},
    {"/autofix", "Autofix", NavId::autofix},  {"/releases", "Releases", NavId::releases},
    {"/tests", "Tests", NavId::tests},        {"/brain", "Brain", NavId::brain},
    {"/jobs", "Jobs", NavId::jobs},
};
// Shown to role level 2 only, so the setup badge is seen by that level alone, while the setup
// banner has no such limit.
constexpr RailEntry kSettings[] = {
    {"/settings/setup", "Setup", NavId::setup},
    {"/settings", "Project", NavId::settings},
    {"/workflows", "Workflows", NavId::workflows},
    {"/settings/members", "Members", NavId::members},
    {"/settings/secrets", "Secrets", NavId::secrets},
    {"/settings/budget", "Budget &amp; compute", NavId::budget},
    {"/machines", "Machines", NavId::machines},
};
constexpr RailEntry kInstall[] = {
    {"/install/machines", "Machines", NavId::machines},
    {"/install/brain", "Brain", NavId::brain},
    {"/operator/jobs", "Jobs", NavId::jobs},
};
constexpr RailEntry kAccount[] = {{"/me", "Profile", NavId::account}, {"/me/tokens", "Tokens", NavId::tokens}};
constexpr RailEntry kHelp[] = {{"/glossary", "Glossary", NavId::glossary}};

// Figures for the rail's badges. A 0 draws no badge, so a failed op call and a page that makes no
// calls look the same as nothing to report.
struct Counts {
  uint64_t red = 0, open = 0, setup = 0;
};

// Appends one link per entry to `out`, in array order. The length is deduced from the array's
// type, so adding an entry needs no count changed. A `current` that no entry carries marks
// nothing.
template <size_t N>
void rail_group(std::string& out, const RailEntry (&group)[N], NavId current, const Counts& counts) {
  for (const auto& e : group) {
    out += "<a href=\"";
    out += e.path;
    out += '"';
    if (e.id == current) out += " aria-current=page";
    out += '>';
    out += e.label;
    // Follows the number with words in an `sr` span, so 3 red changes come out as `3` and `red`,
    // not as a bare figure.
    const auto badge = [&out](uint64_t n, std::string_view cls, std::string_view words) {
      if (n == 0) return;
      out += fmt::format(" <span class=\"count {}\">{}</span><span class=sr> {}</span>", cls, n, words);
    };
    if (e.id == NavId::changes && e.path == "/changes") badge(counts.red, "red", "red");
    if (e.id == NavId::work && e.path == "/work") badge(counts.open, "amb", "open");
    if (e.id == NavId::setup && e.path == "/settings/setup") badge(counts.setup, "red", "need attention");
    out += "</a>";
  }
}

// Being offline wins over alarms: an offline daemon with 3 alarms shows `off`, an online one with
// 3 shows the number, and an online one with 0 shows nothing.
std::string daemon_badge(const FleetDaemon& d) {
  if (!d.online) return " <span class=count>off</span>";
  if (d.alarm_count == 0) return {};
  return fmt::format(" <span class=\"count {}\">{}</span><span class=sr> {}</span>", "red", d.alarm_count, "alarms");
}

std::string fleet_rail(const FleetView& fleet) {
  std::string out =
      "<div class=fleet-rail><span class=label>Fleet</span><a href=\"/\">Fleet</a><a href=\"/alarms\">Alarms</a>"
      "<a href=\"/questions\">Questions</a><a href=\"/cost\">Cost</a><a href=\"/waste\">Waste</a>"
      "<span class=label>Daemons</span>";
  for (const auto& d : fleet.daemons) {
    out += "<a href=\"/d/" + url_encode_component(d.name) + "/\"";
    if (fleet.current_daemon && *fleet.current_daemon == d.name) out += " aria-current=location";
    out += ">" + html_escape(d.name) + daemon_badge(d) + "</a>";
  }
  out += "</div>";
  return out;
}

// Goes on searching after the inserted text. prefix_page_links replaces `href="/` by text that
// itself begins with `href="/`, so searching again from the same spot would never end. An empty
// `from` would match everywhere and is refused first.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// ASCII is decided by range. Other code points are asked of a C.UTF-8 locale of its own, so the
// answer does not depend on the process locale. That locale is made once, on first use, and kept;
// if it cannot be made, every non-ASCII character counts as a separator.
bool letter_or_digit(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 && iswalnum_l(static_cast<wint_t>(cp), utf8);
}

// `label` goes into the aria text and `text` is what is seen. Without a current daemon the second
// link reads `fleet · 1 daemon` for one and `fleet · 3 daemons` for three. Both links lead to the
// same hub page.
std::string context_switcher(const FleetView& fleet) {
  std::string label, text;
  if (fleet.current_daemon) {
    label = html_escape(*fleet.current_daemon);
    text = label;
  } else {
    label = "all daemons";
    text = fmt::format("fleet · {} daemon{}", fleet.daemons.size(), fleet.daemons.size() == 1 ? "" : "s");
  }
  const std::string base = html_escape(fleet.hub_base);
  const std::string org = html_escape(fleet.org_name);
  return fmt::format(
      "<nav class=\"nav ctx\" aria-label=Context><a class=switch href=\"{0}/app/\" aria-label=\"Organisation: "
      "{1}\">{1}</a><a class=switch href=\"{0}/app/\" aria-label=\"Viewing: {2}\">{3}</a></nav>",
      base, org, label, text);
}

}  // namespace detail_shell

// Escapes the title itself, so callers pass it plain; passing it escaped would show the entities.
// Its own icon and stylesheet links are added after any prefixing of the body and so stay at the
// root.
std::string page_head_html(std::string_view title, Refresh refresh, std::string_view body) {
  std::string hook;
  // Tests whether an interval is given, not its value: a Refresh holding 0 still writes the hook.
  // With 10, live.js is handed 10, and a browser without scripts reloads through the meta element
  // every 10 seconds.
  if (refresh)
    hook = fmt::format(
        "<noscript><meta http-equiv=refresh content=\"{0}\"></noscript><script src=\"/assets/live.js\" defer "
        "data-refresh=\"{0}\"></script>",
        *refresh);
  constexpr std::string_view kIcons =
      "<link rel=icon href=\"/icons/favicon.ico\" sizes=any>"
      "<link rel=icon href=\"/icons/favicon.svg\" type=\"image/svg+xml\">"
      "<link rel=icon href=\"/icons/favicon-32x32.png\" sizes=32x32 type=\"image/png\">"
      "<link rel=icon href=\"/icons/favicon-16x16.png\" sizes=16x16 type=\"image/png\">"
      "<link rel=apple-touch-icon href=\"/icons/apple-touch-icon.png\">"
      "<link rel=manifest href=\"/icons/site.webmanifest\">"
      "<meta name=theme-color content=\"#F4F1E8\" media=\"(prefers-color-scheme: light)\">"
      "<meta name=theme-color content=\"#15140F\" media=\"(prefers-color-scheme: dark)\">";
  std::string out;
  out.reserve(body.size() + 1200);
  out += "<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport content=\"width=device-width, "
         "initial-scale=1\"><title>";
  out += html_escape(title);
  out += " · Halvorix</title>";
  out += hook;
  out += kIcons;
  out += "<link rel=stylesheet href=\"/assets/site.css\"><link rel=stylesheet href=\"/assets/app.css\"></head><body>"
         "<a class=skip href=\"#main\">Skip to content</a>";
  out += body;
  out += "</body></html>";
  return out;
}

// A failed call is not reported: the banner and the badge are simply left out and the page is
// still built.
uint64_t setup_red_count(const PageCtx& ctx) {
  auto answer = ctx.call("setup_checklist");
  if (!answer) return 0;
  return count_of(*answer, "red").value_or(0);
}

// Words follow the count: 1 gives `1 thing needs attention` and `fix it`, 3 gives `3 things need
// attention` and `fix them`. The link is written from the root, so the banner has to be joined to
// the page before prefixing.
std::string setup_attention_banner(uint64_t count) {
  if (count == 0) return {};
  const bool one = count == 1;
  return fmt::format(
      "<div class=ledger role=alert><div class=alarm>{}<div><b>Setup: {} thing{} need{} attention.</b> <a "
      "href=\"{}\">See what and fix {}</a></div><span></span></div></div><div class=spacer></div>",
      chip_html("red", "setup"), count, one ? "" : "s", one ? "s" : "", "/settings/setup", one ? "it" : "them");
}

// Gives a prefix only when a daemon is selected and hub_base is empty: for a daemon `alpha` it is
// `/app/d/alpha`. In the other cases it is empty, which prefix_page_links takes as nothing to do.
std::string daemon_path_prefix(const std::optional<FleetView>& fleet) {
  if (!fleet || !fleet->current_daemon || !fleet->hub_base.empty()) return {};
  return "/app/d/" + url_encode_component(*fleet->current_daemon);
}

// With `/app/d/alpha`, a link to `/work` becomes `/app/d/alpha/work`. Run it once per piece of
// HTML, since prefixed links still start at the root and would be prefixed again. It matches text,
// not elements: a form's action may be quoted or not, but an href must have double quotes to be
// found.
std::string prefix_page_links(std::string html, std::string_view prefix) {
  if (prefix.empty()) return html;
  const std::string p(prefix);
  detail_shell::replace_all(html, "href=\"/", "href=\"" + p + "/");
  detail_shell::replace_all(html, "action=/", "action=" + p + "/");
  detail_shell::replace_all(html, "action=\"/", "action=\"" + p + "/");
  // Takes the prefix off asset links again, which the first replacement has just put there,
  // because the assets are served from the root.
  detail_shell::replace_all(html, "href=\"" + p + "/assets/", "href=\"/assets/");
  return html;
}

// Walks the name character by character and takes one where a piece begins. For `jo smith-lee`
// that is `j` and `s`; the loop stops at the second, so `lee` is not reached. A name without
// letters or digits gives an empty string.
std::string avatar_letters(std::string_view name) {
  std::string out;
  int pieces = 0;
  bool in_piece = false;
  for (size_t i = 0; i < name.size() && pieces < 2;) {
    const auto ch = base::utf8_decode_at(name, i);
    const bool word = ch.ok && detail_shell::letter_or_digit(ch.cp);
    if (word && !in_piece) {
      out += capitalise_first(name.substr(i, ch.len));
      ++pieces;
    }
    in_piece = word;
    // Steps at least one byte, so a decode that reports length 0 cannot stall the loop.
    i += ch.len ? ch.len : 1;
  }
  return out;
}

std::string page_top_bar(const PageCtx* ctx, std::string_view version, std::string_view sign_out) {
  const std::string theme = theme_button(Theme::system);
  std::string switcher, end;
  if (!ctx) {
    end = "<span class=bar-ver>" + html_escape(version) + "</span>" + theme;
  } else {
    // An admin gets no tenant lookup and no account link, and signs out at the console unless
    // `sign_out` says otherwise.
    const bool admin = std::find(ctx->scopes.begin(), ctx->scopes.end(), "admin") != ctx->scopes.end();
    std::string tenant_shown = ctx->tenant_id;
    if (!admin) {
      auto answer = ctx->call("tenant");
      if (answer) {
        const std::string_view title = text_of(*answer, "title");
        // The id stays on display when the call fails or the title is blank. Trimming serves the
        // test only; the title is shown as stored.
        if (!ui_trim_text(title).empty()) tenant_shown = std::string(title);
      }
    }
    // project_page_shell does not run the bar through prefix_page_links, so this link has to bring
    // its own prefix.
    const std::string prefix = daemon_path_prefix(ctx->fleet_view);
    const std::string account_row =
        admin ? std::string() : "<a class=\"acct-row acct-link\" href=\"" + prefix + "/me\">Your account</a>";
    const std::string role(role_word(role_level(ctx->scopes)));
    const std::string user = html_escape(ctx->user_name);
    const std::string tenant = html_escape(tenant_shown);
    end = fmt::format(
        "<details class=\"picker account\"><summary class=avatar-btn aria-label=\"Account: {0}, {1} in {2}\" "
        "title=\"{0}\"><span class=avatar aria-hidden=true>{3}</span></summary><div class=\"menu account-menu\"><div "
        "class=acct-who><b>{0}</b><span class=dim>{1} · {2}</span></div>{4}<div class=acct-row><span "
        "class=dim>Theme</span>{5}</div><div class=acct-row><span class=dim>Version</span><span>{6}</span></div>"
        "<form class=signout method=post action={7}><button class=acct-out>Sign out</button></form></div></details>",
        user, role, tenant, html_escape(avatar_letters(ctx->user_name)), account_row, theme,
        html_escape(ctx->version_text), !sign_out.empty() ? sign_out : admin ? "/install/logout" : "/logout");
    // Without a fleet, an empty slot holds the switcher's place. project_page_shell finds it by
    // its exact text, so change the two strings together.
    switcher = ctx->fleet_view ? detail_shell::context_switcher(*ctx->fleet_view)
                               : "<nav class=\"nav ctx\" aria-label=Context><span class=project-slot></span></nav>";
  }
  return "<header class=bar><div class=\"bar-in wide\"><a class=wm href=\"/\" aria-label=\"Halvorix home\">" +
         brand_mark_svg() + "<span class=wm-name>Halvorix</span></a>" + switcher + "<div class=bar-end>" + end +
         "</div></div></header>";
}

// Works in a fixed order: counts, rail, notices and body, prefixing, then the fleet rail and the
// bar, which are added after prefixing so that their links are left as written.
std::string project_page_shell(const PageCtx& ctx, NavId nav, std::string_view title, Refresh refresh,
                               std::string_view body) {
  namespace d = detail_shell;
  const uint8_t level = role_level(ctx.scopes);
  const uint8_t id = static_cast<uint8_t>(nav);
  d::Counts counts;
  // Account pages and level 3 show none of these badges, so the three op calls are saved there.
  if (id <= 26 && level != 3) {
    if (auto red = ctx.call("moves", nlohmann::json{{"state", "red"}})) counts.red = items(*red).size();
    // A question counts as open while it has no ruling.
    if (auto questions = ctx.call("questions"))
      for (const auto& q : items(*questions))
        if (!present(q, "ruling")) ++counts.open;
    counts.setup = setup_red_count(ctx);
  }
  std::string rail = "<nav class=rail aria-label=Pages>";
  // Tested before the role, so an account page shows the account group to level 3 as well.
  if (id >= 27) {
    rail += "<span class=label>Account</span>";
    d::rail_group(rail, d::kAccount, nav, counts);
  } else if (level == 3) {
    rail += "<span class=label>Install</span>";
    d::rail_group(rail, d::kInstall, nav, counts);
  } else {
    d::rail_group(rail, d::kMain, nav, counts);
    if (level == 2) {
      rail += "<span class=label>Settings</span>";
      d::rail_group(rail, d::kSettings, nav, counts);
    }
  }
  rail += "<span class=label>Help</span>";
  d::rail_group(rail, d::kHelp, nav, counts);
  rail += "</nav>";

  const std::string prefix = daemon_path_prefix(ctx.fleet_view);
  // Left out on the Setup page, where it would link to the page already open; the rail's badge
  // remains.
  const std::string setup = id >= 27 || nav == NavId::setup ? std::string() : setup_attention_banner(counts.setup);
  const std::string update = ctx.tenant_id == "host" && nav != NavId::updates ? update_notice(ctx) : std::string();
  std::string app;
  app.reserve(body.size() + rail.size() + 256);
  app += "<div class=app>";
  app += rail;
  app += "<main class=main id=main>";
  app += update;
  app += setup;
  app += body;
  app += "</main></div>";
  app = prefix_page_links(std::move(app), prefix);
  if (ctx.fleet_view) {
    // Must equal the opening written for `rail` above, or the fleet rail is silently missing. The
    // rail comes before the body in `app`, so the first match is the right one.
    constexpr std::string_view kRailOpen = "<nav class=rail aria-label=Pages>";
    const size_t at = app.find(kRailOpen);
    if (at != std::string::npos) app.insert(at + kRailOpen.size(), d::fleet_rail(*ctx.fleet_view));
  }
  std::string bar = page_top_bar(&ctx, ctx.version_text);
  // With a fleet the bar has a switcher and no slot, so nothing is found and the bar stays as it
  // is.
  if (id >= 27) {
    constexpr std::string_view kSlot = "<span class=project-slot></span>";
    const size_t at = bar.find(kSlot);
    if (at != std::string::npos) bar.replace(at, kSlot.size(), "<span class=\"tag project-one\">Account</span>");
  }
  return page_head_html(title, refresh, bar + app);
}

// Without a fleet view the rail is an empty nav element. Daemon links here are not marked as
// current, since a hub page belongs to no single daemon.
std::string hub_page_shell(const PageCtx& ctx, HubTab tab, std::string_view title, Refresh refresh,
                           std::string_view body) {
  std::string rail;
  if (ctx.fleet_view) {
    const std::string b = html_escape(ctx.fleet_view->hub_base);
    const auto tab_link = [&](HubTab t, std::string_view path, std::string_view label) {
      return "<a href=\"" + b + std::string(path) + "\"" + (t == tab ? " aria-current=page" : "") + ">" +
             std::string(label) + "</a>";
    };
    rail = "<div class=fleet-rail><span class=label>Fleet</span>" + tab_link(HubTab::fleet, "/app/", "Fleet") +
           tab_link(HubTab::orgs, "/app/orgs", "Orgs") + "<span class=label>Org</span>" +
           tab_link(HubTab::members, "/app/members", "Members") + "<span class=label>Daemons</span>";
    for (const auto& d : ctx.fleet_view->daemons)
      rail += "<a href=\"" + b + "/app/d/" + url_encode_component(d.name) + "/\">" + html_escape(d.name) +
              detail_shell::daemon_badge(d) + "</a>";
    rail += "</div>";
  }
  // The account menu's sign-out ends the hub's own session.
  const std::string bar = page_top_bar(&ctx, ctx.version_text, "/app/signout");
  // Only the body is prefixed. The rail's links already contain `/app`, and with an empty hub_base
  // a second pass would turn `/app/orgs` into `/app/app/orgs`.
  const std::string page = bar + "<div class=app><nav class=rail aria-label=Pages>" +
                           rail + "</nav><main class=main id=main>" + prefix_page_links(std::string(body), "/app") +
                           "</main></div>";
  return page_head_html(title, refresh, page);
}

// Puts the title in both the heading and the document title. Bodies write hub links without
// `/app`, which is added here.
std::string auth_page(std::string_view version, std::string_view title, std::string_view body) {
  std::string main = "<main class=signin id=main><h1>" + html_escape(title) + "</h1>" + std::string(body) + "</main>";
  return page_head_html(title, std::nullopt, page_top_bar(nullptr, version) + prefix_page_links(std::move(main), "/app"));
}

// Does no prefixing and prints no heading: links in the body stay at the root, and the title
// appears only in the document head.
std::string standalone_page(std::string_view version, std::string_view title, std::string_view body) {
  return page_head_html(title, std::nullopt,
                        page_top_bar(nullptr, version) + "<main class=\"main standalone\" id=main>" +
                            std::string(body) + "</main>");
}

}  // namespace halvorix::ui
