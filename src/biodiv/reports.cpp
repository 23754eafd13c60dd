/*
 * Report arithmetic over detection times. IndependentDetections thins the times of each species at
 * each deployment. RaiRows divides the thinned count by the deployment's trap days, while
 * ActivityRows pools the thinned times of all deployments into 24 local-hour bins per species.
 */
#include "biodiv/reports.h"

#include <algorithm>
#include <cmath>

#include "sys/time.h"

namespace biodiv {

// Each time is compared with the last independent time, not with the previous record. With an
// interval of 300, the times {0,100,250,400} keep 0 and 400. Equal times collapse to one unless
// the interval is 0 or below.
std::vector<int64_t> IndependentDetections(std::vector<int64_t> times, int64_t independence_s) {
  std::sort(times.begin(), times.end());
  std::vector<int64_t> out;
  for (int64_t t : times) {
    if (out.empty() || t - out.back() >= independence_s) out.push_back(t);
  }
  return out;
}

// std::round rounds halves away from zero, so 0.125 becomes 0.13 and -0.125 becomes -0.13, as far
// as the scaled value is exact.
double Round2(double x) { return std::round(x * 100) / 100; }

double TrapDays(int64_t start, int64_t end) {
  if (end <= start) return 0;
  // For example, 129600 s gives 1.5 days.
  return Round2(static_cast<double>(end - start) / 86400.0);
}

std::vector<RaiRow> RaiRows(const std::vector<RaiInput>& inputs, int64_t independence_s) {
  std::vector<RaiRow> out;
  for (const RaiInput& in : inputs) {
    const double days = TrapDays(in.start, in.end);
    for (const auto& [species, times] : in.records) {
      RaiRow r;
      r.deployment = in.deployment;
      r.zorid = in.zorid;
      r.species = species;
      r.trap_days = days;
      r.detections = static_cast<int64_t>(IndependentDetections(times, independence_s).size());
      // The division uses the already rounded trap days. For example, 3 detections over 1.5 days
      // gives 200.
      r.rai = days > 0 ? Round2(static_cast<double>(r.detections) * 100.0 / days) : 0;
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<ActivityRow> ActivityRows(const std::vector<RaiInput>& inputs, int64_t independence_s) {
  std::map<std::string, std::vector<int64_t>> by_hour;
  for (const RaiInput& in : inputs) {
    for (const auto& [species, times] : in.records) {
      std::vector<int64_t>& hours = by_hour[species];
      hours.resize(24);
      // Thinning happens within each input before times are pooled by species, so detections at
      // two deployments are never merged with each other.
      for (int64_t t : IndependentDetections(times, independence_s)) {
        hours[static_cast<size_t>(sys::ToLocal(sys::TimePoint(std::chrono::seconds(t))).hour)]++;
      }
    }
  }
  std::vector<ActivityRow> out;
  for (const auto& [species, hours] : by_hour) {
    // All 24 hours are emitted, so hours with no detections appear as rows with 0.
    for (int h = 0; h < 24; ++h) out.push_back({species, h, hours[static_cast<size_t>(h)]});
  }
  return out;
}

}  // namespace biodiv
