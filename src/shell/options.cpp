/*
 * Turns command-line arguments into Options and prints the help text, both from one option table.
 * The parser first loads the table's defaults, then walks the arguments with a shared cursor,
 * handing them to the long or short form handler, which looks up the row and stores the value
 * through setValue. The cursor also moves inside those handlers when an option takes the following
 * argument. The first error ends parsing, and so does a help request, which leaves later arguments
 * unread.
 */
#include "shell/options.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include "shell/version.hpp"
#include "text/quote.hpp"

namespace skerry::shell {

namespace {

struct OptionDef {
  std::string_view name;
  char shorthand;  // '\0' for none
  // The pointer's type decides how the value is stored and whether the option needs one: a bool
  // may stand alone, a string may not.
  std::variant<bool Options::*, std::string Options::*> member;
  std::string_view defaultValue;
  std::string_view usage;

  bool isBool() const { return std::holds_alternative<bool Options::*>(member); }
};

// Help has no row here; the parser recognises -h and --help after a failed lookup, so the option
// list does not show them.
constexpr std::array<OptionDef, 5> optionTable{{
    {"debug", 'd', &Options::debug, "false", "enable debug mode"},
    {"exturl", 'e', &Options::exturl, "",
     "external URL if behind reverse proxy, e.g. 'https://example.com/pgmon'"},
    {"listen", 'l', &Options::listen, ":8080", "address and port to listen on for http requests"},
    {"logfile", '\0', &Options::logfile, "", "log file to write to, if omitted uses stdout"},
    {"version", 'v', &Options::version, "false", "print version and exit"},
}};

const OptionDef* findLong(std::string_view name) {
  const auto it = std::ranges::find(optionTable, name, &OptionDef::name);
  return it == optionTable.end() ? nullptr : &*it;
}

const OptionDef* findShort(char c) {
  // Without the '\0' test, a NUL byte in an argument would match logfile, which has no shorthand.
  const auto it = std::ranges::find_if(
      optionTable, [c](const OptionDef& d) { return d.shorthand != '\0' && d.shorthand == c; });
  return it == optionTable.end() ? nullptr : &*it;
}

// A single byte as a quoted character literal: 'x', '\'', '\x01'; a byte
// above ASCII is shown as the code point of the same number.
std::string quoteChar(char c) {
  // Handled first because the double-quoted form used further down would not escape a single
  // quote.
  if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
  const auto b = static_cast<unsigned char>(c);
  std::string rune;
  text::appendRune(rune, b);
  std::string out = "'";
  if (text::isPrintable(b)) {
    out += rune;
  } else {
    // The string quoting has the escapes; drop its double quotes.
    const std::string quoted = text::quote(rune);
    out.append(quoted, 1, quoted.size() - 2);
  }
  return out + "'";
}

// Accepts just these spellings, so "yes" or "tRUE" is an error.
Result<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(yes, text) != yes.end()) return true;
  if (std::ranges::find(no, text) != no.end()) return false;
  return fail("strconv.ParseBool: parsing " + text::quote(text) + ": invalid syntax");
}

std::string flagName(const OptionDef& def) {
  std::string out;
  if (def.shorthand != '\0') out.append("-").append(1, def.shorthand).append(", ");
  return out.append("--").append(def.name);
}

// Defaults and user input both pass through here, so the default of a bool row must be a spelling
// parseBool accepts.
Status setValue(const OptionDef& def, std::string_view value, Options& options) {
  if (const auto* text = std::get_if<std::string Options::*>(&def.member)) {
    options.** text = value;
    return {};
  }
  const auto flag = parseBool(value);
  if (!flag) {
    return fail("invalid argument " + text::quote(value) + " for " + text::quote(flagName(def)) +
                " flag: " + flag.error().message);
  }
  options.*std::get<bool Options::*>(def.member) = *flag;
  return {};
}

// Walks the arguments, taking option values from the following argument
// where an option needs one.
class Parser {
 public:
  explicit Parser(std::span<const std::string> args) : args_(args) {}

  Result<Options> run() {
    Options options;
    for (const auto& def : optionTable) {
      if (auto ok = setValue(def, def.defaultValue, options); !ok)
        return std::unexpected(ok.error());
    }
    while (next_ < args_.size() && !options.help) {
      const std::string& arg = args_[next_++];
      // A lone "-" is too short to be an option and counts as positional, as does an empty
      // argument.
      if (arg.size() < 2 || arg[0] != '-') {
        options.args.push_back(arg);
        continue;
      }
      // Must be tested before the long form, which would otherwise look up an empty name.
      if (arg == "--") {
        options.args.insert(options.args.end(), args_.begin() + static_cast<long>(next_),
                            args_.end());
        break;
      }
      const Status ok = arg[1] == '-' ? longOption(arg, options) : shortOptions(arg, options);
      if (!ok) return std::unexpected(ok.error());
    }
    return options;
  }

