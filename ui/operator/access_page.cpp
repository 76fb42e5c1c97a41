/*
 * Builds the operator's access page from three read operations: `ui_status` for the address and
 * certificate, `cloud` once for each tenant, and `tokens` for the host. access_page appends the
 * sections to one HTML string in reading order, and a failed call becomes an error paragraph in
 * its own place. The answer of the first tenant whose `cloud` call succeeds is kept, because the
 * panels on what the link carries are drawn once, from that answer. Changes are offered as
 * commands to copy, not as forms.
 */
#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/operator/operator_frame.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_access_page {

constexpr uint64_t kSoon = 2'592'000;  // 30 days

// Escapes its text, so callers pass it raw; text escaped beforehand would show its entities.
std::string code(std::string_view text) { return "<code>" + html_escape(text) + "</code>"; }

// Skips elements that are not strings. The result holds views, not copies, so the JSON passed in
// has to outlive it.
std::vector<std::string_view> texts(const Json& v, std::string_view key) {
  std::vector<std::string_view> out;
  for (const Json& e : list_of(v, key))
    if (e.is_string()) out.push_back(as_text(e));
  return out;
}

// A word not listed here gives empty text, which leaves the cell beside "Who reaches it" blank. A
// new reach value needs its line here.
std::string_view reach_words(std::string_view reach) {
  if (reach == "localhost") return "this machine alone";
  if (reach == "link") return "this machine alone, and the cloud link from it";
  if (reach == "lan") return "every interface: anyone on the network";
  return {};
}

std::string_view cert_words(std::string_view cert) {
  if (cert == "hostname") return "from this install's own CA, for a host name, renewed on its own";
  if (cert == "files") return "the operator's own certificate and key files, reloaded when they change";
  if (cert == "ip") return "from this install's own CA, for this machine's IP, renewed on its own";
  return {};
}

// `intro` goes in as HTML, unescaped, so that a caller can pass a whole paragraph; the list's
// items are plain text and are escaped here.
std::string ticks_panel(std::string_view title, std::string_view intro, const std::vector<std::string_view>& list) {
  std::string out = panel_head(title) + "<div class=\"ledger pad\">" + std::string(intro) + "<ul class=ticks>";
  for (std::string_view t : list) out += "<li>" + html_escape(t) + "</li>";
  return out + "</ul></div>";
}

