#pragma once

#include <string>
#include <string_view>

namespace skerry::model {

// A setting's family name (with the unit its value was converted to) and
// help text. Every server of one version has the same few hundred, so each
// pair is kept once for the whole process (internSettingText).
struct settingText {
  std::string metricName;
  std::string help;
};

// The one copy of that pair, made on first use and kept until the process
// ends; the pairs are bounded by the settings the watched versions define.
const settingText& internSettingText(std::string_view metricName, std::string_view help);

// One numeric or boolean server setting as a metric: its name and help,
// and the value in the unit of the name.
struct settingValue {
  const settingText* text = &internSettingText({}, {});
  double value = 0;

  std::string_view metricName() const { return text->metricName; }
  std::string_view help() const { return text->help; }
};

}  // namespace skerry::model
