#pragma once

#include <string>

namespace skerry::model {

// One numeric or boolean server setting as a metric: its family name with
// the unit the value was converted to, its help text, and the value in that
// unit.
struct settingValue {
  std::string metricName;
  std::string help;
  double value = 0;
};

}  // namespace skerry::model
