/*
 * Draws the console's list of compute backends with its edit and add forms, and carries out what
 * those forms post. operator_backend_action turns a posted form into one host operation and
 * returns a line of HTML; operator_backends_page takes such a line as its notice and puts it above
 * a freshly read list, and operator_backends_frame wraps the body in the console's shell. Nothing
 * is kept between requests: rows, kinds and form fields come from JSON answers read on the spot.
 * For that reason object_at and items turn a missing or wrongly typed value into null or an empty
 * range.
 */
#include "ui/operator/operator_backends_page.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/jobs/job_blocks.hpp"
#include "ui/page_ctx.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/page_services.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_operator_backends_page {

// Links and form actions are built from this, so it must stay equal to the path in the console's
// page table and in operator_backends_frame.
constexpr std::string_view kPath = "/operator/backends";

// A member's text; empty when it is absent or no text.
std::string text(const nlohmann::json& value, std::string_view key) { return std::string(text_of(value, key)); }

// Null stands alike for a value that is no object, an absent key and a member of another type, so
// callers need one test. The pointer leads into `value`, which must outlive it.
const nlohmann::json* object_at(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_object() ? &*it : nullptr;
}

// A view of the array's own storage, without a copy. Anything but an array gives an empty span, so
// a loop over it does nothing. The span is valid only while the array lives and is not resized.
std::span<const nlohmann::json> items(const nlohmann::json& value) {
  if (!value.is_array()) return {};
  return {value.get_ref<const nlohmann::json::array_t&>().data(), value.size()};
}

// A secret field gets no value attribute, so a stored key is not sent back to the browser.
// `required` is dropped when editing, because an empty key field then means that the key stays. A
// field named region with the current value eu-1 becomes an input named f_region holding eu-1; the
// prefix keeps it apart from the form's own name, kind and do.
std::string field_input(const nlohmann::json& field, const nlohmann::json& current, bool editing) {
  const bool secret = text_of(field, "input") == "secret";
  const std::string name = text(field, "name");
  std::string value;
  if (!secret) value = fmt::format(" value=\"{}\"", html_escape(text_of(current, name)));
  const bool required = !editing && field.is_object() && field.value("required", false) == true;
  const std::string help = secret && editing ? std::string("Leave empty to keep the key; fill every key field to replace it")
                                             : text(field, "help");
  return fmt::format("<label>{}<input name=\"f_{}\"{}{}{}><span class=dim>{}</span></label>", html_escape(text_of(field, "label")),
                     html_escape(name), secret ? " type=password autocomplete=off" : "", value,
                     required ? " required" : "", html_escape(help));
}

// The first entry of that kind wins, and the pointer leads into `kinds`. The `contains` test has
// to come first, since indexing a const nlohmann::json object by an absent key is undefined
// behaviour.
const nlohmann::json* kind_named(const nlohmann::json& kinds, std::string_view kind) {
  for (const nlohmann::json& k : items(kinds))
    if (k.is_object() && k.contains("kind") && k["kind"].is_string() && k["kind"].get<std::string>() == kind) return &k;
  return nullptr;
}

}  // namespace detail_operator_backends_page

std::string csrf_input_html(const OperatorCtx& ctx) { return csrf_hidden_input(ctx.csrf); }

// Without a status object or a text `state`, the chip stays at wait with an empty word. A state
// not named below also stays at wait, under its own word; "untested" differs only in the word
// shown.
std::string backend_status_cell(const nlohmann::json& backend, uint64_t now) {
  const nlohmann::json* status = detail_operator_backends_page::object_at(backend, "status");
  // A named object, so that `s` has something to refer to when there is no status; the lookups on
  // it then find nothing.
  const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json& s = status ? *status : none;
  const bool has_state = s.contains("state") && s["state"].is_string();
  const std::string state = has_state ? s["state"].get<std::string>() : std::string();
  std::string kind = "wait", word = state;
  if (state == "connected") kind = "green";
  else if (state == "no key" || state == "key invalid" || state == "unreachable") kind = "red";
  else if (state == "untested") word = "not tested";
  std::string out = chip_html(kind, word);
  if (const std::string said(text_of(s, "said")); !said.empty()) out += fmt::format(" <span class=why>{}</span>", html_escape(said));
  if (const auto at = count_of(s, "at")) out += fmt::format(" <span class=dim>{}</span>", html_escape(format_ago(*at, now)));
  return out;
}

// `open` is compared as JSON with true, so the text "true" or the number 1 does not count as open.
// A backend without a breaker object reads as closed.
std::string backend_breaker_cell(const nlohmann::json& backend) {
  const nlohmann::json* breaker = detail_operator_backends_page::object_at(backend, "breaker");
  if (breaker && breaker->contains("open") && (*breaker)["open"] == true)
    return fmt::format("{} <span class=why>{}</span>", chip_html("red", "open"), html_escape(text_of(*breaker, "why")));
  return "<span class=dim>closed</span>";
}