// Returns early at three points, each with what `out` holds by then: the call failed, the UI is
// not set up, or there is no leaf certificate to describe.
std::string ui_sections(const OperatorCtx& ctx) {
  std::string out = panel_head("The UI");
  auto status = ctx.call("ui_status", Json::object());
  if (!status) return out + err_paragraph(op_error_text(status.error()));
  const Json& s = *status;
  if (!flag_of(s, "setup"))
    return out + "<div class=ledger><p class=empty>The UI is not set up: the daemon serves its <code>--bind</code>. Set "
                 "it up with <code>halvorix call ui_setup</code>.</p></div>";
  // Escaped once here, as it serves both as the link's target and as its text.
  const std::string url = html_escape(text_of(s, "url"));
  std::vector<KvRow> rows{{"Address", fmt::format("<a href=\"{}\">{}</a>", url, url)},
                          {"Who reaches it", html_escape(reach_words(text_of(s, "reach")))},
                          {"Port", html_escape(json_text(member(s, "port")))},
                          {"Certificate", html_escape(cert_words(text_of(s, "cert")))}};
  // The two file rows appear only when the answer names a path, so a certificate without files
  // gets no blank rows.
  if (const Json* f = member(s, "cert_file"); f && f->is_string()) rows.push_back({"Certificate file", code(as_text(*f))});
  if (const Json* f = member(s, "key_file"); f && f->is_string()) rows.push_back({"Key file", code(as_text(*f))});
  out += kv_table(rows);
  // Only a certificate from the install's own CA needs this part: browsers do not know that CA
  // until someone adds it to the machine's trust store.
  if (flag_of(s, "private_ca")) {
    std::string trust;
    for (std::string_view line :
         {"macOS: sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain halvorix-ca.crt",
          "Linux: sudo cp halvorix-ca.crt /usr/local/share/ca-certificates/ && sudo update-ca-certificates",
          "Windows: certutil -addstore -f ROOT halvorix-ca.crt"})
      trust += (trust.empty() ? "" : "<br>") + code(line);
    out += panel_head("The install's CA") +
           kv_table({{"Fingerprint (SHA-256)", code(text_of(s, "ca_fingerprint"))},
                     {"Download", fmt::format("<a href=\"{}\" download=halvorix-ca.crt>Download the CA</a> <span "
                                              "class=dim>check its fingerprint against the one above</span>",
                                              html_escape(text_of(s, "ca_download")))},
                     {"Trust it once on each browser's machine", trust}}) +
           "<p class=dim>The UI sends HSTS: a browser that does not trust the CA is not offered a way past the "
           "warning. A new certificate from the same CA is trusted without a prompt.</p>";
  }
  const Json* leaf = member(s, "leaf");
  if (!leaf || leaf->is_null()) return out;
  // The earlier rows are already rendered into `out`, so the vector can be used again for the
  // certificate's table.
  rows.clear();
  if (const auto t = count_of(*leaf, "not_after")) {
    // The chip's test adds the 30 days to now instead of subtracting now from the expiry, since an
    // unsigned difference would wrap once the expiry is past. With now = 1,000,000, an expiry of
    // 3,592,000 gets the chip and 3,592,001 does not.
    std::string v = fmt::format("{} <span class=dim>{}</span>", utc_minute_text(*t), html_escape(due_in_days_text(*t, ctx.now)));
    if (ctx.now + kSoon >= *t) v += " " + chip_html("wait", "expires soon");
    rows.push_back({"Expires", std::move(v)});
  }
  if (const auto i = count_of(*leaf, "issued_at"))
    rows.push_back({"Issued", fmt::format("{} <span class=dim>{}</span>", utc_minute_text(*i), html_escape(format_ago(*i, ctx.now)))});
  // Unlike the two rows above, this one is always shown, with a dim remark in place of a reason
  // that is absent or not a string.
  const Json* reason = member(*leaf, "reason");
  rows.push_back({"Why it was issued", reason && reason->is_string() ? html_escape(as_text(*reason))
                                                                      : std::string("<span class=dim>not recorded by this engine</span>")});
  std::string names;
  for (std::string_view n : texts(*leaf, "names")) names += (names.empty() ? "" : " ") + code(n);
  rows.push_back({"Names it carries", names});
  return out + panel_head("The certificate served") + kv_table(rows);
}

}  // namespace detail_access_page

// Gives five cells in the order of access_page's columns. A tenant whose call fails still gets its
// row, with the error in the State cell and three blanks, so the other tenants' rows are
// unaffected.
std::vector<std::string> cloud_link_row(const OperatorCtx& ctx, std::string_view tenant,
                                        std::optional<nlohmann::json>& first_answer) {
  namespace d = detail_access_page;
  const std::string name = "<b>" + html_escape(tenant) + "</b>";
  auto cloud = ctx.call("cloud", Json{{"tenant", tenant}});
  if (!cloud) return {name, err_paragraph(op_error_text(cloud.error())), "", "", ""};
  // Filled by the first call that succeeds, not by the first tenant: if tenant one fails and
  // tenant two answers, two's answer is kept. It is a copy, because `cloud` ends with this
  // function.
  if (!first_answer) first_answer = *cloud;
  const bool linked = flag_of(*cloud, "linked");
  const Json* relay = member(*cloud, "relay");
  const Json* acked = member(*cloud, "acknowledged");
  // The relay is shown whether linked or not, the acknowledged record only while linked. The
  // command in the last cell is the one that reverses the present state.
  return {name, linked ? chip_html("green", "linked") : chip_html("wait", "not linked"),
          relay && relay->is_string() ? d::code(as_text(*relay)) : std::string(),
          linked && acked && acked->is_string() ? d::code(as_text(*acked)) : std::string(),
          d::code(fmt::format("halvorix call {} --tenant {}", linked ? "cloud_disconnect" : "cloud_connect", tenant))};
}

