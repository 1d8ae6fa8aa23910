#pragma once

#include <span>
#include <string>
#include <vector>

#include "error.hpp"

namespace skerry::shell {

// The command line after parsing; the defaults are those of the option table.
struct Options {
  bool debug = false;
  std::string exturl;
  std::string listen;
  std::string logfile;
  bool version = false;
  bool help = false;              // -h or --help was met; parsing stopped there
  std::vector<std::string> args;  // the positional arguments, in order
};

// Parses the arguments after the program name: options and positional
// arguments mixed, "--" ending the options. The error texts are those users
// of the usual Go command-line tools know, e.g. "unknown flag: --foo".
Result<Options> parseOptions(std::span<const std::string> args);

// The usage text with the option list, each line ending in a newline.
std::string helpText();

}  // namespace skerry::shell
