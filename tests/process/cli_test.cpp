/*
 * Runs the program once per table row and compares its exit code, standard output and standard
 * error with the expected ones, character for character. The rows cover command lines and config
 * files that make it exit at once, so no daemon is left running. Arguments and expected texts hold
 * placeholders, which are filled in with the shared directory's path and the help text just before
 * the comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/options.hpp"
#include "shell/temp_dir.hpp"
#include "shell/version.hpp"
#include "support/run_process.hpp"

namespace skerry::testing {
namespace {

const std::string binary = SKERRY_BINARY;

struct CliCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores, as gtest demands.
  const char* title;
  std::vector<std::string> args;  // "@" stands for the test's directory
  int code;
  std::string out;  // likewise; "<help>" is replaced by the help text
  std::string err;
};

// With "/tmp/x" as dir, "@/ok.toml" becomes "/tmp/x/ok.toml". Every '@' is replaced, so no row can
// expect a literal one.
std::string expand(std::string text, const std::string& dir) {
  // The search starts again from the front after each replacement, so dir itself must not contain
  // '@'.
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
  // Filled in last, so that an '@' in the help text would stay as it is. Only the first marker is
  // replaced.
  if (const size_t at = text.find("<help>"); at != std::string::npos) {
    text.replace(at, 6, shell::helpText());
  }
  return text;
}

class cli : public ::testing::TestWithParam<CliCase> {
 protected:
  // Runs once before the first row. The files are shared by all rows, which only read them, so a
  // new row must not change one.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    dir_->write("ok.toml", "[[Server]]\nName = \"db1\"\nConnStr = \"host=localhost\"\n");
    // The length is given because the zero bytes would otherwise end the string early. The literal
    // is split after \x7f because 'E' is a hex digit and would be taken into the escape.
    dir_->write("garbage.toml", std::string("\x7f"
                                            "ELF\x02\x01\x01\0\0\0\xff\xfe",
                                            12));
    dir_->write("syntax.toml", "# servers\nRefresh = \n");
    dir_->write("type.toml", "[[Server]]\nName = \"db1\"\nRefresh = true\n");
    // Name and connection string are valid here, so the repeated tag is the one thing left to
    // reject.
    dir_->write("tags.toml",
                "[[Server]]\nName = \"db1\"\nConnStr = \"host=x\"\nTags = [\"a\", \"a\"]\n");
    dir_->write("empty.toml", "Refresh = \"1m\"\n");
    // The connection strings differ, which shows that the name alone makes a duplicate.
    dir_->write("twins.toml",
                "[[Server]]\nName = \"db1\"\nConnStr = \"host=a\"\n"
                "[[Server]]\nName = \"db1\"\nConnStr = \"host=b\"\n");
    // A bare number counts as nanoseconds: 10 is read as 10ns, far below the minimum of 100ms. The
    // row expects both the hint about the unit and the error.
    dir_->write("fast.toml", "Refresh = 10\n[[Server]]\nName = \"db1\"\nConnStr = \"host=x\"\n");
    dir_->write("servers.toml", "[[Servers]]\nName = \"db1\"\nConnStr = \"host=x\"\n");
    dir_->write("misspelt.toml",
                "[[Server]]\nName = \"db1\"\nconn_str = \"host=x\"\nTgas = [\"a\"]\n");
    std::string deep = "a";
    // Builds a dotted key of 35000 levels, far past the limit of 64. Level n starts at column 2n -
    // 1, so the 64th is at column 127 and the dot leading to the 65th at column 128, where the
    // error is expected.
    for (int i = 1; i < 35000; ++i) deep += ".a";
    dir_->write("deep.toml", "# nested\n" + deep + " = 1\n");
  }
  // The pointer is cleared so that it does not dangle; a repeated run sets it anew.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Static because gtest builds a new fixture object for each row, while the directory must
  // outlive them all.
  static TempDir* dir_;
};

TempDir* cli::dir_ = nullptr;

TEST_P(cli, printsAndExits) {
  const auto& c = GetParam();
  const std::string dir = dir_->path().string();
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(expand(a, dir));
  const auto result = runProcess(binary, args);
  // The whole status is compared, not just the code, so an end other than a normal exit fails the
  // row too.
  EXPECT_EQ(result.status, (ExitStatus{c.code, 0, false}));
  // Both streams are compared in full, so output on the wrong one fails: help that was asked for
  // belongs on standard output, help after a usage error on standard error.
  EXPECT_EQ(result.out, expand(c.out, dir));
  EXPECT_EQ(result.err, expand(c.err, dir));
}

// Built from the program's own version function, so a new version needs no change here.
const std::string versionLine = "sabrel-skerry version " + shell::mkversion() + "\n";
const std::string argCount =
    "sabrel-skerry: error: need exactly one argument, the path to the config file\n\n<help>";

// The first rows fix the order of decisions: help and version win over a wrong argument count, but
// a bad flag wins over version, as "-v -x" shows. Flag and count errors are followed by the help
// text; a bad listen address, external URL or config file gives only its message. The config rows
// go through opening, syntax, types and validation, each file failing at one stage, and warnings
// from reading come before the validation error. A new row needs its own title and, for a config,
// a file written in the suite's setup.
INSTANTIATE_TEST_SUITE_P(
    startup, cli,
    ::testing::Values(
        CliCase{"help", {"--help"}, 0, "<help>", ""},
        CliCase{"helpBeforeCount", {"a", "-h", "b"}, 0, "<help>", ""},
        CliCase{"version", {"-v"}, 0, versionLine, ""},
        CliCase{"versionBeforeCount", {"--version", "a", "b"}, 0, versionLine, ""},
        CliCase{"unknownOption",
                {"@/ok.toml", "--bogus"},
                1,
                "",
                "error: unknown flag: --bogus\n\n<help>"},
        CliCase{"unknownShort",
                {"-v", "-x"},
                1,
                "",
                "error: unknown shorthand flag: 'x' in -x\n\n<help>"},
        CliCase{"missingValue",
                {"@/ok.toml", "-l"},
                1,
                "",
                "error: flag needs an argument: 'l' in -l\n\n<help>"},
        CliCase{"missingLongValue",
                {"--listen"},
                1,
                "",
                "error: flag needs an argument: --listen\n\n<help>"},
        CliCase{"badBoolean",
                {"--debug=maybe", "@/ok.toml"},
                1,
                "",
                "error: invalid argument \"maybe\" for \"-d, --debug\" flag: strconv.ParseBool: "
                "parsing \"maybe\": invalid syntax\n\n<help>"},
        CliCase{"noArgument", {}, 1, "", argCount},
        CliCase{"twoArguments", {"@/ok.toml", "@/ok.toml"}, 1, "", argCount},
        CliCase{"badListen",
                {"-l", "8080", "@/ok.toml"},
                1,
                "",
                "sabrel-skerry: error: bad listen address \"8080\"\n"},
        CliCase{"badExturl",
                {"-e", "http://h/%zz\t", "@/ok.toml"},
                1,
                "",
                "sabrel-skerry: error: bad exturl \"http://h/%zz\\t\"\n"},
        CliCase{"exturlScheme",
                {"--exturl=example.com/pgmon", "@/ok.toml"},
                1,
                "",
                "sabrel-skerry: error: exturl scheme must be http or https\n"},
        CliCase{"missingConfig",
                {"@/missing.toml"},
                1,
                "",
                "sabrel-skerry: error: failed to open config file: open @/missing.toml: no such "
                "file or directory\n"},
        CliCase{"directoryConfig",
                {"@"},
                1,
                "",
                "sabrel-skerry: error: syntax error in config file @: read @: is a directory\n"},
        CliCase{"binaryConfig",
                {"@/garbage.toml"},
                1,
                "",
                "sabrel-skerry: error: syntax error in config file @/garbage.toml: toml: line 1, "
                "column 10: encountered invalid utf-8 sequence\n"},
        CliCase{"syntaxError",
                {"@/syntax.toml"},
                1,
                "",
                "sabrel-skerry: error: syntax error in config file @/syntax.toml: toml: line 2, "
                "column 11: error while parsing key-value pair: expected value, saw '\\n'\n"},
        CliCase{"deepKey",
                {"@/deep.toml"},
                1,
                "",
                "sabrel-skerry: error: syntax error in config file @/deep.toml: toml: line 2, "
                "column 128: key nested deeper than 64 levels\n"},
        CliCase{"wrongType",
                {"@/type.toml"},
                1,
                "",
                "sabrel-skerry: error: syntax error in config file @/type.toml: toml: line 3 (last "
                "key \"Server.Refresh\"): incompatible types: TOML value has type boolean; "
                "destination has type duration\n"},
        CliCase{"invalidConfig",
                {"@/tags.toml"},
                1,
                "",
                "sabrel-skerry: error: invalid config file @/tags.toml: server \"db1\": duplicate "
                "tag \"a\"\n"},
        CliCase{"duplicateName",
                {"@/twins.toml"},
                1,
                "",
                "sabrel-skerry: error: invalid config file @/twins.toml: duplicate server name "
                "\"db1\"\n"},
        CliCase{"refreshTooShort",
                {"@/fast.toml"},
                1,
                "",
                "sabrel-skerry: warning: line 1: Refresh = 10 is read as 10ns; write \"10s\"\n"
                "sabrel-skerry: error: invalid config file @/fast.toml: invalid refresh of 10ns, "
                "must be >= 100ms\n"},
        // What the reader noticed precedes a validation error: it is often why.
        CliCase{
            "misspeltServerTable",
            {"@/servers.toml"},
            1,
            "",
            "sabrel-skerry: warning: line 1: unknown configuration key \"Servers\"; did you "
            "mean \"Server\"?\n"
            "sabrel-skerry: error: invalid config file @/servers.toml: no servers configured\n"},
        CliCase{"misspeltKeys",
                {"@/misspelt.toml"},
                1,
                "",
                "sabrel-skerry: warning: line 3: unknown configuration key \"Server.conn_str\"; "
                "did you mean \"ConnStr\"?\n"
                "sabrel-skerry: warning: line 4: unknown configuration key \"Server.Tgas\"; did "
                "you mean \"Tags\"?\n"
                "sabrel-skerry: error: invalid config file @/misspelt.toml: server \"db1\": empty "
                "connstr\n"},
        CliCase{"noServers",
                {"@/empty.toml"},
                1,
                "",
                "sabrel-skerry: error: invalid config file @/empty.toml: no servers configured\n"}),
    [](const auto& row) { return std::string(row.param.title); });

}  // namespace
}  // namespace skerry::testing
