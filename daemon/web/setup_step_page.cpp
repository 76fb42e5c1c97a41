// The wizard's step page: the steps with their states, the notice, then the
// chosen step's explanation and form, or the closing panel.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "config/backend.hpp"
#include "daemon/boot/setup_choices.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/boot/ui_address_choices.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/setup_wizard.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_setup.hpp"
#include "daemon/web/web_state.hpp"

namespace halvorix::daemon {

namespace detail_setup_step_page {

using nlohmann::json;

// The page passes this to fmt::format as an argument, so its braces stay single; inside a format
// string each would have to be doubled.
constexpr std::string_view kStyle =
    ".wizard{display:flex;flex-wrap:wrap;gap:32px}.wizard nav{min-width:220px}.wizard section{min-width:320px;"
    "max-width:760px;flex:1}ol.steps{list-style:none;padding:0}ol.steps li{border-left:3px solid transparent;"
    "padding:2px 8px}ol.steps li.here{border-left-color:#0969da;font-weight:bold}.card{border:1px solid #d0d7de;"
    "padding:10px 14px}.wizard label{display:block;margin:8px 0}.row{display:flex;gap:8px}form.inline{display:"
    "inline}.warn{color:#9a6700}";

// The release source the updates step offers first.
constexpr std::string_view kReleaseSource = "https://halvorix.dev/releases";

// A missing key, a value that is not a string and a `j` that is not an object give the empty
// string alike, so callers test only for empty.
std::string text_of(const json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A failure to list the tenants counts as having none, so the page still renders.
std::vector<std::string> tenants_of(const WebState& state) {
  auto tenants = list_tenants(*state.host);
  return tenants ? std::move(*tenants) : std::vector<std::string>{};
}

// The options have no value attribute, so the browser posts the option's text, the tenant name, as
// `tenant`. Without tenants the field is replaced by a hint, and the rest of the step's form still
// shows around it.
std::string tenant_select_field(const std::vector<std::string>& tenants) {
  if (tenants.empty()) return "<p class=err>Make a tenant first (the Tenants step).</p>";
  std::string options;
  for (const std::string& t : tenants) options += fmt::format("<option>{}</option>", html_escape(t));
  return fmt::format("<label>Tenant <select name=tenant>{}</select></label>", options);
}

// `inner` and `button` go in as HTML, so callers escape what they put there. `id` stands in an
// unquoted attribute and has to be a plain word without spaces; it is also the step name that the
// post is dispatched on.
std::string step_form(std::string_view id, std::string_view inner, std::string_view button) {
  return fmt::format("<form method=post action=/setup/{}>{}<button>{}</button></form>", id, inner, button);
}

// Accepts one to five digits after an optional plus sign, up to 65535: "8443" and "+443" pass,
// while "65536", "1]" and the empty text do not. Zero and leading zeros pass as well.
bool is_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The length limit also keeps the sum below in range: five digits reach 99999 at most, which
  // fits easily in 32 bits.
  if (text.empty() || text.size() > 5) return false;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n <= 65535;
}

// Offers the address this page was reached on first, then the machine's other addresses, then a
// free field. The saved UI setup, when there is one, fills in the port and the reach. The fields
// `pick`, `custom`, `port` and `reach` are read back by address_step.
std::string address_form(const WebState& state, std::string_view seen_host) {
  const std::string host = host_without_port(seen_host);
  // An empty host is passed as no value rather than as an empty address.
  const json choices = ui_address_choices(host.empty() ? std::nullopt : std::optional<std::string>(host));
  const std::string recommended = text_of(choices, "recommended");
  std::vector<std::pair<std::string, std::string>> listed;  // address, note
  if (const std::string seen = text_of(choices, "seen"); !seen.empty())
    listed.emplace_back(seen, "the address you reached this page on");
  // The key is tested first because `[]` on a const json object must not be used with a missing
  // key.
  if (choices.contains("addresses") && choices["addresses"].is_array())
    for (const json& a : choices["addresses"]) {
      const std::string ip = text_of(a, "ip");
      bool known = false;
      // Compares with everything listed so far, so the address already seen and any repeated one
      // appear once, under the first note they got.
      for (const auto& [at, note] : listed) known = known || at == ip;
      if (ip.empty() || known) continue;
      const std::string iface = text_of(a, "iface");
      const std::string unlikely = text_of(a, "unlikely");
      // Both texts are escaped here because the finished note may hold markup of its own and is
      // not escaped again below.
      listed.emplace_back(ip, unlikely.empty() ? fmt::format("on {}", html_escape(iface))
                                               : fmt::format("<span class=warn>{} on {}: probably not the address "
                                                             "your other machines use</span>",
                                                             html_escape(unlikely), html_escape(iface)));
    }
  std::string radios;
  for (const auto& [ip, note] : listed) {
    // Notes of the two forms built in the loop above are already escaped and go in as they are;
    // the fixed note for the seen address begins with neither mark and is escaped here. A new kind
    // of note has to fit one side of this test, or it is escaped twice or not at all.
    const bool raw = note.starts_with('<') || note.starts_with("on ");
    // The recommended address is matched on its unescaped text. If it is not in the list, no radio
    // starts checked, and the form posts no `pick` unless the person chooses one.
    radios += fmt::format("<label><input type=radio name=pick value=\"{0}\"{1}> <code>{0}</code> <span "
                          "class=dim>{2}</span></label>",
                          html_escape(ip), ip == recommended ? " checked" : "", raw ? note : html_escape(note));
  }
  // The value "custom" is a marker, not an address: address_step then takes the address from the
  // `custom` field beside it.
  radios +=
      "<label><input type=radio name=pick value=\"custom\"> A name or address <input name=custom "
      "placeholder=\"ci.example.com\"></label>";
  std::string now;
  // These defaults hold until a UI setup has been saved; after that its own port and reach replace
  // them, so confirming the form again keeps the current choice.
  std::string port = "443";
  std::string reach = "lan";
  if (const std::optional<Ui> ui = read_ui_setup(state.host->path)) {
    const std::string url = ui_url(*ui);
    if (!url.empty()) now = fmt::format("<p>Now: <code>{}</code></p>", html_escape(url));
    port = std::to_string(ui->port);
    reach = std::string(base::to_word(ui->reach));
  }
  std::string options;
  // The values are the words compared with the saved reach, so a changed word here would lose the
  // preselection. Values and labels are constants and need no escaping.
  for (auto [value, label] : {std::pair<std::string_view, std::string_view>{"lan", "the LAN"},
                              {"localhost", "this machine only"},
                              {"link", "this machine and the cloud link"}})
    options += fmt::format("<option value={}{}>{}</option>", value, value == reach ? " selected" : "", label);
  return now + step_form("address",
                         fmt::format("<p><b>Which address do your other machines use to reach this one?</b> A VM or "
                                     "container usually has a NAT address of its own that nothing else can reach; "
                                     "check before you confirm.</p>{}<label>Port <input name=port size=6 "
                                     "value=\"{}\"></label><label>Reachable from <select name=reach>{}</select>"
                                     "</label><p class=dim>The certificate is made by this install's own CA for that "
                                     "address. Port 443 needs privileges on Linux; use 8443 otherwise.</p>",
                                     radios, html_escape(port), options),
                         "Confirm");
}

// Shows the existing tenants above the form; with none, the list is left out altogether.
std::string tenants_form(const std::vector<std::string>& tenants) {
  std::string now;
  if (!tenants.empty()) {
    std::string items;
    for (const std::string& t : tenants) items += fmt::format("<li>{}</li>", html_escape(t));
    now = fmt::format("<p>Tenants now:</p><ul>{}</ul>", items);
  }
  // The pattern wants a lower-case letter or digit at both ends with hyphens only between: "a" and
  // "ci-2" match, "-ci" and "ci-" do not. The browser applies it, before the post.
  return now + step_form("tenants",
                         "<label>New tenant (a DNS label, like <code>acme</code>) <input name=name required "
                         "pattern=\"[a-z0-9]([a-z0-9-]*[a-z0-9])?\"></label>",
                         "Create");
}

// Puts the present backends, each with its remove button, above two forms: one for this machine
// and one for a provider. All of them post to the same address, and the hidden `action` field
// (remove, local or provider) tells backends_step which one was sent.
std::string backends_form(const WebState& state) {
  std::string body =
      "<p>These are the install's compute. Every tenant sees them as <b>Halvorix compute</b> (a size and a price, "
      "never the supplier or its key). A tenant can also bring its own compute in its own settings.</p>";
  const auto backends = read_host_backends(state.host->path);
  if (backends.empty()) {
    body += "<p class=warn>No compute yet: nothing runs until a backend is added.</p>";
  } else {
    std::string items;
    for (const auto& [name, backend] : backends) items += backend_list_item(name, config::kind_word(backend.kind));
    body += fmt::format("<ul>{}</ul>", items);
  }
  body += "<h3>This machine</h3>" +
          step_form("backends",
                    "<input type=hidden name=action value=local><label>Name <input name=name value=\"local\"></label>"
                    "<label>Run checks as the user <input name=run_as placeholder=\"halvorix-check-acme\" "
                    "required></label><label>Work directory (empty: <code>work</code> in that user's home) <input "
                    "name=workdir></label><p class=dim>A check is code from a pull request, so it runs as a separate "
                    "unprivileged user, never the daemon's. Create it and its sudo rule once (see Appendix A of the "
                    "architecture doc); this step checks the user exists.</p>",
                    "Add this machine");
  std::string kinds;
  // The options come from the same table that defines the providers, so an entry added there
  // appears here by itself. The chosen keyword comes back as `kind`.
  for (const SetupProvider& p : setup_providers())
    kinds += runner_offer_option(p.kind, p.title, p.about);
  // The fields of every provider stand in one form without regard to the one selected; they are
  // posted together and add_provider_backend receives them all, blank ones included.
  body += "<h3>A provider</h3>" +
          step_form("backends",
                    fmt::format("<input type=hidden name=action value=provider><label>Provider <select "
                                "name=kind>{}</select></label><label>Name <input name=name required></label><label>"
                                "Size class (if it has them) <input name=size></label><label>Host (ssh) <input "
                                "name=host></label><label>Checks at once <input name=capacity size=4 placeholder=\"8; "
                                "1 for ssh\"></label><label>Key <input name=key type=password autocomplete=off>"
                                "</label><p class=dim>The key is kept as a secret file in this install's closed home "
                                "and is never shown or logged.</p>",
                                kinds),
                    "Add");
  return body;
}

// Maps a step id to its form. The ids have to agree with those that apply_setup_step and run_step
// compare, because each form posts to /setup/ followed by its id, and the field names have to
// agree with those read there.
std::string form_of(const WebState& state, std::string_view id, std::string_view seen_host) {
  const std::vector<std::string> tenants = tenants_of(state);
  // Built once for the steps that act on one tenant; the address, tenants and backends steps do
  // not use it.
  const std::string pick = tenant_select_field(tenants);
  if (id == "address") return address_form(state, seen_host);
  if (id == "tenants") return tenants_form(tenants);
  if (id == "backends") return backends_form(state);
  if (id == "forge")
    return step_form("forge",
                     pick + "<label>Forge token <input name=token type=password required autocomplete=off></label>"
                            "<p class=dim>A personal or app access token that can read the repos, write statuses and "
                            "open and merge pull requests. It is stored encrypted and never shown again.</p>",
                     "Save");
  // The first config option posts an empty value, which stands for the default; the other two post
  // a word.
  if (id == "repos")
    return step_form(
        "repos",
        pick + "<label>Repo <input name=repo placeholder=\"owner/name\" required></label><label>Forge <select "
               "name=forge><option value=github>GitHub</option><option value=gitea>Gitea or Forgejo</option>"
               "</select></label><label>Forge URL (a self-hosted forge) <input name=root></label><label>Where the "
               "CI config lives <select name=config><option value=\"\">the default (the repo's own .ci/ on the pull "
               "request's target)</option><option value=target>the repo's own .ci/ on the pull request's "
               "target</option><option value=branch>a config branch</option></select></label>",
        "Add");
  // Both radios share the name `mode`. The `url` field is posted in either case, and run_step
  // drops it when the mode is "poll".
  if (id == "webhooks")
    return step_form("webhooks",
                     pick + "<label><input type=radio name=mode value=url checked> Webhooks to this public address "
                            "<input name=url placeholder=\"https://ci.example.com\"></label><label><input type=radio "
                            "name=mode value=poll> Polling alone (no public address needed; a push is seen at the "
                            "next look)</label><p class=dim>With a forge token and the repos added, Halvorix "
                            "registers the hook on each repo itself and keeps it right.</p>",
                     "Save");
  if (id == "updates")
    return step_form("updates",
                     pick + fmt::format("<label>Releases from <input name=repo required value=\"{}\"></label><label>"
                                        "Pin to a version (empty: every newer release) <input name=pin></label><p "
                                        "class=dim>Halvorix's signed releases, or the owner/name of a repo registered "
                                        "with that tenant (its forge token reads the releases). Each release is "
                                        "verified against the key built into this binary before it is swapped "
                                        "in.</p>",
                                        html_escape(kReleaseSource)),
                     "Follow");
  if (id == "cloud")
    return step_form("cloud",
                     pick + fmt::format("<label>Relay <input name=url value=\"{}\"></label><p class=dim>Optional and "
                                        "outbound only; the install never needs it.</p>",
                                        html_escape(kDefaultRelay)),
                     "Link");
  if (id == "agent")
    return step_form("agent", pick + "<label>A name for the agent <input name=who value=\"agent\"></label>",
                     "Mint a token and show the commands");
  // An id without a form gives empty text, so the page shows the step's title and explanation
  // alone.
  return {};
}

}  // namespace detail_setup_step_page

// Cuts at the last colon only when a port follows it: "ci.example.com:8443" gives "ci.example.com"
// and "[::1]:8443" gives "[::1]". For "[::1]" the text after the last colon is "1]", which is no
// port, so the host is returned whole.
std::string host_without_port(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && detail_setup_step_page::is_port(host.substr(colon + 1)))
    return std::string(host.substr(0, colon));
  return std::string(host);
}

