/*
 * Turns a message read from the client into the Request that handlers see, and builds the
 * plain-text replies. makeRequest first cuts the path out of the target, then decodes it, and
 * passes on the first failure. The path is cut while still encoded, so an escaped "?" stays part
 * of it.
 */
#include "web/http/http_message.hpp"

#include "text/ascii.hpp"

namespace skerry::web {

namespace {

// The path part of a request target: origin form ("/p?q") or absolute
// form ("http://host/p?q"), whose path may be empty.
Result<std::string_view> targetPath(std::string_view target) {
  // The asterisk does not start with a slash, so it must leave before the check at the end.
  if (target == "*") return target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i) {
      same = (target[i] | 0x20) == scheme[i];
    }
    if (!same) continue;
    target.remove_prefix(scheme.size());
    const size_t slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    if (target.empty() || target.front() == '?') return std::string_view("/");
    break;
  }
  if (target.empty() || target.front() != '/') return fail("malformed request target");
  return target.substr(0, target.find('?'));
}

}  // namespace

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [key, value] : values) {
    if (key == name) return value;
  }
  return {};
}

Result<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, "A". A bad first
    // digit leaves `lo` at -1, so one check covers both.
    const int hi = i + 2 < text.size() ? text::hexValue(text[i + 1]) : -1;
    const int lo = hi >= 0 ? text::hexValue(text[i + 2]) : -1;
    if (lo < 0) return fail("invalid URL escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<Request> makeRequest(const RequestMessage& msg, std::string remote) {
  auto raw = targetPath(msg.target());
  if (!raw) return std::unexpected(raw.error());
  auto path = percentDecode(*raw);
  if (!path) return std::unexpected(path.error());
  Request req;
  // Only a pointer: `msg` must outlive the request.
  req.msg = &msg;
  req.rawPath = std::string(*raw);
  req.path = std::move(*path);
  req.remote = std::move(remote);
  return req;
}

Response textReply(http::status status, std::string_view text) {
  Response res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  std::string& body = res.body().text();
  body.reserve(text.size() + 1);
  body.append(text);
  body += '\n';
  return res;
}

Response notFound() {
  return textReply(http::status::not_found, "404 page not found");
}

std::string peerText(const boost::asio::ip::address& address, unsigned short port) {
  std::string out;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    out = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  } else if (address.is_v6()) {
    out = "[" + address.to_string() + "]";
  } else {
    out = address.to_string();
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace skerry::web
