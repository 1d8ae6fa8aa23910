#include "pg/conn_config.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "text/ascii.hpp"

namespace skerry::pg {

namespace {

struct ConninfoFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool isUri(std::string_view s) {
  return startsWith(s, "postgresql://") || startsWith(s, "postgres://");
}

// The stretches of the connection string that may hold a password. They are
// found leniently, since the string may be one that libpq rejected.
std::vector<std::string_view> secretRegions(std::string_view connstr) {
  std::vector<std::string_view> regions;
  if (isUri(connstr)) {
    std::string_view rest = connstr.substr(connstr.find("://") + 3);
    const size_t end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) regions.push_back(userinfo.substr(colon + 1));
    }
    for (size_t pos = connstr.find("password="); pos != std::string_view::npos;
         pos = connstr.find("password=", pos + 1)) {
      std::string_view value = connstr.substr(pos + 9);
      regions.push_back(value.substr(0, value.find('&')));
    }
    return regions;
  }
  // key=value form: the value after "password =" runs at most to the next
  // "word=" that starts a new setting, so an unquoted value with spaces is
  // covered too.
  for (size_t pos = connstr.find("password"); pos != std::string_view::npos;
       pos = connstr.find("password", pos + 1)) {
    size_t i = pos + 8;
    while (i < connstr.size() && std::isspace(static_cast<unsigned char>(connstr[i]))) ++i;
    if (i >= connstr.size() || connstr[i] != '=') continue;
    ++i;
    while (i < connstr.size() && std::isspace(static_cast<unsigned char>(connstr[i]))) ++i;
    size_t end = i;
    bool quoted = i < connstr.size() && connstr[i] == '\'';
    if (quoted) {
      ++end;
      while (end < connstr.size() && connstr[end] != '\'') end += connstr[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, connstr.size());
    } else {
      // Up to the next " key=" or the end.
      end = connstr.size();
      for (size_t j = i; j < connstr.size(); ++j) {
        if (!std::isspace(static_cast<unsigned char>(connstr[j]))) continue;
        size_t k = j;
        while (k < connstr.size() && std::isspace(static_cast<unsigned char>(connstr[k]))) ++k;
        size_t w = k;
        while (w < connstr.size() &&
               (std::isalnum(static_cast<unsigned char>(connstr[w])) || connstr[w] == '_'))
          ++w;
        while (w < connstr.size() && std::isspace(static_cast<unsigned char>(connstr[w]))) ++w;
        if (w > k && w < connstr.size() && connstr[w] == '=') {
          end = j;
          break;
        }
      }
    }
    regions.push_back(connstr.substr(i, end - i));
  }
  return regions;
}

// A quoted piece that lies inside a password is hidden as a whole; a piece
// that holds a whole password (the entire string, say) keeps the rest.
std::string redactToken(std::string_view token, const std::vector<std::string_view>& regions) {
  std::string out(token);
  if (token.empty()) return out;
  for (auto region : regions) {
    if (region.empty()) continue;
    if (region.find(token) != std::string_view::npos) return "xxxxx";
    for (size_t pos = out.find(region); pos != std::string::npos; pos = out.find(region, pos + 5)) {
      out.replace(pos, region.size(), "xxxxx");
    }
  }
  return out;
}

}  // namespace

std::string redactPassword(std::string_view message, std::string_view connstr) {
  const auto regions = secretRegions(connstr);
  if (regions.empty()) return std::string(message);
  std::string out;
  // libpq quotes the piece of the string it complains about; a quoted piece
  // that overlaps a password is replaced as a whole.
  size_t i = 0;
  while (i < message.size()) {
    const size_t open = message.find('"', i);
    if (open == std::string_view::npos) {
      out.append(message.substr(i));
      break;
    }
    const size_t close = message.find('"', open + 1);
    if (close == std::string_view::npos) {
      out.append(message.substr(i));
      break;
    }
    out.append(message.substr(i, open + 1 - i));
    const std::string_view token = message.substr(open + 1, close - open - 1);
    out.append(redactToken(token, regions));
    out += '"';
    i = close + 1;
  }
  // And anywhere else the whole password appears as written.
  for (auto region : regions) {
    if (region.size() < 2) continue;
    for (size_t pos = out.find(region); pos != std::string::npos; pos = out.find(region, pos + 5)) {
      out.replace(pos, region.size(), "xxxxx");
    }
  }
  return out;
}

Result<ConnConfig> ConnConfig::parse(std::string_view connstr) {
  ConnConfig cfg;
  cfg.connstr_ = std::string(connstr);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(
      PQconninfoParse(cfg.connstr_.c_str(), &err));
  if (!options) {
    std::string message = err != nullptr ? std::string(text::trimBytesEnd(err, text::asciiSpace))
                                         : std::string("out of memory");
    if (err != nullptr) PQfreemem(err);
    return fail(redactPassword(message, connstr));
  }
  bool appNameSet = false;
  for (auto* o = options.get(); o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "application_name" && o->val != nullptr) {
      appNameSet = true;
    }
  }
  // libpq reads PGAPPNAME as the string's default; a value there counts as
  // set, as it would for any other client.
  const char* env = std::getenv("PGAPPNAME");
  if (env != nullptr && *env != '\0') appNameSet = true;
  cfg.addApplicationName_ = !appNameSet;
  return cfg;
}

}  // namespace skerry::pg
