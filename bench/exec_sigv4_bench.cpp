// Signing 10,000 requests: the EC2 Query API form (three signed headers and
// a form body) and the JSON form (four headers), each request signed anew
// with its own derived key, as the services client does.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/core.h>

#include "exec/remote/sigv4.hpp"

namespace bench_exec_sigv4 {

using namespace halvorix::exec;

// Signs 10,000 POST requests in each timed round, with `json` choosing between a JSON body and a
// form-encoded one. The header map and the body are built once before timing starts; inside the
// loop only the date entry is replaced before each signature. The lengths of the signatures are
// summed and handed to DoNotOptimize, so the compiler cannot drop the work. Both registered
// benchmarks come through here and differ only in headers, body and service name.
void sign_many(benchmark::State& state, bool json) {
  std::map<std::string, std::string> headers = {{"host", "ec2.eu-west-1.amazonaws.com"}};
  if (json) {
    headers["content-type"] = "application/x-amz-json-1.1";
    headers["x-amz-target"] = "AWSPriceListService.GetProducts";
  } else {
    headers["content-type"] = "application/x-www-form-urlencoded; charset=utf-8";
  }
  const std::string body =
      json ? std::string(R"({"ServiceCode":"AmazonEC2","MaxResults":1,"Filters":[{"Type":"TERM_MATCH","Field":"instanceType","Value":"c7g.large"}]})")
           : "Action=DescribeInstances&Version=2016-11-15&Filter.1.Name=tag%3Ahalvorix%3Ainstall&Filter.1.Value.1=i0123";
  uint64_t when = 1798761600;
  for (auto _ : state) {
    size_t total = 0;
    for (int i = 0; i < 10000; ++i) {
      // `when` is a UTC midnight and each request is one second later, so a batch ends at 02:46:39
      // and never crosses into another day.
      const std::string date = amz_date(when + static_cast<uint64_t>(i));
      headers["x-amz-date"] = date;
      const std::string auth = sigv4_authorization(RequestToSign{"POST", "/", &headers, body, date}, "AKIDEXAMPLE",
                                                   "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "eu-west-1",
                                                   json ? "pricing" : "ec2");
      total += auth.size();
    }
    benchmark::DoNotOptimize(total);
  }
  // Counting requests instead of rounds makes the reported rate signatures a second.
  state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_Sign10kQueryRequests(benchmark::State& state) { sign_many(state, false); }
void BM_Sign10kJsonRequests(benchmark::State& state) { sign_many(state, true); }
BENCHMARK(BM_Sign10kQueryRequests)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sign10kJsonRequests)->Unit(benchmark::kMillisecond);

}  // namespace bench_exec_sigv4
