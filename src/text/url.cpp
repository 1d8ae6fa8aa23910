/*
 * Takes URL references and host:port addresses apart by cutting views of the input. parseUrl
 * removes the fragment, then the scheme, then the query, and hands what stands between "//" and
 * the next slash to parseAuthority, which splits off user information and leaves the rest to
 * parseHost. These cuts come before any decoding, so an escaped delimiter such as %2F cannot move
 * a boundary. unescape then decodes each part by that part's own rules, and the first failure ends
 * the parse. splitHostPort stands apart: it decodes nothing and returns views into its argument.
 */
#include "text/url.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace skerry::text {

namespace {

// What a percent-decoded part may contain depends on where it stands.
enum class Part { path, host, zone, userinfo, fragment };

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}
bool isHex(char c) {
  return hexValue(c) >= 0;
}

bool isHostChar(char c) {
  // Colon and brackets are in the set because parseHost passes host, brackets and port through
  // unescape as one text.
  return isAlnum(c) || std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

Result<std::string> unescape(std::string_view s, Part part) {
  const bool hostLike = part == Part::host || part == Part::zone;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      }
      const auto value = static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      // "%25" is exempt from the limits below, as '%' is no host character: "a%25b" as a host
      // gives "a%b", while "%41" fails, its first digit being under 8.
      const bool percent = s.substr(i, 3) == "%25";
      // Host names may only carry escaped non-ASCII bytes; a zone may escape
      // anything a host could also hold as it is.
      if (part == Part::host && hexValue(s[i + 1]) < 8 && !percent) {
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      }
      if (part == Part::zone && !percent && value != ' ' &&
          static_cast<unsigned char>(value) < 0x80 && !isHostChar(value)) {
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      }
      out += value;
      i += 3;
      continue;
    }
    if (hostLike && static_cast<unsigned char>(c) < 0x80 && !isHostChar(c)) {
      return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    out += c;
    ++i;
  }
  return out;
}

// Takes the colon along with the digits: empty text and a bare ":" pass, "80" without its colon
// fails, and the size of the number is not looked at.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::ranges::all_of(port.substr(1), isDigit);
}

bool validUserinfo(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    return isAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

Status checkIPv6(std::string_view literal) {
  // inet_pton needs a terminating zero, which a view into the URL does not have.
  const std::string text(literal);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) {
    return fail("invalid IPv6 address " + quote(literal) + " in host");
  }
  return {};
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return fail("invalid port " + quote(colonPort) + " after host");
    // In "[fe80::1%25eth0]:80" the zone starts at 8 and the bracket closes at 15, so checkIPv6
    // gets the 7 characters "fe80::1". With no zone, min falls back to close.
    const size_t zone = host.substr(0, close).find("%25");
    if (auto ok = checkIPv6(host.substr(1, std::min(zone, close) - 1)); !ok) {
      return std::unexpected(ok.error());
    }
    if (zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Part::host);
      if (!before) return before;
      // The "%25" goes in with the zone and decodes to '%', so the example above yields
      // "[fe80::1%eth0]:80".
      auto zoneText = unescape(host.substr(zone, close - zone), Part::zone);
      if (!zoneText) return zoneText;
      auto after = unescape(host.substr(close), Part::host);
      if (!after) return after;
      return *before + *zoneText + *after;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return fail("invalid port " + quote(colonPort) + " after host");
  }
  return unescape(host, Part::host);
}

Status parseAuthority(std::string_view authority, Url& url) {
  // The last '@' ends the user information, so "a@b@c" has the host "c"; validUserinfo accepts the
  // earlier one.
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail("invalid userinfo");
  if (auto user = unescape(userinfo, Part::userinfo); !user) return std::unexpected(user.error());
  return {};
}

// Splits off a leading "scheme:"; text that does not start like a scheme
// has none and is all path.
Result<std::string_view> takeScheme(std::string_view& text) {
  // text is shortened only when a scheme is found. "localhost:80" yields the scheme "localhost"
  // and leaves "80"; "80:x" starts with a digit and so has none.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      const std::string_view scheme = text.substr(0, i);
      text.remove_prefix(i + 1);
      return scheme;
    }
    return std::string_view();
  }
  return std::string_view();
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : text.substr(hash + 1);
  std::string_view rest = text.substr(0, hash);
  if (std::ranges::any_of(rest, isControl)) return fail("invalid control character in URL");

  Url url;
  auto scheme = takeScheme(rest);
  if (!scheme) return std::unexpected(scheme.error());
  url.scheme.reserve(scheme->size());
  for (const char c : *scheme) url.scheme += static_cast<char>(isAlpha(c) ? c | 0x20 : c);

  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with('/')) {
    // With a scheme, a path that does not start at the root is opaque.
    if (!url.scheme.empty()) return url;
    // Reached when takeScheme found no scheme, as in "1a:b"; "./a:b" passes because its colon lies
    // behind the first slash.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    // rest must be taken before authority is shortened, because the slash and what follows come
    // from the uncut view.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto ok = parseAuthority(authority, url); !ok) return std::unexpected(ok.error());
  }
  auto path = unescape(rest, Part::path);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  if (auto frag = unescape(fragment, Part::fragment); !frag) return std::unexpected(frag.error());
  return url;
}

Result<HostPort> splitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  size_t openFrom = 0;
  size_t closeFrom = 0;
  std::string_view host;
  if (address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket, as in "[::1]:80" with 4 and 5;
    // "[::1]:80:90" has its last colon at 8 and fails.
    if (close + 1 != colon) {
      if (address[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = address.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // Both searches skip the accepted pair, if there is one, and cover the port as well: "[a[b]:80"
  // and "h:8]" fail.
  if (address.find('[', openFrom) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (address.find(']', closeFrom) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return HostPort{host, address.substr(colon + 1)};
}

}  // namespace skerry::text
