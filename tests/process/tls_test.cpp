// The daemon serving over TLS, as curl sees it: replies and the event
// stream over https, a client certificate required, a renewed certificate
// taken without a restart, plain HTTP told to use https, and bad settings
// refused at start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/temp_dir.hpp"
#include "support/daemon.hpp"
#include "support/run_process.hpp"
#include "support/test_certs.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string binary = SKERRY_BINARY;

// `more` is added to the same table, so it has to be whole lines of [Web] keys.
std::string webTable(const TestCA::Issued& server, const std::string& more = "") {
  return "[Web]\nTLSCertFile = \"" + server.cert + "\"\nTLSKeyFile = \"" + server.key + "\"\n" +
         more;
}

// The daemon on a free loopback port with this [Web] table.
class TlsDaemon {
 public:
  // The order of the config text matters: Refresh is a top-level key and must precede the tables,
  // and the [Web] table comes last so that the lines a test adds to it stay in it.
  TlsDaemon(const TempDir& dir, const std::string& web, std::vector<std::string> env = {})
      : port_(freePort()),
        process_(binary,
                 {"-l", "127.0.0.1:" + std::to_string(port_),
                  dir.write("c.toml", "Refresh = \"1s\"\n" + downServer() + web)},
                 withEnvironment(std::move(env))) {}

  // Also the check that start-up accepted the certificate settings: a daemon that refuses them
  // exits without this record, and the result is false.
  bool running() { return process_.waitFor("sabrel-skerry is running", 10s); }
  std::string url(const std::string& path = "/api/v1/info") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  unsigned short port() const { return port_; }
  ChildProcess& process() { return process_; }

 private:
  // The test process's own variables are appended after the given ones. If a name occurs twice, a
  // lookup that takes the first match, as getenv in glibc does, finds the test's value. An empty
  // list is handed on empty, not filled in.
  static std::vector<std::string> withEnvironment(std::vector<std::string> env) {
    if (env.empty()) return env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
  }

  // Declared before process_ because the child's arguments are built from it during construction.
  unsigned short port_;
  ChildProcess process_;
};

// Whether a log line begins with `start`, after its time and source.
bool logged(const std::string& log, const std::string& start) {
  for (const auto& line : logMessages(log))
    if (line.starts_with(start)) return true;
  return false;
}

// Waits for such a line.
bool awaitLogged(ChildProcess& p, const std::string& start) {
  // Up to 50 rounds of at most 100ms, about 5s in all. The log is not expected to hold the byte
  // \x01, so the wait for it serves as a timed read and its result is ignored.
  for (int i = 0; i < 50; ++i) {
    if (logged(p.out(), start)) return true;
    p.waitFor("\x01", 100ms);  // reads what comes meanwhile
  }
  return false;
}

// curl with the test authority trusted; the output is the headers and the body.
ProcessResult curl(const TestCA& ca, std::vector<std::string> args) {
  // curl's own limit of 10s is below the 20s given to the process, so a hanging transfer ends with
  // curl's exit code and message. When an option is given twice curl takes the later one, so a
  // test can set a shorter --max-time in `args`.
  std::vector<std::string> all{"-sS", "-i", "--cacert", ca.cert(), "--max-time", "10"};
  all.insert(all.end(), args.begin(), args.end());
  return runProcess("/usr/bin/curl", all, 20s);
}