// A capacity of 4 prints 4, while 0 is treated like an absent one and prints headroom.
std::string backend_capacity_cell(const nlohmann::json& backend) {
  const auto capacity = count_of(backend, "capacity");
  if (capacity && *capacity > 0) return std::to_string(*capacity);
  return "<span class=dim>headroom</span>";
}

// Inputs keep the order of the kind's field list; `fields` that is no array gives none.
std::string backend_field_inputs(const nlohmann::json& fields, const nlohmann::json& current, bool editing) {
  std::string out;
  for (const nlohmann::json& f : detail_operator_backends_page::items(fields))
    out += detail_operator_backends_page::field_input(f, current, editing);
  return out;
}

// The cells follow the order of the columns given to ledger_table in operator_backends_page, so a
// cell and its column must be added or moved together.
LedgerRow backend_row(const nlohmann::json& backend, const OperatorCtx& ctx) {
  namespace d = detail_operator_backends_page;
  const std::string name = d::text(backend, "name");
  std::string actions = operator_backend_button(ctx.csrf, "test", name, "Test connection");
  // This leaves out the link only. Whether an edit form is drawn is decided in
  // operator_backends_page, from the kinds found there.
  if (text_of(backend, "kind") != "ssh")
    actions += fmt::format(" <a class=btn href=\"{}?edit={}\">Edit</a>", d::kPath, url_encode_component(name));
  actions += " " + operator_backend_button(ctx.csrf, "remove", name, "Remove");
  return {fmt::format("<b>{}</b> <span class=dim>{}</span>", html_escape(name), html_escape(text_of(backend, "id"))),
          html_escape(text_of(backend, "label")),
          backend_status_cell(backend, ctx.now),
          backend_breaker_cell(backend),
          backend_capacity_cell(backend),
          html_escape(text_of(backend, "key")),
          actions};
}

// `edit` and `add` in the query are read independently, so both forms can be open on one page.
std::string operator_backends_page(const OperatorCtx& ctx, const nlohmann::json& query, std::string_view notice) {
  namespace d = detail_operator_backends_page;
  std::string body = main_head("Backends",
                               "The install's compute. Tenants see each only as Halvorix compute, never its kind, key or "
                               "host.",
                               "");
  // Inserted as it stands, so it must already be HTML, with any text in it escaped by whoever made
  // it.
  body += notice;
  auto kinds_answer = ctx.call("backend_kinds", nlohmann::json::object());
  // A failed kinds call becomes null and the page goes on without add buttons. A failed list, in
  // contrast, ends the page right below the notice.
  const nlohmann::json kinds = kinds_answer ? std::move(*kinds_answer) : nlohmann::json(nullptr);
  auto list = ctx.call("backend_list", nlohmann::json::object());
  if (!list) return body + err_paragraph(op_error_text(list.error()));
  const nlohmann::json backends = list->is_object() && list->contains("backends") ? (*list)["backends"] : nlohmann::json();
  std::vector<LedgerRow> rows;
  for (const nlohmann::json& b : d::items(backends)) rows.push_back(backend_row(b, ctx));
  body += ledger_table("The install's backends, each with its status",
                       {{"Backend", "", false, false},
                        {"Kind", "", false, false},
                        {"Status", "", false, false},
                        {"Breaker", "", false, true},
                        {"Capacity", "", true, false},
                        {"Key", "", false, true},
                        {"", "", false, false}},
                       rows, "No backends yet: add one below.");

  if (query.is_object() && query.contains("edit") && query["edit"].is_string()) {
    const std::string edit = query["edit"].get<std::string>();
    // `backend` will point into `backends`, and `kind` into `kinds` or the list answer; all three
    // live until the function returns. If two backends share a name, the first is taken.
    const nlohmann::json* backend = nullptr;
    for (const nlohmann::json& b : d::items(backends))
      if (!backend && text_of(b, "name") == edit) backend = &b;
    // The kinds offered here, then those only edited here (a joined host).
    const nlohmann::json* kind = backend ? d::kind_named(kinds, text_of(*backend, "kind")) : nullptr;
    if (backend && !kind && list->is_object() && list->contains("edit_kinds"))
      kind = d::kind_named((*list)["edit_kinds"], text_of(*backend, "kind"));
    if (backend && kind) {
      const nlohmann::json* current = d::object_at(*backend, "fields");
      body += panel_head("Edit " + edit);
      // The name travels as a hidden input because backend_edit is told which backend to change by
      // its name; this form offers no way to rename it.
      body += fmt::format("<form class=form method=post action={}>{}<input type=hidden name=name value=\"{}\">{}"
                          "<button class=\"btn btn-ink\" name=do value=edit>Save</button></form>",
                          d::kPath, csrf_input_html(ctx), html_escape(edit),
                          backend_field_inputs(kind->contains("fields") ? (*kind)["fields"] : nlohmann::json(),
                                               current ? *current : nlohmann::json::object(), true));
    } else {
      // Reached when no backend has that name, and also when its kind is in neither list.
      body += err_paragraph(fmt::format("no backend named {} can be edited here", edit));
    }
  }

  const std::string add = query.is_object() && query.contains("add") && query["add"].is_string()
                              ? query["add"].get<std::string>()
                              : std::string();
  body += panel_head("Add a backend");
  body += "<p>";
  for (const nlohmann::json& k : d::items(kinds)) {
    const std::string word = d::text(k, "kind");
    // The test for empty keeps a kind without a text `kind`, which also reads as empty, from being
    // marked as chosen when the query has no `add`.
    const bool chosen = !add.empty() && add == word;
    body += fmt::format("<a class=\"btn{}\" href=\"{}?add={}\"{}>{}</a> ", chosen ? " btn-ink" : "", d::kPath,
                        html_escape(word), chosen ? " aria-current=page" : "", html_escape(text_of(k, "label")));
  }
  body += "</p>";
  // A kind that is not offered opens no form and gives no error; the buttons above remain.
  if (query.is_object() && query.contains("add") && query["add"].is_string())
    if (const nlohmann::json* kind = d::kind_named(kinds, add)) {
      body += fmt::format("<p class=dim>{}</p><form class=form method=post action={}>{}<input type=hidden name=kind "
                          "value=\"{}\"><label>Name<input name=name required pattern=\"[a-z][a-z0-9-]*\"><span "
                          "class=dim>Lowercase letters, digits and -</span></label>{}<button class=\"btn btn-ink\" "
                          "name=do value=add>Save</button></form>",
                          html_escape(text_of(*kind, "about")), d::kPath, csrf_input_html(ctx), html_escape(add),
                          backend_field_inputs(kind->contains("fields") ? (*kind)["fields"] : nlohmann::json(),
                                               nlohmann::json(nullptr), false));
    }
  return body;
}

