/*
 * Turns the command line and the configuration file into one Settings value, or into an exit
 * status when the program should end. The checks run in a fixed order: options, listen address,
 * external URL, then the file, its validity and its TLS files, and the first failure prints to err
 * and gives 1. Help and version print to out and give 0. Nothing is logged here, so warnings from
 * reading the file are either printed before a validity error or handed on in Settings.
 */
#include "shell/startup.hpp"

#include <fmt/format.h>

#include <vector>

#include "shell/options.hpp"
#include "shell/shard.hpp"
#include "shell/tls_context.hpp"
#include "shell/version.hpp"
#include "text/base_path.hpp"
#include "text/quote.hpp"
#include "text/trim.hpp"
#include "text/url.hpp"

namespace skerry::shell {

namespace {

constexpr std::string_view errorPrefix = "sabrel-skerry: error: ";
constexpr std::string_view warningPrefix = "sabrel-skerry: warning: ";

// The URL's path as a base path, except that a path of only slashes stays "/".
std::string basePathOf(std::string_view path) {
  const text::BasePath base(path);
  if (base.root() && !text::trimSpace(path).empty()) return "/";
  return base.str();
}

int startupError(std::FILE* err, std::string_view message) {
  fmt::print(err, "{}{}\n", errorPrefix, message);
  return 1;
}

}  // namespace

Result<WebSettings> webSettings(std::string_view exturl) {
  // Without an external URL nothing is parsed: the base path is empty and the origin is the
  // wildcard.
  if (exturl.empty()) return WebSettings{"", "*"};
  const auto url = text::parseUrl(exturl);
  if (!url) return fail("bad exturl " + text::quote(exturl));
  if (url->scheme != "http" && url->scheme != "https") {
    return fail("exturl scheme must be http or https");
  }
  return WebSettings{basePathOf(url->path), url->scheme + "://" + url->host};
}

Status checkListenAddress(std::string_view listen) {
  if (!text::splitHostPort(listen)) return fail("bad listen address " + text::quote(listen));
  return {};
}

std::variant<int, Settings> prepare(std::span<const std::string> args, std::FILE* out,
                                    std::FILE* err) {
  const auto options = parseOptions(args);
  if (!options) {
    fmt::print(err, "error: {}\n\n{}", options.error().message, helpText());
    return 1;
  }
  // Help and version are answered before the argument count is checked, so they work without a
  // config file.
  if (options->help) {
    std::fputs(helpText().c_str(), out);
    return 0;
  }
  if (options->version) {
    fmt::print(out, "sabrel-skerry version {}\n", mkversion());
    return 0;
  }
  if (options->args.size() != 1) {
    fmt::print(err, "{}need exactly one argument, the path to the config file\n\n{}", errorPrefix,
               helpText());
    return 1;
  }
  if (auto ok = checkListenAddress(options->listen); !ok)
    return startupError(err, ok.error().message);
  auto web = webSettings(options->exturl);
  if (!web) return startupError(err, web.error().message);

  const std::string& cfgfile = options->args.front();
  std::vector<ConfigWarning> warnings;
  auto config = loadConfig(cfgfile, warnings);
  if (!config) return startupError(err, config.error().message);
  // This path returns only an exit status, so the warnings would be lost if they were not printed
  // now.
  if (auto ok = config->IsValid(); !ok) {
    // A misspelt key often is why: "Servers" leaves no servers configured.
    for (const auto& w : warnings) fmt::print(err, "{}{}\n", warningPrefix, w.text());
    return startupError(err, "invalid config file " + cfgfile + ": " + ok.error().message);
  }
  if (config->Web.tls()) {
    // Read here so that a bad pair stops the start like any invalid setting.
    if (auto tls = loadTlsContext(config->Web); !tls)
      return startupError(err, "invalid config file " + cfgfile + ": " + tls.error().message);
  }
  // Servers of other shards are dropped before anything sees them: they are
  // not connected and appear nowhere, as if absent from the file.
  if (auto shard = parseShard(config->Shard)) {
    // The filter runs after IsValid, which therefore judges the whole file: a shard that owns none
    // of the servers leaves an empty list, not an error.
    std::erase_if(config->Server, [&](const configServer& s) { return !shard->owns(s.Name); });
  }
  return Settings{
      .listen = options->listen,
      .exturl = options->exturl,
      .logfile = options->logfile,
      .debug = options->debug,
      .basePath = std::move(web->basePath),
      .corsOrigin = std::move(web->corsOrigin),
      .cfgfile = cfgfile,
      .config = std::move(*config),
      .warnings = std::move(warnings),
  };
}

std::variant<int, Settings> prepare(std::span<char* const> args, std::FILE* out, std::FILE* err) {
  // These copies live only until the call returns, which is enough because Settings holds strings
  // of its own.
  const std::vector<std::string> strings(args.begin(), args.end());
  return prepare(std::span<const std::string>(strings), out, err);
}

}  // namespace skerry::shell