TEST(TlsProcess, servesRepliesAndTheEventStreamOverHttpsWithHsts) {
  TempDir dir;
  TestCA ca(dir.path());
  TlsDaemon d(dir, webTable(ca.server("server"), "HSTS = true\n"));
  ASSERT_TRUE(d.running()) << d.process().out();

  // Two requests on one kept-alive connection.
  const auto r = curl(ca, {"-v", d.url(), d.url("/api/v1/servers")});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
  EXPECT_NE(r.out.find("\r\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"one\""), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;

  // Each failed cycle announces the server: events arrive every second.
  const auto events = curl(ca, {"-N", "--max-time", "4", d.url("/api/v1/events")});
  EXPECT_EQ(events.status.code, 28) << events.err;  // ended by --max-time
  EXPECT_TRUE(events.out.starts_with("HTTP/1.1 200 OK\r\n")) << events.out;
  EXPECT_NE(events.out.find("\r\nStrict-Transport-Security: max-age=31536000\r\n"),
            std::string::npos);
  // The blank line ends the headers, so this also checks that the retry field is the very first
  // thing in the stream.
  EXPECT_NE(events.out.find("\r\n\r\nretry: 3000\n\n"), std::string::npos) << events.out;
  EXPECT_NE(events.out.find("\"type\":\"server_data_updated\""), std::string::npos) << events.out;

  d.process().signal(SIGTERM);
  EXPECT_EQ(d.process().wait(10s), (ExitStatus{.code = 0}));
  // A client that leaves in the middle of a stream, as curl did at its time limit, must not be
  // logged as a failed handshake.
  EXPECT_EQ(d.process().out().find("tls handshake failed"), std::string::npos);
}

TEST(TlsProcess, withoutHstsNoStrictTransportSecurity) {
  TempDir dir;
  TestCA ca(dir.path());
  TlsDaemon d(dir, webTable(ca.server("server")));
  ASSERT_TRUE(d.running()) << d.process().out();
  const auto r = curl(ca, {d.url()});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
  EXPECT_EQ(r.out.find("Strict-Transport-Security"), std::string::npos) << r.out;
}

TEST(TlsProcess, aClientCertificateIsRequiredWhenAClientCAIsSet) {
  TempDir dir;
  TestCA ca(dir.path());
  // A second authority. Its client certificate is properly issued, but not by the one named in
  // TLSClientCAFile, so the signer is what gets it refused.
  TestCA stranger(dir.path(), "stranger CA");
  const auto client = ca.client("client");
  const auto foreign = stranger.client("foreign");
  TlsDaemon d(dir, webTable(ca.server("server"), "TLSClientCAFile = \"" + ca.cert() + "\"\n"));
  ASSERT_TRUE(d.running()) << d.process().out();

  // In TLS 1.3 a client can finish its side of the handshake before the server refuses its
  // certificate, so curl may fail at different points. The checks therefore ask for some error and
  // no output, not for one exit code.
  const auto without = curl(ca, {d.url()});
  EXPECT_NE(without.status.code, 0) << without.out;
  EXPECT_EQ(without.out, "");
  const auto signedElsewhere = curl(ca, {"--cert", foreign.cert, "--key", foreign.key, d.url()});
  EXPECT_NE(signedElsewhere.status.code, 0) << signedElsewhere.out;
  EXPECT_EQ(signedElsewhere.out, "");
  const auto with = curl(ca, {"--cert", client.cert, "--key", client.key, d.url()});
  EXPECT_EQ(with.status.code, 0) << with.err;
  EXPECT_TRUE(with.out.starts_with("HTTP/1.1 200 OK\r\n")) << with.out;

  d.process().signal(SIGTERM);
  EXPECT_EQ(d.process().wait(10s), (ExitStatus{.code = 0}));
  const std::string& log = d.process().out();
  // The log tells the two refusals apart: no certificate sent, and one that does not verify. The
  // prefixes stop inside the error text, so what follows may vary.
  EXPECT_TRUE(logged(log, "WARN tls handshake failed error=\"peer did not return a certificate"))
      << log;
  EXPECT_TRUE(logged(log, "WARN tls handshake failed error=\"certificate verify failed")) << log;
}

// The subject of the certificate a new connection is shown.
std::string servedName(const TestCA& ca, const TlsDaemon& d) {
  // Each call is a new curl process and so a new handshake, which shows the certificate in use at
  // that moment.
  const auto r = curl(ca, {"-v", d.url()});
  const size_t at = r.err.find("subject: CN=");
  if (r.status.code != 0 || at == std::string::npos) return "(failed) " + r.err;
  // The marker "subject: CN=" is 12 characters long. For "subject: CN=first" the text starts at at
  // + 12 and runs to the line's end, giving "first". A failed request returns curl's messages
  // instead, so that the comparison in the test prints them.
  return r.err.substr(at + 12, r.err.find('\n', at) - at - 12);
}

TEST(TlsProcess, aRenewedCertificateIsTakenWithoutARestartAndABadOneIsNot) {
  TempDir dir;
  TestCA ca(dir.path());
  const auto first = ca.server("first");
  // Checking every 100ms lets the sleeps of 200ms below cover about two checks.
  TlsDaemon d(dir, webTable(first), {"SABREL_SKERRY_TLS_CHECK_INTERVAL=100ms"});
  ASSERT_TRUE(d.running()) << d.process().out();
  EXPECT_EQ(servedName(ca, d), "first");

  // Renewed as tools do it: a new file renamed into place.
  const auto second = ca.server("second");
  // Renaming replaces each file in one step, so the daemon cannot read a half-written one. The
  // pair is still changed in two steps: a check between them finds the new key beside the old
  // certificate, and the pair is complete for the next check.
  fs::rename(second.key, first.key);
  fs::rename(second.cert, first.cert);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(servedName(ca, d), "second");
  EXPECT_TRUE(awaitLogged(d.process(), "INFO reloaded tls certificate file=" + first.cert));

  // A key that is not the certificate's: logged, and the last good pair kept.
  const auto third = ca.server("third");
  // Now the certificate is the third and the key still the second. New connections must go on with
  // the second pair, held in memory, as its certificate is no longer at the configured path.
  fs::rename(third.cert, first.cert);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(servedName(ca, d), "second");
  EXPECT_TRUE(awaitLogged(d.process(),
                          "ERROR failed to reload tls certificate, keeping the previous one "
                          "error=\"Web.TLSKeyFile \\\"" +
                              first.key + "\\\" does not match"))
      << d.process().out();
  // Read after awaitLogged, which has by then taken in the record that holds this reason.
  EXPECT_NE(d.process().out().find("key values mismatch"), std::string::npos);
}

TEST(TlsProcess, plainHttpIsToldToUseHttpsAtOnce) {
  TempDir dir;
  TestCA ca(dir.path());
  TlsDaemon d(dir, webTable(ca.server("server")));
  ASSERT_TRUE(d.running()) << d.process().out();
  const std::string host = "127.0.0.1:" + std::to_string(d.port());

  web::testing::Client c({boost::asio::ip::make_address("127.0.0.1"), d.port()});
  c.send("GET /api/v1/info HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  // The client sends nothing more, so the close must come from the daemon, and soon, not after a
  // handshake timeout.
  ASSERT_TRUE(c.closedWithin(2s));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.received();
  // The link repeats the Host that was sent, port included, so following it leads back to this
  // daemon.
  EXPECT_TRUE(
      c.received().ends_with("\r\n\r\n400 Bad Request: this server speaks HTTPS, use "
                             "https://" +
                             host + "/\n"))
      << c.received();

  // A Host that is not a host name is not repeated.
  web::testing::Client odd({boost::asio::ip::make_address("127.0.0.1"), d.port()});
  odd.send("GET / HTTP/1.1\r\nHost: <b>x</b>\r\n\r\n");
  ASSERT_TRUE(odd.closedWithin(2s));
  // In place of the refused value the link has the address and port the daemon listens on.
  EXPECT_TRUE(odd.received().ends_with("use https://" + host + "/\n")) << odd.received();
}

TEST(TlsProcess, theLeastVersionRefusesOlderClients) {
  TempDir dir;
  TestCA ca(dir.path());
  const auto server = ca.server("server");
  {
    // The counterpart to the refusal below: without TLSMinVersion a client limited to 1.2 gets
    // through, so it is the setting that turns it away later, not curl or the certificates.
    TlsDaemon d(dir, webTable(server));
    ASSERT_TRUE(d.running()) << d.process().out();
    EXPECT_EQ(curl(ca, {"--tls-max", "1.2", d.url()}).status.code, 0);
  }
  TlsDaemon d(dir, webTable(server, "TLSMinVersion = \"1.3\"\n"));
  ASSERT_TRUE(d.running()) << d.process().out();
  const auto old = curl(ca, {"--tls-max", "1.2", d.url()});
  EXPECT_NE(old.status.code, 0) << old.out;
  EXPECT_EQ(old.out, "");
  // The same daemon accepts 1.3, so the failure above was about the version.
  EXPECT_EQ(curl(ca, {"--tlsv1.3", d.url()}).status.code, 0);
}

TEST(TlsProcess, badSettingsAndFilesStopTheStartWithTheReason) {
  TempDir dir;
  TestCA ca(dir.path());
  const auto server = ca.server("server");
  const auto other = ca.server("other");
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string notPem = dir.write("not.pem", "hello\n");
  const std::string cfg = (dir.path() / "c.toml").string();
  // Each case pairs a [Web] table with the reason expected after the config file's name. Where
  // webTable gets a pair in braces, the first path is the certificate and the second the key,
  // which lets a case put one wrong file beside a good one.
  const struct {
    std::string web;
    std::string message;
  } cases[] = {
      {"[Web]\nTLSCertFile = \"" + server.cert + "\"\n", "Web: TLSCertFile without TLSKeyFile"},
      {"[Web]\nTLSKeyFile = \"" + server.key + "\"\n", "Web: TLSKeyFile without TLSCertFile"},
      {webTable(server, "TLSMinVersion = \"1.1\"\n"),
       "Web: invalid TLSMinVersion \"1.1\", must be \"1.2\" or \"1.3\""},
      {webTable({missing, server.key}),
       "Web.TLSCertFile \"" + missing + "\": open " + missing + ": no such file or directory"},
      {webTable({notPem, server.key}), "Web.TLSCertFile \"" + notPem + "\": no certificate found"},
      {webTable({server.cert, other.key}), "Web.TLSKeyFile \"" + other.key +
                                               "\" does not match Web.TLSCertFile \"" +
                                               server.cert + "\": key values mismatch"},
      {webTable(server, "TLSClientCAFile = \"" + missing + "\"\n"),
       "Web.TLSClientCAFile \"" + missing + "\": open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // Rewrites the one file that cfg names, so the cases run one after another.
    dir.write("c.toml", downServer() + c.web);
    const auto r = runProcess(binary, {cfg});
    EXPECT_EQ(r.status, (ExitStatus{.code = 1})) << c.web;
    // Compared whole: the reason must be the single line on stderr, with no log records around it.
    EXPECT_EQ(r.err, "sabrel-skerry: error: invalid config file " + cfg + ": " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace skerry::testing
