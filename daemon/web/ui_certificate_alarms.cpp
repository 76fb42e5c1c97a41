/*
 * Reads the UI's setup and the leaf record afresh on each call and turns them into at most two
 * alarms. The setup comes first, since it decides whether the record matters at all; then the
 * issue time is weighed for `tls.reissued` and the end time for `tls.expiring`. The two tests are
 * independent, so both alarms can stand together. An alarm whose time cannot be read is left out.
 */
#include "daemon/web/ui_certificate_alarms.hpp"

#include <optional>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/web/ui_certificate.hpp"
#include "daemon/web/ui_setup.hpp"

namespace halvorix::daemon {

namespace detail_ui_certificate_alarms {

constexpr int64_t kDaySecs = 86400;
constexpr int64_t kWarnSecs = 30 * kDaySecs;

// An integer field as int64_t; none when it is absent, not an integer, or above INT64_MAX, which a
// plain get would turn into a negative time.
std::optional<int64_t> whole(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

std::string text_or_empty(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace detail_ui_certificate_alarms

std::vector<Alarm> ui_certificate_alarms(const std::filesystem::path& home, uint64_t now_secs) {
  namespace d = detail_ui_certificate_alarms;
  std::vector<Alarm> out;
  const std::optional<Ui> ui = read_ui_setup(home);
  if (!ui || ui->cert == Cert::files) return out;
  const nlohmann::json leaf = read_leaf_json(home / "tls");
  if (!leaf.is_object()) return out;
  const int64_t now = static_cast<int64_t>(now_secs);
  std::string subject;
  if (auto names = leaf.find("names"); names != leaf.end() && names->is_array() && !names->empty() &&
                                       names->front().is_string())
    subject = names->front().get<std::string>();

  const std::string reason = d::text_or_empty(leaf, "reason");
  std::optional<int64_t> issued = d::whole(leaf, "issued_at");
  // Without issued_at the issue time is worked out from not_before, taken to lie one day earlier:
  // not_before 1,000,000 gives 1,086,400.
  if (!issued)
    if (auto before = d::whole(leaf, "not_before")) issued = *before + d::kDaySecs;
  // An issue time ahead of the clock raises nothing, and the alarm ends once exactly 86,400 s have
  // passed.
  if (issued && !reason.empty() && reason != "first" && now - *issued >= 0 && now - *issued < d::kDaySecs) {
    const std::string why = leaf.contains("why") && leaf["why"].is_string() ? leaf["why"].get<std::string>() : reason;
    out.push_back({"tls.reissued", subject,
                   fmt::format("the UI's certificate was issued again ({}); the CA is the same, so a browser that "
                               "trusts /ca.crt needs nothing",
                               why)});
  }
  // Exactly 30 days left is still quiet. The message cuts to whole days: 2,000,000 s left reads 23
  // days, and under a day reads 0.
  if (auto not_after = d::whole(leaf, "not_after"); not_after && *not_after - now < d::kWarnSecs) {
    if (now >= *not_after)
      out.push_back({"tls.expiring", subject,
                     "the UI's certificate has expired and was not renewed: browsers refuse it; the daemon's log says "
                     "why"});
    else
      out.push_back({"tls.expiring", subject,
                     fmt::format("the UI's certificate expires in {} days and was not renewed; the daemon's log says "
                                 "why",
                                 (*not_after - now) / d::kDaySecs)});
  }
  return out;
}

}  // namespace halvorix::daemon