// Renders the body of the wizard: the step list on the left, then the notice and the current step.
// The status is read anew on each call, so a page built after a step was applied shows the new
// states.
std::string setup_steps_page(const WebState& state, std::string_view seen_host,
                             const std::optional<std::string>& step, const SetupNotice& notice) {
  namespace d = detail_setup_step_page;
  using nlohmann::json;
  const json status = setup_status_view(state.host->path);
  std::optional<std::string> current = step;
  // A step named by the caller wins; otherwise the first choice is the step the status gives as
  // next. With neither, `current` stays empty and the closing panel is shown.
  if (!current && status.contains("next") && status["next"].is_string()) current = status["next"].get<std::string>();
  std::string list = "<ol class=steps>";
  std::string current_state;
  bool listed = false;
  if (status.contains("steps") && status["steps"].is_array())
    for (const json& s : status["steps"]) {
      const std::string id = d::text_of(s, "id");
      const std::string state_word = d::text_of(s, "state");
      const std::string note = d::text_of(s, "note");
      // Remembers the current step's state on the way through the list, for the decision about the
      // skip button further down.
      if (current && id == *current) {
        current_state = state_word;
        listed = true;
      }
      // Any state other than done or skipped, an empty one included, is shown as to do.
      const std::string badge = state_word == "done"      ? "<span class=ok>done</span>"
                                : state_word == "skipped" ? "<span class=dim>skipped</span>"
                                                          : "<span class=dim>to do</span>";
      list += fmt::format("<li{}><a href=\"/setup?step={}\">{}</a> {}{}</li>",
                          current && id == *current ? " class=here" : "", html_escape(id),
                          html_escape(d::text_of(s, "title")), badge,
                          note.empty() ? std::string() : fmt::format(" <span class=dim>{}</span>", html_escape(note)));
    }
  list += "</ol>";
  std::string shown;
  // Both kinds of notice carry finished HTML and go in unescaped, so whoever makes one escapes it
  // first, as step_result_page and step_outcome_html do. Any other notice leaves this part empty.
  if (const auto* error = std::get_if<SetupNoticeError>(&notice))
    shown = fmt::format("<p class=err>{}</p>", error->html);
  else if (const auto* outcome = std::get_if<SetupNoticeOutcome>(&notice))
    shown = fmt::format("<div class=card>{}</div>", outcome->html);
  const SetupStep* info = current ? find_setup_step(*current) : nullptr;
  std::string content;
  if (!info) {
    std::string buttons;
    // One small form for each tenant. The name is escaped once and used twice, in the quoted value
    // and in the button's text.
    for (const std::string& t : d::tenants_of(state))
      buttons += fmt::format(
          "<form method=post action=/setup/open class=inline><input type=hidden name=tenant value=\"{0}\"><button>"
          "Open {0}</button></form> ",
          html_escape(t));
    content = fmt::format(
        "<h2>Setup is complete</h2><p>Every step is recorded. Pick any step on the left to change what it set; none "
        "is asked again.</p><p>{}</p>",
        buttons);
  } else {
    // Only an optional step can be skipped, and only while it is still to do; a step that is done
    // or already skipped gets no button. A step the status did not list counts as still to do.
    const bool skip = info->optional && (!listed || current_state == "todo");
    // The form and the skip button use the id from the step table, not the text given by the
    // caller, so it can go into the markup unescaped.
    content = fmt::format(
        "<h2>{}</h2><p>{}</p>{}<p>{}</p>", html_escape(info->title), html_escape(info->about),
        d::form_of(state, info->id, seen_host),
        skip ? fmt::format("<form method=post action=/setup/skip class=inline><input type=hidden name=step "
                           "value=\"{}\"><button>Skip for now</button></form> <span class=dim>(it stays in the list; "
                           "nothing asks again)</span>",
                           info->id)
             : std::string());
  }
  return fmt::format("<style>{}</style><h1>Set up Halvorix</h1><div class=wizard><nav>{}</nav><section>{}{}</section>"
                     "</div>",
                     d::kStyle, list, shown, content);
}

// One backend with a button that posts its name back under the action "remove", which
// backends_step hands to remove_host_backend. The escaped name serves both as the text shown and
// inside the quoted attribute.
std::string backend_list_item(std::string_view name, std::string_view kind) {
  // The kind is one of the program's own keywords: it goes in as it is.
  const std::string shown = html_escape(name);
  return fmt::format(
      "<li><code>{0}</code> ({1}) <form method=post action=/setup/backends class=inline><input type=hidden "
      "name=action value=remove><input type=hidden name=name value=\"{0}\"><button>Remove</button></form></li>",
      shown, kind);
}

// The title and the description are escaped because they are prose, in which a character such as &
// or < would otherwise be read as markup.
std::string runner_offer_option(std::string_view keyword, std::string_view title, std::string_view description) {
  // The keyword comes from the program's own table of offers, never from a
  // request.
  return fmt::format("<option value=\"{}\">{} - {}</option>", keyword, html_escape(title), html_escape(description));
}

}  // namespace halvorix::daemon
