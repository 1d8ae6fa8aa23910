/*
 * Tests how patterns are registered, how a method and path are matched, and how the match becomes
 * a reply. The table test follows the full path: makeRequest parses the target, match picks a
 * route from the raw path, and reply runs its handler or writes the error. The handlers answer
 * with their own name and the path values, so the body shows which route was chosen. The other
 * tests look at refused patterns, the Allow list, stream routes and target parsing on their own.
 */
#include "web/http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skerry::web {
namespace {

// A handler that answers with its own name and the path values it saw.
Handler named(std::string name) {
  // The name is captured by value because the handler outlives this call.
  return [name](const Request& req) {
    std::string text = name;
    for (const auto& [key, value] : req.values) text += " " + key + "=" + value;
    Response res(http::status::ok, 11);
    res.body().assign(text);
    return res;
  };
}

struct Case {
  const char* method;
  const char* target;
  unsigned status;
  const char* body;  // the handler's answer, or the start of the error text
};

class RouterTable : public ::testing::TestWithParam<Case> {
 protected:
  // The routes overlap: "special" also fits {name}, and /api/v1/info exists for both GET and POST.
  // The checks are EXPECT because a failing ASSERT returns without a value, which this function
  // cannot do.
  static Router make() {
    Router r;
    // {$} matches only "/" itself, which is why /index.html gets a 404 and not "root".
    EXPECT_TRUE(r.handle("GET /{$}", named("root")));
    EXPECT_TRUE(r.handle("GET /api/v1/info", named("info")));
    EXPECT_TRUE(r.handle("GET /api/v1/server/{name}", named("server")));
    EXPECT_TRUE(r.handle("GET /api/v1/server/{name}/{propname}", named("addl")));
    EXPECT_TRUE(r.handle("GET /api/v1/server/special", named("special")));
    EXPECT_TRUE(r.handle("POST /api/v1/info", named("post")));
    // The trailing slash covers everything below it: /files/a/b is answered, while /files is not.
    EXPECT_TRUE(r.handle("GET /files/", named("files")));
    return r;
  }
};

TEST_P(RouterTable, answers) {
  const Case& c = GetParam();
  const Router router = make();
  RequestMessage msg(http::string_to_verb(c.method), c.target, 11);
  auto req = makeRequest(msg, "127.0.0.1:1");
  ASSERT_TRUE(req.has_value());
  // Matching takes the path still percent-encoded. Decoded first, a%2Fb%20c would split into two
  // segments and reach the "addl" route with name=a.
  const Response res = Router::reply(router.match(c.method, req->rawPath), *req);
  EXPECT_EQ(res.result_int(), c.status);
  // A prefix is enough, so "404" stands for the whole error text. A HEAD request is expected to
  // carry the GET handler's body at this stage.
  EXPECT_TRUE(res.body().view().starts_with(c.body)) << res.body().view();
}

// A path known only under other methods gives 405, an unknown path 404. HEAD needs no route of its
// own, as the GET route answers it.
INSTANTIATE_TEST_SUITE_P(
    routes, RouterTable,
    ::testing::Values(Case{"GET", "/", 200, "root"}, Case{"HEAD", "/", 200, "root"},
                      Case{"GET", "/index.html", 404, "404 page not found\n"},
                      Case{"GET", "/api/v1/info?x=1", 200, "info"},
                      Case{"POST", "/api/v1/info", 200, "post"},
                      Case{"GET", "/api/v1/info/", 404, "404"},
                      Case{"GET", "/api/v1/server/db1", 200, "server name=db1"},
                      // Segments are decoded after splitting: %2F stays inside.
                      Case{"GET", "/api/v1/server/a%2Fb%20c", 200, "server name=a/b c"},
                      Case{"GET", "/api/v1/server/db1/client_bes_blocked", 200,
                           "addl name=db1 propname=client_bes_blocked"},
                      // A literal segment wins over a wildcard.
                      Case{"GET", "/api/v1/server/special", 200, "special"},
                      Case{"GET", "/api/v1/server/", 404, "404"},
                      Case{"GET", "/api/v1/server/a/b/c", 404, "404"},
                      Case{"GET", "/files/a/b", 200, "files"}, Case{"GET", "/files", 404, "404"},
                      Case{"DELETE", "/api/v1/server/db1", 405, "Method Not Allowed\n"},
                      Case{"OPTIONS", "/", 405, "Method Not Allowed"}));

// Two registered methods give three allowed ones, because GET brings HEAD with it.
TEST(Router, refusedMethodListsTheAllowedOnes) {
  Router r;
  ASSERT_TRUE(r.handle("GET /a", named("get")));
  ASSERT_TRUE(r.handle("POST /a", named("post")));
  const auto m = r.match("PUT", "/a");
  EXPECT_EQ(m.status, http::status::method_not_allowed);
  EXPECT_EQ(m.allow, "GET, HEAD, POST");

  RequestMessage msg(http::verb::put, "/a", 11);
  auto req = makeRequest(msg, "");
  const Response res = Router::reply(r.match("PUT", req->rawPath), *req);
  EXPECT_EQ(res[http::field::allow], "GET, HEAD, POST");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

// A wildcard's name does not set patterns apart: {x} and {y} match the same paths, so the second
// GET is refused, while POST on that path is a separate route.
TEST(Router, rejectsBadAndRepeatedPatterns) {
  Router r;
  EXPECT_TRUE(r.handle("GET /a/{x}", named("a")));
  EXPECT_FALSE(r.handle("GET /a/{y}", named("again")));
  EXPECT_TRUE(r.handle("POST /a/{x}", named("other method")));
  EXPECT_FALSE(r.handle("GET a", named("relative")));
  EXPECT_FALSE(r.handle("GET /a/{}", named("empty wildcard")));
}

TEST(Router, streamRoutesAreFoundButNotServedAsHandlers) {
  Router r;
  ASSERT_TRUE(r.handleStream(
      "GET /events",
      [](const Request&, StreamConnection&) -> boost::asio::awaitable<void> { co_return; }));
  // The match fills only the stream side, so a caller has to look at both pointers before serving.
  const auto m = r.match("GET", "/events");
  EXPECT_NE(m.stream, nullptr);
  EXPECT_EQ(m.handler, nullptr);
}

// Escapes are checked in the path but not in the query: "%zz" passes after the "?" and fails
// before it. An absolute target loses its scheme, in either case, and its host; with no path left
// it becomes "/".
TEST(MakeRequest, readsOriginAndAbsoluteTargets) {
  struct {
    const char* target;
    bool ok;
    const char* path;
  } cases[] = {{"/a%20b?q=%zz", true, "/a b"},
               {"http://example.com/a/b?x", true, "/a/b"},
               {"HTTP://example.com", true, "/"},
               {"/bad%zz", false, ""},
               {"/bad%4", false, ""},
               {"relative", false, ""}};
  for (const auto& c : cases) {
    RequestMessage msg(http::verb::get, c.target, 11);
    auto req = makeRequest(msg, "");
    // A fatal check, because req is dereferenced below when the row expects success.
    ASSERT_EQ(req.has_value(), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(req->path, c.path) << c.target;
    }
  }
}

}  // namespace
}  // namespace skerry::web