std::vector<std::string> host_token_row(const nlohmann::json& token) {
  std::string scopes;
  const auto listed = detail_access_page::texts(token, "scopes");
  for (size_t i = 0; i < listed.size(); ++i) scopes += (i == 0 ? "" : ", ") + std::string(listed[i]);
  // An expiry of 0 means the same as none at all: both show "never".
  const auto expires = count_of(token, "expires");
  return {"<b>" + html_escape(text_of(token, "who")) + "</b>", detail_access_page::code(text_of(token, "id")),
          html_escape(scopes), expires && *expires ? utc_minute_text(*expires) : std::string("never")};
}

std::string access_page(const OperatorCtx& ctx, const nlohmann::json&) {
  namespace d = detail_access_page;
  std::string out = main_head("Access & certificates",
                              "How people reach this install and what their browsers trust; each tenant's cloud link; "
                              "the host's tokens. This page reads and changes nothing: each control is the command to "
                              "run on the daemon's host.",
                              "");
  out += d::ui_sections(ctx);
  out += panel_head("The cloud link") +
         "<p class=dim>An outbound link from this install to the cloud, one per tenant, so the people bound here can use "
         "this install from a browser anywhere. The cloud never dials in and keeps nothing.</p>";
  std::optional<Json> first;
  std::vector<LedgerRow> rows;
  for (const std::string& tenant : ctx.tenants) rows.push_back(cloud_link_row(ctx, tenant, first));
  out += ledger_table("Each tenant's cloud link",
                      {{"Tenant", "", false, false}, {"State", "c-v", false, false}, {"Relay", "", false, true},
                       {"Newest usage record acknowledged", "", false, true}, {"Link or unlink", "", false, false}},
                      rows, "No tenant is served here yet.");
  // Stays empty when there are no tenants or each call failed; the three panels are then left out.
  if (first) {
    out += d::ticks_panel("What goes up", "", d::texts(*first, "goes_up"));
    // The emptiness test looks at the raw list, while `asks` holds just its strings.
    if (const auto asks = d::texts(*first, "asks"); !list_of(*first, "asks").empty())
      out += d::ticks_panel("What the cloud may ask",
                            "<p class=dim>Read-only answers, through the same operations the pages use:</p>", asks);
    out += d::ticks_panel("What never leaves", "", d::texts(*first, "never_leaves"));
  }
  out += panel_head("Operators and host tokens");
  auto tokens = ctx.call("tokens", Json::object());
  // Ends the page here, so the commands for minting and revoking are not shown when the tokens
  // cannot be read.
  if (!tokens) return out + err_paragraph(op_error_text(tokens.error()));
  std::vector<std::string> who;
  for (const Json& t : items(*tokens)) who.emplace_back(text_of(t, "who"));
  // Sorting has to come first, because std::unique drops only neighbouring duplicates. Tokens for
  // ann, bo and ann become ann, ann, bo and then ann, bo.
  std::sort(who.begin(), who.end());
  who.erase(std::unique(who.begin(), who.end()), who.end());
  std::string names;
  for (size_t i = 0; i < who.size(); ++i) names += (i == 0 ? "" : ", ") + who[i];
  // Counts people, not tokens, and sets the grammar: 1 gives "1 operator holds", 2 gives "2
  // operators hold".
  const size_t n = who.size();
  out += fmt::format("<p class=dim>{} operator{} hold{} the host's tokens: {}. A token is shown once, when it is "
                     "minted, and never here.</p>",
                     n, n == 1 ? "" : "s", n == 1 ? "s" : "", html_escape(names));
  rows.clear();
  for (const Json& t : items(*tokens)) rows.push_back(host_token_row(t));
  out += ledger_table("The host's tokens: who each is for, its id, scopes and expiry",
                      {{"Operator", "", false, false}, {"Token id", "", false, false}, {"Scopes", "", false, false},
                       {"Expires", "", false, false}},
                      rows, "The host has no tokens.");
  out += kv_table({{"Mint a host token for an operator",
                    d::code("halvorix call token_mint --who <name>") + " <span class=dim>prints the token once</span>"},
                   {"Revoke one", d::code("halvorix call token_revoke --id <id>")}});
  return out;
}

}  // namespace halvorix::ui
