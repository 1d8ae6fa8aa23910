#pragma once

#include <string>
#include <vector>

namespace skerry::testing {

// A server entry of the configuration for a port where nothing listens:
// every connect fails at once.
std::string downServer(const std::string& name = "one");

// The level and message of each log line, in order, without time and source.
std::vector<std::string> logMessages(const std::string& log);

// A loopback port that was free a moment ago.
unsigned short freePort();

}  // namespace skerry::testing
