/*
 * Checks command-line parsing and the help text by comparing whole strings. Each table row pairs
 * arguments with one expected string; parseOptions() gives either options or an error, and
 * describe() flattens the options so that both outcomes fit the same comparison. A new option
 * field must be added to describe() and to the expected strings, or no row notices its value.
 */
#include "shell/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/version.hpp"

namespace skerry::shell {
namespace {

// One line per parse outcome, so that a table row shows every field.
std::string describe(const Options& o) {
  std::string out = "debug=" + std::to_string(o.debug) + " exturl=" + o.exturl +
                    " listen=" + o.listen + " logfile=" + o.logfile +
                    " version=" + std::to_string(o.version) + " help=" + std::to_string(o.help) +
                    " args=[";
  // Commas are not escaped, so {"a", "b"} and {"a,b"} would both print as args=[a,b]; rows should
  // avoid arguments that contain commas.
  for (size_t i = 0; i < o.args.size(); ++i) out += (i > 0 ? "," : "") + o.args[i];
  return out + "]";
}

struct ParseCase {
  std::vector<std::string> args;
  std::string outcome;  // describe() of the options, or the error message
};

class parseOptionsTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(parseOptionsTable, givesOptionsOrError) {
  const auto& c = GetParam();
  const auto got = parseOptions(c.args);
  // The error is read only when got holds no options, so an unexpected rejection shows its message
  // in the test failure.
  EXPECT_EQ(got ? describe(*got) : got.error().message, c.outcome);
}

const std::string defaults = "debug=0 exturl= listen=:8080 logfile= version=0 help=0 args=[]";

// A later setting wins: --listen=:1 then -l:2 gives :2. String flags take the next argument even
// when it looks like a flag, so -l -d sets listen to -d, while boolean flags take a value only
// after =, so the false in --debug false is positional. In a short flag the = is dropped only if
// text follows: -l=:3 gives :3, but -e= gives =. A lone - is positional, -- ends the flags, and
// help stops parsing, so the --bogus after -h goes unreported.
INSTANTIATE_TEST_SUITE_P(
    accepted, parseOptionsTable,
    ::testing::Values(
        ParseCase{{}, defaults},
        ParseCase{{"cfg.toml"},
                  "debug=0 exturl= listen=:8080 logfile= version=0 help=0 args=[cfg.toml]"},
        ParseCase{{"-d", "a", "--listen", "127.0.0.1:9000", "b", "-e", "https://x/y"},
                  "debug=1 exturl=https://x/y listen=127.0.0.1:9000 logfile= version=0 help=0 "
                  "args=[a,b]"},
        ParseCase{{"--listen=:1", "--logfile", "x.log", "-l:2"},
                  "debug=0 exturl= listen=:2 logfile=x.log version=0 help=0 args=[]"},
        ParseCase{{"--logfile=a=b", "-l", "-d"},
                  "debug=0 exturl= listen=-d logfile=a=b version=0 help=0 args=[]"},
        ParseCase{{"--listen=", "-e="},
                  "debug=0 exturl== listen= logfile= version=0 help=0 args=[]"},
        ParseCase{{"-l=:3"}, "debug=0 exturl= listen=:3 logfile= version=0 help=0 args=[]"},
        ParseCase{{"-dv"}, "debug=1 exturl= listen=:8080 logfile= version=1 help=0 args=[]"},
        ParseCase{{"-dl:4"}, "debug=1 exturl= listen=:4 logfile= version=0 help=0 args=[]"},
        ParseCase{{"--debug=T", "--version=1"},
                  "debug=1 exturl= listen=:8080 logfile= version=1 help=0 args=[]"},
        ParseCase{{"-d", "--debug=False", "-v=0"}, defaults},
        ParseCase{{"--debug", "false"},
                  "debug=1 exturl= listen=:8080 logfile= version=0 help=0 args=[false]"},
        ParseCase{{"-", "--", "-d", "--bogus"},
                  "debug=0 exturl= listen=:8080 logfile= version=0 help=0 args=[-,-d,--bogus]"},
        ParseCase{{"--help"}, "debug=0 exturl= listen=:8080 logfile= version=0 help=1 args=[]"},
        ParseCase{{"a", "-h", "--bogus"},
                  "debug=0 exturl= listen=:8080 logfile= version=0 help=1 args=[a]"},
        ParseCase{{"-dh"}, "debug=1 exturl= listen=:8080 logfile= version=0 help=1 args=[]"},
        ParseCase{{"--help=no"},
                  "debug=0 exturl= listen=:8080 logfile= version=0 help=1 args=[]"}));

// Unknown short flags are shown with what is left of the cluster: in -dx the d is consumed first,
// leaving -x, whereas -xd fails at once and is shown whole. After -d= the rest is a lone =, which
// is looked up as a flag itself. The letter is a single byte: for c3 a9 it is c3, read as code
// point U+00C3 and printed as its UTF-8 form c3 83, while the text after it keeps the original
// bytes.
INSTANTIATE_TEST_SUITE_P(
    rejected, parseOptionsTable,
    ::testing::Values(
        ParseCase{{"--foo"}, "unknown flag: --foo"},
        ParseCase{{"--foo=bar"}, "unknown flag: --foo"},
        ParseCase{{"--debug", "--Debug"}, "unknown flag: --Debug"},
        ParseCase{{"-x"}, "unknown shorthand flag: 'x' in -x"},
        ParseCase{{"-dx"}, "unknown shorthand flag: 'x' in -x"},
        ParseCase{{"-xd"}, "unknown shorthand flag: 'x' in -xd"},
        ParseCase{{"-d="}, "unknown shorthand flag: '=' in -="},
        ParseCase{{"-'"}, "unknown shorthand flag: '\\'' in -'"},
        ParseCase{{"-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
        ParseCase{{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"},
        ParseCase{{"---x"}, "bad flag syntax: ---x"}, ParseCase{{"--=x"}, "bad flag syntax: --=x"},
        ParseCase{{"cfg", "--listen"}, "flag needs an argument: --listen"},
        ParseCase{{"--logfile"}, "flag needs an argument: --logfile"},
        ParseCase{{"-l"}, "flag needs an argument: 'l' in -l"},
        ParseCase{{"-dl"}, "flag needs an argument: 'l' in -l"},
        ParseCase{{"-d=maybe"},
                  "invalid argument \"maybe\" for \"-d, --debug\" flag: strconv.ParseBool: parsing "
                  "\"maybe\": invalid syntax"},
        ParseCase{{"--version=yes"},
                  "invalid argument \"yes\" for \"-v, --version\" flag: strconv.ParseBool: parsing "
                  "\"yes\": invalid syntax"},
        ParseCase{{"--debug="},
                  "invalid argument \"\" for \"-d, --debug\" flag: strconv.ParseBool: parsing "
                  "\"\": invalid syntax"}));

TEST(helpText, listsTheOptionsInAlignedColumns) {
  // The last line comes from mkversion(), so the expectation does not depend on the build's
  // version. --logfile has no short form and is indented to keep the long names in one column.
  const std::string expected =
      "Usage: sabrel-skerry [OPTION] cfgfile\n"
      "Start sabrel-skerry with the specified config file.\n"
      "\n"
      "Options:\n"
      "  -d, --debug            enable debug mode\n"
      "  -e, --exturl string    external URL if behind reverse proxy, e.g. "
      "'https://example.com/pgmon'\n"
      "  -l, --listen string    address and port to listen on for http requests (default "
      "\":8080\")\n"
      "      --logfile string   log file to write to, if omitted uses stdout\n"
      "  -v, --version          print version and exit\n"
      "\n"
      "cfgfile is the path to the config file, in TOML format.\n"
      "\n"
      "Documentation: https://github.com/sabrel-skerry/sabrel-skerry#readme\n"
      "Version: " +
      mkversion() + "\n";
  EXPECT_EQ(helpText(), expected);
}

}  // namespace
}  // namespace skerry::shell
