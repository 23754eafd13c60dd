// Survey reports: relative abundance (RAI) per deployment and species, and the daily activity
// of each species by hour. Pure functions over detections; the endpoint reads the rows.
//
// Independent detections follow camtrapR's lastIndependentRecord: the records of one species
// at one deployment, in time order; the first is independent, and each later one is when at
// least the independence interval has passed since the last independent one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace biodiv {

// The independent ones among times (Unix seconds, any order), in time order.
std::vector<int64_t> IndependentDetections(std::vector<int64_t> times, int64_t independence_s);

// Days between start and end (Unix seconds), rounded to two decimals; 0 when end <= start.
double TrapDays(int64_t start, int64_t end);

// A number rounded half away from zero to two decimals.
double Round2(double x);

struct RaiInput {
  int64_t deployment = 0;
  int64_t zorid = 0;
  int64_t start = 0, end = 0;                             // the deployment's span (clipped to the report's)
  std::map<std::string, std::vector<int64_t>> records;    // species -> times of animal observations
};

struct RaiRow {
  int64_t deployment = 0;
  int64_t zorid = 0;
  std::string species;
  double trap_days = 0;
  int64_t detections = 0;
  double rai = 0;  // detections * 100 / trap_days (the two-decimal one), two decimals; 0 without trap days
};

// One row per deployment and species with records, in the order of the inputs and of the
// species names.
std::vector<RaiRow> RaiRows(const std::vector<RaiInput>& inputs, int64_t independence_s);

struct ActivityRow {
  std::string species;
  int hour = 0;  // 0-23, local time
  int64_t detections = 0;
};

// Independent detections of each species (per deployment, as for the RAI) by local hour of
// the day: 24 rows per species, in species order.
std::vector<ActivityRow> ActivityRows(const std::vector<RaiInput>& inputs, int64_t independence_s);

}  // namespace biodiv
