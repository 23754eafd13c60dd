// For tests: reading back a Prometheus text exposition.
#pragma once

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace http_testing {

// Samples of a text exposition: "name{labels}" -> value. Comment and blank lines are skipped.
// Throws std::invalid_argument on a line that is not "series value" and on a series given twice.
inline std::map<std::string, double> ExpositionSamples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos) throw std::invalid_argument("not a sample: " + line);
    if (!out.emplace(line.substr(0, sp), std::stod(line.substr(sp + 1))).second) {
      throw std::invalid_argument("series given twice: " + line);
    }
  }
  return out;
}

}  // namespace http_testing
