/*
 * Asks Cost Explorer what the resources tagged with this install and backend cost, and turns the
 * dollars per usage type into whole millionths. The total is summed from the rounded lines, so it
 * matches them.
 */
#include "exec/adapters/ec2_bill.hpp"

#include <cmath>

#include <fmt/core.h>

#include "exec/adapters/ec2_ops.hpp"
#include "exec/adapters/ec2_probes.hpp"

namespace halvorix::exec {

uint64_t bill_micros(double dollars) {
  const double m = std::round(dollars * 1e6);
  // Written this way round so that NaN gives 0 too.
  if (!(m > 0)) return 0;
  // As a double the literal is 2^64, so what passes this test fits the cast below; larger amounts
  // are held at the maximum.
  if (m >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(m);
}

Result<Bill> ec2_bill(const Ec2Api& api, const std::string& install_id, const std::string& backend, uint64_t start,
                      uint64_t end) {
  Bill bill;
  bill.source = fmt::format("Cost Explorer, UnblendedCost tagged {}={} and {}={}", "halvorix:install", install_id,
                            "halvorix:backend", backend);
  if (!api.key) return fail("no key is set to read the bill with");
  auto got = get_cost_and_usage(api, start, end, {{"halvorix:install", install_id}, {"halvorix:backend", backend}});
  if (!got) {
    // Refusals over rights or the key itself get their own text, which names the code.
    if (const Ec2Refused* r = ec2_refusal(got.error());
        r && (r->code == "AccessDenied" || r->code == "UnauthorizedOperation" || r->code == "AccessDeniedException" ||
              is_credential_error(r->code)))
      return fail("its key may not read the bill (ce:GetCostAndUsage: {})", r->code);
    return fail("the bill could not be read: {}", got.error().to_string());
  }
  for (const auto& [type, dollars] : got->by_usage_type) {
    const uint64_t micros = bill_micros(dollars);
    bill.lines.emplace_back(type, micros);
    bill.cost_micros += micros;
  }
  bill.estimated = got->estimated;
  return bill;
}

}  // namespace halvorix::exec