 private:
  Status longOption(std::string_view arg, Options& options) {
    const std::string_view body = arg.substr(2);
    if (body.starts_with('-') || body.starts_with('=')) {
      return fail("bad flag syntax: " + std::string(arg));
    }
    const size_t eq = body.find('=');
    // For --listen=:9000, eq is 6, the name is "listen" and the value ":9000". Without '=', eq is
    // npos and substr takes the whole body.
    const std::string_view name = body.substr(0, eq);
    const OptionDef* def = findLong(name);
    if (def == nullptr) return unknownLong(name, options);
    if (eq != std::string_view::npos) return setValue(*def, body.substr(eq + 1), options);
    // A bool never takes the next argument: in "--debug false" the word false becomes positional,
    // and turning the flag off needs --debug=false.
    if (def->isBool()) return setValue(*def, "true", options);
    // The next argument is taken whatever it looks like, even if it starts with a dash.
    if (next_ < args_.size()) return setValue(*def, args_[next_++], options);
    return fail("flag needs an argument: " + std::string(arg));
  }

  // A long option missing from the table, of which only --help is known.
  static Status unknownLong(std::string_view name, Options& options) {
    // The name arrives without any "=value" part, so --help=x asks for help too.
    if (name != "help") return fail("unknown flag: --" + std::string(name));
    options.help = true;
    return {};
  }

  // A group such as -dv or -l:9000; a text option takes the rest of the
  // group, or else the next argument, as its value.
  Status shortOptions(std::string_view arg, Options& options) {
    std::string_view shorts = arg.substr(1);
    // Each pass handles one letter. In -dl:9000, d is set to true and leaves "l:9000"; then l
    // takes ":9000" and rest stays empty, which ends the loop.
    while (!shorts.empty()) {
      const char c = shorts[0];
      const OptionDef* def = findShort(c);
      if (def == nullptr) {
        if (c == 'h') {
          options.help = true;
          return {};
        }
        // Shows what is left of the group, not the whole argument: -dx reports 'x' in -x.
        return fail("unknown shorthand flag: " + quoteChar(c) + " in -" + std::string(shorts));
      }
      std::string_view value;
      std::string_view rest;
      // Needs at least one character after '=', so -d=false stores false, while -l= falls through
      // and gives listen the value "=".
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
      } else if (def->isBool()) {
        value = "true";
        rest = shorts.substr(1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
      } else if (next_ < args_.size()) {
        value = args_[next_++];
      } else {
        return fail("flag needs an argument: " + quoteChar(c) + " in -" + std::string(shorts));
      }
      if (auto ok = setValue(*def, value, options); !ok) return ok;
      shorts = rest;
    }
    return {};
  }

  std::span<const std::string> args_;
  size_t next_ = 0;
};

void appendDefault(std::string& out, const OptionDef& def) {
  // With the current table, listen is the one option whose default is printed.
  if (def.defaultValue.empty() || def.defaultValue == "false") return;
  out += " (default ";
  if (def.isBool()) {
    out += def.defaultValue;
  } else {
    text::appendQuoted(out, def.defaultValue);
  }
  out += ')';
}

// The option's flags as the help text lists them, such as "  -l, --listen string".
std::string optionColumn(const OptionDef& def) {
  // Six spaces match the width of "  -l, ", so the long names line up.
  std::string col = def.shorthand != '\0' ? std::string("  -") + def.shorthand + ", " : "      ";
  col.append("--").append(def.name);
  if (!def.isBool()) col += " string";
  return col;
}

void appendOptionList(std::string& out) {
  // Sorts pointers because the table itself is constexpr; the help order therefore does not depend
  // on the row order.
  std::array<const OptionDef*, optionTable.size()> defs{};
  std::ranges::transform(optionTable, defs.begin(), [](const OptionDef& d) { return &d; });
  std::ranges::sort(defs, {}, &OptionDef::name);

  std::array<std::string, optionTable.size()> columns;
  std::ranges::transform(defs, columns.begin(),
                         [](const OptionDef* d) { return optionColumn(*d); });
  // The widest column is "      --logfile string" with 22 characters. It gets 3 spaces before its
  // usage text, and the 21 characters of listen get 22 - 21 + 3 = 4.
  const size_t width = std::ranges::max(columns, {}, &std::string::size).size();
  for (size_t i = 0; i < defs.size(); ++i) {
    out += columns[i];
    out.append(width - columns[i].size() + 3, ' ');
    out += defs[i]->usage;
    appendDefault(out, *defs[i]);
    out += '\n';
  }
}

}  // namespace

Result<Options> parseOptions(std::span<const std::string> args) {
  return Parser(args).run();
}

std::string helpText() {
  std::string out =
      "Usage: sabrel-skerry [OPTION] cfgfile\n"
      "Start sabrel-skerry with the specified config file.\n"
      "\n"
      "Options:\n";
  appendOptionList(out);
  out +=
      "\n"
      "cfgfile is the path to the config file, in TOML format.\n"
      "\n"
      "Documentation: https://github.com/sabrel-skerry/sabrel-skerry#readme\n"
      "Version: ";
  out += mkversion();
  out += '\n';
  return out;
}

}  // namespace skerry::shell
