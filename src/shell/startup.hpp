#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "shell/config.hpp"
#include "text/base_path.hpp"

namespace skerry::shell {

// Everything the command line and the configuration file decide.
struct Settings {
  std::string listen;
  std::string exturl;
  std::string logfile;
  bool debug = false;
  text::BasePath basePath;
  std::string corsOrigin;  // scheme://host[:port] of the external URL, or "*"
  std::string cfgfile;     // the path as given
  configType config;       // decoded and valid
  // Read before the log exists; to be logged once it does.
  std::vector<ConfigWarning> warnings;
};

// The parts of the settings that come from the external URL. The error is
// the message to show after "sabrel-skerry: error: ".
struct WebSettings {
  std::string basePath;  // empty, "/" or "/a/b": never a trailing slash otherwise
  std::string corsOrigin;
};
Result<WebSettings> webSettings(std::string_view exturl);

// The listen address must be host:port; neither part is checked further here.
Status checkListenAddress(std::string_view listen);

// The start-up before any logging: parses the arguments after the program
// name, shows help, version or errors on out and err, and reads and
// validates the configuration file; when that is invalid, the warnings of
// its reading precede the error on err. Gives the exit status when the
// program should end now, else the settings to run with.
std::variant<int, Settings> prepare(std::span<const std::string> args, std::FILE* out,
                                    std::FILE* err);

// The same for the arguments as main() receives them, after the program name.
std::variant<int, Settings> prepare(std::span<char* const> args, std::FILE* out, std::FILE* err);

}  // namespace skerry::shell
