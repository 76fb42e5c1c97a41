#pragma once
// A tenant's autofix settings, `config/autofix.json` in its store.

#include "seam/store.hpp"

namespace halvorix::core {

struct AutofixSettings {
  bool on = true;       // unless the file's "on" is false
  bool strict = false;  // only when the file's "strict" is true
  friend bool operator==(const AutofixSettings&, const AutofixSettings&) = default;
};

// A missing or unreadable file, or one that is not a JSON object, keeps
// both defaults; a member that is not a boolean keeps its own.
AutofixSettings read_autofix_settings(const seam::TenantStore& store);

}  // namespace halvorix::core
