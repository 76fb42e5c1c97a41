#pragma once
// One alarm of a tenant's alarms report: its dotted kind, what it is about
// and what is wrong.

#include <string>

namespace halvorix::daemon {

struct Alarm {
  std::string name;
  std::string subject;
  std::string detail;
  friend bool operator==(const Alarm&, const Alarm&) = default;
};

}  // namespace halvorix::daemon