// Text entries that prefixed_form_fields accepts are gathered into `fields`; name, kind and do are
// read separately. Each branch runs one operation and words its success in `said`.
std::string operator_backend_action(const OperatorCtx& ctx, const nlohmann::json& form) {
  const std::string name(text_of(form, "name"));
  nlohmann::json fields = nlohmann::json::object();
  if (form.is_object())
    for (const auto& [key, value] : form.items())
      if (value.is_string())
        if (auto field = prefixed_form_fields(key, value.get<std::string>())) fields[field->first] = field->second;
  const std::string_view what = text_of(form, "do");
  // Starts as a failure, so a `do` that matches no branch ends at the error line below without
  // running an operation.
  Result<nlohmann::json> answer = fail("`{}` is not an action here", what);
  std::string said;
  if (what == "add") {
    answer = ctx.call("backend_add", nlohmann::json{{"kind", text_of(form, "kind")}, {"name", name}, {"fields", fields}});
    if (answer) said = fmt::format("Added {}. Test its connection to see its status.", name);
  } else if (what == "edit") {
    answer = ctx.call("backend_edit", nlohmann::json{{"name", name}, {"fields", fields}});
    if (answer) said = fmt::format("Saved {}{}.", name, text_of(*answer, "key") == "replaced" ? ", with its new key" : "");
  } else if (what == "test") {
    answer = ctx.call("backend_test", nlohmann::json{{"name", name}});
    // Success means that the call gave an answer, not that the backend is well: the state is
    // quoted as it came. For gpu1, the state unreachable with "timed out" in `said` reads "gpu1:
    // unreachable (timed out)".
    if (answer) {
      const nlohmann::json* status = detail_operator_backends_page::object_at(*answer, "status");
      const nlohmann::json none = nlohmann::json::object();
      const std::string said_by(text_of(status ? *status : none, "said"));
      said = fmt::format("{}: {}{}", name, text_of(status ? *status : none, "state"),
                         said_by.empty() ? std::string() : fmt::format(" ({})", said_by));
    }
  } else if (what == "remove") {
    answer = ctx.call("backend_remove", nlohmann::json{{"name", name}});
    if (answer) said = fmt::format("Removed {}.", name);
  }
  if (!answer) return err_paragraph(op_error_text(answer.error()));
  // `said` is plain text up to here, so names and the backend's own words are escaped once, at the
  // end.
  return fmt::format("<p class=ok>{}</p>", html_escape(said));
}

// The page table holds this path without a handler, so operator_router gives nothing for it and
// the body gets its frame here.
std::string operator_backends_frame(const OperatorCtx& ctx, std::string_view body) {
  return operator_page_shell(ctx, "/operator/backends", body).value_or(std::string());
}

}  // namespace halvorix::ui
