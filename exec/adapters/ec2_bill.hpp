#pragma once
// What AWS billed the EC2 backend: the unblended cost of the resources that
// carry the install's and the backend's tags, read from Cost Explorer by
// usage type (through `get_cost_and_usage`, the one Cost Explorer reader).
// Read only; the cost pages compare it with what was booked.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "exec/adapters/ec2_api.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec {

// Dollars as whole millionths, halves away from zero; 0 below zero.
uint64_t bill_micros(double dollars);

// The EC2 backend's bill for [start, end) (unix seconds): by usage type, in
// millionths of a dollar, with the source text of what was asked.
Result<Bill> ec2_bill(const Ec2Api& api, const std::string& install_id, const std::string& backend, uint64_t start,
                      uint64_t end);

}  // namespace halvorix::exec
