// Raw bytes from a client, through the server's own parser settings and the
// real route table, to the response that would be written.

#include <fcntl.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "fuzz_entries.hpp"
#include "log/handler.hpp"
#include "log/log.hpp"
#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "support/inflate.hpp"
#include "web/api/api.hpp"
#include "web/http/middleware.hpp"
#include "web/server/server.hpp"
#include "web/static/static_routes.hpp"

namespace skerry::fuzz {

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;

// A pipelined connection is served request after request; past a few the
// input only repeats what one request already covers.
constexpr int maxRequestsPerInput = 8;

// The number of entries also enters the arithmetic on the first input byte in checkRequest, so
// adding a path changes which path and origin a saved input selects.
constexpr std::array<std::string_view, 3> basePaths{"", "/x", "/a b"};

// Both optional lists are present and hold one entry, so handlers that render them have something
// to work on. The blocked backend 4712 waits for 4711.
std::shared_ptr<const model::serverData> snapshot() {
  auto d = std::make_shared<model::serverData>();
  d->Name = "db1";
  d->FetchedAt = std::chrono::system_clock::time_point(1700000000s);
  d->Version = "PostgreSQL 16.2";
  d->VersionNum = 160002;
  d->IdlingInTxBEs.emplace();
  d->IdlingInTxBEs->push_back({4711, "orders", "app", "psql", "10.0.0.9", "3m", "select 1"});
  d->BlockedBEs.emplace();
  model::blockedBEInfo blocked;
  blocked.PID = 4712;
  blocked.Query = "update t set a = 1";
  blocked.WaitingFor.emplace_back();
  blocked.WaitingFor.back().PID = 4711;
  blocked.WaitingFor.back().Query = "lock table t";
  d->BlockedBEs->push_back(std::move(blocked));
  return d;
}

// The routes the daemon serves under one base path, with one server that
// has a snapshot.
struct Site {
  explicit Site(std::string_view basePath) {
    cfg.Server.push_back({});
    cfg.Server.back().Name = "db1";
    cfg.Server.back().Tags = {"prod"};
    table.set("db1", snapshot());
    auto content = std::make_shared<const web::StaticContent>(web::StaticContent::make(basePath));
    // A failed registration aborts instead of returning a text, because no input has been looked
    // at yet.
    if (!web::registerStaticRoutes(content, router) ||
        !web::registerApiRoutes(basePath, router, cfg, table, std::make_shared<web::EventBus>())) {
      std::abort();
    }
  }

  // The routes are registered with cfg and table, so both are declared before the router and
  // outlive it: members are destroyed in reverse order.
  shell::configType cfg;
  model::SnapshotTable table;
  web::Router router;
};

// Log records still get formatted, hostile attribute values included, but
// go nowhere.
void quietLog() {
  // A static initializer runs once, so the handler is installed on the first call and later calls
  // cost nothing. The debug level keeps low-level records from being skipped before they are
  // formatted.
  static const bool done = [] {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    log::detail::install(
        std::make_unique<log::logHandler>(fd, log::HandlerOptions{log::Level::debug}));
    return true;
  }();
  (void)done;
}

const Site& site(size_t base) {
  // All sites are built on the first call and reused for later inputs. The index is not checked
  // here; callers must keep it below basePaths.size().
  static const std::array<std::unique_ptr<Site>, basePaths.size()> sites = [] {
    std::array<std::unique_ptr<Site>, basePaths.size()> out;
    for (size_t i = 0; i < basePaths.size(); ++i) out[i] = std::make_unique<Site>(basePaths[i]);
    return out;
  }();
  return *sites[base];
}

// HTTP gives 1xx, 204 and 304 responses no body, so the checks on length and content do not apply
// to them.
bool bodyAllowed(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

// What must hold for every response the handlers give, before the server
// writes it.
std::string checkResponse(const web::RequestMessage& msg, const web::Response& res) {
  const unsigned status = res.result_int();
  // Refuses 1xx as well, and numbers in range that Beast has no name for, such as 299.
  if (status < 200 || status > 599 || http::int_to_status(status) == http::status::unknown) {
    return "invalid status " + std::to_string(status);
  }
  const bool head = msg.method() == http::verb::head;
  const std::string_view body = res.body().view();
  // A response to HEAD may state the length of a body that it does not carry, so comparing the two
  // would be wrong.
  if (head || !bodyAllowed(status)) return {};

  if (const auto it = res.find(http::field::content_length); it != res.end()) {
    const std::string_view text = it->value();
    size_t length = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), length);
    // from_chars stops at the first character that is no digit, so the end has to be checked too:
    // "12x" would otherwise pass for a body of 12 bytes.
    if (err != std::errc() || end != text.data() + text.size() || length != body.size()) {
      return "Content-Length " + std::string(text) + " for a body of " +
             std::to_string(body.size()) + " bytes";
    }
  }
  // Gives an empty text when the field is absent, which skips the inflate check.
  const std::string_view encoding = res[http::field::content_encoding];
  if ((encoding == "gzip" || encoding == "deflate") && !body.empty() &&
      !web::testing::inflateText(body, encoding == "gzip", web::testing::Inflate::strict)) {
    return "body is not one whole " + std::string(encoding) + " stream";
  }

  // As written to the client, the response must read back as the same one.
  web::Response sent = res;
  sent.version(11);
  // Without a length the body would last until the connection closes, and the parser could not
  // tell that it is done. Only the copy gets the field.
  if (sent.find(http::field::content_length) == sent.end()) sent.content_length(body.size());
  std::ostringstream wire;
  wire << sent;
  const std::string bytes = wire.str();
  http::response_parser<http::string_body> parser;
  // Lets one put() go on from the header into the body; otherwise it would return after the
  // header.
  parser.eager(true);
  // Beast limits body sizes by default, and a large but correct response must not be reported.
  parser.body_limit(boost::none);
  beast::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  // An error code alone is not enough: the parser must also have seen the end of the message.
  if (ec || !parser.is_done()) return "response does not read back: " + ec.message();
  if (parser.get().result_int() != status || parser.get().body() != body) {
    return "response reads back different";
  }
  return {};
}

}  // namespace

std::string checkRequest(std::string_view input) {
  // There is no selector byte to read, and front() on an empty view is undefined.
  if (input.empty()) return {};
  quietLog();
  const auto selector = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  const Site& s = site(selector % basePaths.size());
  // The quotient picks the origin, the remainder above picks the path. Byte 4 gives 4 % 3 = 1, so
  // "/x", and 4 / 3 = 1, which is odd, so the named origin; byte 1 gives the same path with "*".
  const web::Cors cors((selector / basePaths.size()) % 2 ? "http://dash.example:8080" : "*");
  const web::ServerOptions opts;

  beast::flat_buffer buffer;
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(input.size()),
                                         boost::asio::buffer(input.data(), input.size())));
  for (int i = 0; i < maxRequestsPerInput && buffer.size() > 0; ++i) {
    // A Beast parser reads one message only, so each request gets a new one. Bytes left in the
    // buffer are the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
    parser.body_limit(opts.bodyLimit);
    parser.eager(true);
    beast::error_code ec;
    while (!parser.is_done()) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      // The parser also sets an error when it needs more bytes, and none will come here. Whether
      // the message was complete is decided by is_done() below.
      if (ec || used == 0) break;
    }
    // A message that is cut short or malformed ends the connection.
    if (!parser.is_done()) return {};

    const web::RequestMessage msg = parser.release();
    auto req = web::makeRequest(msg, "127.0.0.1:4000");
    if (!req) return {};
    // HTTP/1.1 requires a Host field; such a request ends the input before it reaches the routes.
    if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) return {};
    web::Routed d = web::middleware(s.router, cors, *req);
    // Only the event route may ask for a stream; from any other path it is reported.
    if (d.stream) {
      // The event stream holds the connection; streaming is not run here.
      if (!req->path.ends_with("/api/v1/events")) return "stream for " + req->path;
      return {};
    }
    if (auto problem = checkResponse(msg, d.response); !problem.empty()) {
      return problem + " (" + std::string(msg.method_string()) + " " + std::string(msg.target()) +
             ")";
    }
    // Bytes after a request that closes the connection are not served.
    if (!msg.keep_alive()) return {};
  }
  return {};
}

}  // namespace skerry::fuzz
