/*
 * Runs throwaway PostgreSQL clusters for tests and talks to them through libpq. Cluster passes
 * each start, standby, stop and restart to scripts/pg through runScript, and launch reads the port
 * and application name from what the script prints. A Cluster owns its temporary directory:
 * release stops the server and then deletes the directory, and a moved-from object owns nothing.
 * Session wraps one connection, and the query methods of Cluster open a new Session for each call.
 * Failures travel as Result values, while the free helpers that return no Result throw instead.
 */
#include "support/cluster.hpp"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace skerry::test {

namespace {

// The two literals are joined at compile time, so SKERRY_SOURCE_DIR must be defined as a string
// literal.
constexpr const char* pgScript = SKERRY_SOURCE_DIR "/scripts/pg";

// Messages from libpq end in a newline, which would break up the texts they are put into.
std::string trimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Inside single quotes the shell treats nothing as special except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view arg) {
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs scripts/pg and returns what it printed; on failure its output is the error text, since
// the script explains its failures (and shows the server log) there.
Result<std::string> runScript(const std::vector<std::string>& args) {
  std::string command = shellQuote(pgScript);
  for (const auto& arg : args) command += " " + shellQuote(arg);
  // Standard error joins the output so that it can serve as the error text, and the empty input
  // keeps the script from waiting on the terminal.
  FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (pipe == nullptr) return fail(fmt::format("cannot run {}", pgScript));
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The pipe has been read to its end by now, so the script cannot be blocked on a full pipe while
  // pclose waits for it.
  int status = pclose(pipe);
  // WEXITSTATUS means something only after a normal exit, so a script killed by a signal is caught
  // before it.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(fmt::format("scripts/pg {}: {}", args.empty() ? "" : args.front(),
                            trimEnd(std::move(output))));
  }
  return output;
}

// The value of a "key=value" line of the script's output; empty when there is none.
std::string fact(const std::string& output, std::string_view key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // The size check keeps the index in range, and the "=" must follow the key directly: "port"
    // matches "port=5433" but not "portal=1". The first match wins.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

Result<std::filesystem::path> makeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so pattern holds
  // the real name afterwards.
  std::string pattern = fmt::format("{}/skerry-pg-XXXXXX", tmp != nullptr && *tmp ? tmp : "/tmp");
  if (mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  return std::filesystem::path(pattern);
}

// The settings as options of scripts/pg, and this process as the owner, so that a test that
// crashes or is killed before its destructors run still leaves no server behind.
std::vector<std::string> scriptArgs(std::vector<std::string> args,
                                    const std::vector<std::string>& settings) {
  args.push_back("--owner");
  args.push_back(std::to_string(getpid()));
  for (const auto& setting : settings) {
    args.push_back("--set");
    args.push_back(setting);
  }
  return args;
}

}  // namespace

// Splits at each comma or space and keeps the tokens that are whole numbers. "14, 17" gives "14",
// an empty token and "17"; the empty one does not parse and is dropped, as "16beta" would be.
std::vector<int> testMajors() {
  std::vector<int> majors;
  const char* env = std::getenv("SKERRY_TEST_MAJORS");
  std::string_view text = env != nullptr ? env : "";
  while (!text.empty()) {
    size_t end = text.find_first_of(", ");
    std::string_view token = text.substr(0, end);
    int major = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), major);
    if (ec == std::errc() && ptr == token.data() + token.size()) majors.push_back(major);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  // Also reached when the variable is set but holds no number.
  if (majors.empty()) majors = {14, 15, 16, 17, 18};
  return majors;
}

Result<Session> Session::open(const std::string& connStr) {
  Session session(PQconnectdb(connStr.c_str()));
  // PQconnectdb returns null only when it cannot allocate. Any other failure still gives a
  // connection object, which holds the message and must be freed by the session.
  if (session.conn_ == nullptr) return fail("out of memory");
  if (PQstatus(session.native()) != CONNECTION_OK) {
    return fail(trimEnd(PQerrorMessage(session.native())));
  }
  return session;
}

Result<Rows> Session::exec(std::string_view sql) {
  // A string_view need not end in a null byte, which PQexec requires, hence the copy.
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(native(), std::string(sql).c_str()),
                                                       &PQclear);
  if (result == nullptr) return fail(trimEnd(PQerrorMessage(native())));
  auto status = PQresultStatus(result.get());
  // Other statuses count as failures, among them an empty query and a COPY.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return fail(trimEnd(PQresultErrorMessage(result.get())));
  }
  Rows rows(PQntuples(result.get()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      // The text belongs to the result and is freed with it, so each value is copied into the row.
      rows[r].emplace_back(PQgetisnull(result.get(), r, c) ? "" : PQgetvalue(result.get(), r, c));
    }
  }
  return rows;
}

Result<std::string> Session::value(std::string_view sql) {
  auto rows = exec(sql);
  if (!rows) return std::unexpected(rows.error());
  // The separate error kind lets a caller tell an empty result from a failed statement.
  if (rows->empty() || rows->front().empty()) {
    return fail(fmt::format("no value from: {}", sql), ErrorKind::noRows);
  }
  return rows->front().front();
}

Session mustOpen(const std::string& connStr) {
  auto s = Session::open(connStr);
  if (!s) throw std::runtime_error(s.error().message);
  // A Session cannot be copied, because it holds its connection in a unique_ptr.
  return std::move(*s);
}

void mustRun(Session& s, std::string_view sql) {
  auto r = s.exec(sql);
  if (!r) throw std::runtime_error(fmt::format("{}: {}", sql, r.error().message));
}

int64_t pidOf(Session& s) {
  auto pid = s.value("SELECT pg_backend_pid()");
  if (!pid) throw std::runtime_error(pid.error().message);
  return std::stoll(*pid);
}

void sendQuery(Session& s, const std::string& sql) {
  // A return of 1 means that the statement was sent. Errors from running it arrive later with its
  // result, not here.
  if (PQsendQuery(s.native(), sql.c_str()) != 1) {
    throw std::runtime_error(PQerrorMessage(s.native()));
  }
}

Result<Cluster> Cluster::start(int major, const std::vector<std::string>& settings) {
  auto dir = makeTempDir();
  if (!dir) return std::unexpected(dir.error());
  // Owning the directory from here on removes it on every way out.
  Cluster cluster(*dir, major);
  // If this fails, cluster goes out of scope, which runs the script's stop and removes the
  // directory.
  auto started =
      cluster.launch(scriptArgs({"start", std::to_string(major), dir->string()}, settings));
  if (!started) return std::unexpected(started.error());
  return cluster;
}

// Exchanging dir_ leaves the source with an empty path, the mark of owning nothing. A plain move
// would leave it unspecified, and the source's destructor could then stop the server that was just
// handed over.
Cluster::Cluster(Cluster&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      major_(other.major_),
      port_(other.port_),
      applicationName_(std::move(other.applicationName_)) {}

Cluster& Cluster::operator=(Cluster&& other) noexcept {
  if (this != &other) {
    // The server held so far is stopped before its directory is forgotten. Without the check
    // above, assigning an object to itself would destroy its own cluster.
    release();
    dir_ = std::exchange(other.dir_, {});
    major_ = other.major_;
    port_ = other.port_;
    applicationName_ = std::move(other.applicationName_);
  }
  return *this;
}

Cluster::~Cluster() {
  release();
}

// Stops the server before its files go. Errors are ignored, as a destructor has nobody to report
// them to, and clearing dir_ makes a second call do nothing.
void Cluster::release() noexcept {
  if (dir_.empty()) return;
  (void)runScript({"stop", dir_.string()});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

// Shared by start, startStandby and restart, so the port and application name are read afresh each
// time the server comes up.
Status Cluster::launch(const std::vector<std::string>& args) {
  auto output = runScript(args);
  if (!output) return std::unexpected(output.error());
  std::string port = fact(*output, "port");
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), port_);
  // A missing port line gives an empty text, which from_chars rejects. It leaves port_ as it was,
  // so after a restart the old port may still be there and the error code must be tested too.
  if (ec != std::errc() || port_ <= 0) {
    return fail(fmt::format("scripts/pg {}: no port in its output: {}", args.front(), *output));
  }
  applicationName_ = fact(*output, "application_name");
  return {};
}

Result<Cluster> Cluster::startStandby(const std::vector<std::string>& settings) {
  auto dir = makeTempDir();
  if (!dir) return std::unexpected(dir.error());
  // Streaming replication needs the same major version on both sides, so the standby takes this
  // one's.
  Cluster standby(*dir, major_);
  auto started = standby.launch(scriptArgs({"standby", dir_.string(), dir->string()}, settings));
  if (!started) return std::unexpected(started.error());
  // Asks this server, not the standby, and looks for the name that launch has just read. If the
  // wait times out, standby is destroyed on return and its server stopped.
  auto streaming =
      waitUntil(fmt::format("SELECT EXISTS (SELECT FROM pg_stat_replication"
                            " WHERE application_name = '{}' AND state = 'streaming')",
                            standby.applicationName()));
  if (!streaming) return std::unexpected(streaming.error());
  return standby;
}

// Keeps dir_, so that restart can bring the server back and the destructor still cleans up.
Status Cluster::stop() {
  auto output = runScript({"stop", dir_.string()});
  if (!output) return std::unexpected(output.error());
  return {};
}

Status Cluster::restart() {
  return launch({"restart", dir_.string()});
}

std::string Cluster::connStr(std::string_view dbname) const {
  // libpq takes a host that begins with a slash as a socket directory, and the port then selects
  // the socket file in it.
  return fmt::format("host={} port={} user=postgres dbname={}", socketDir().string(), port_,
                     dbname);
}

std::string Cluster::tcpConnStr(std::string_view dbname) const {
  return fmt::format("host=127.0.0.1 port={} user=postgres dbname={}", port_, dbname);
}

Result<Session> Cluster::connect(std::string_view dbname) const {
  // Limits how long an unresponsive server can hold up a test.
  return Session::open(connStr(dbname) + " connect_timeout=10");
}

Result<Rows> Cluster::exec(std::string_view sql) const {
  // The session ends with the call, so a SET or a temporary table is gone by the next one.
  auto session = connect();
  if (!session) return std::unexpected(session.error());
  return session->exec(sql);
}

Result<std::string> Cluster::value(std::string_view sql) const {
  auto session = connect();
  if (!session) return std::unexpected(session.error());
  return session->value(sql);
}

// The query runs before the deadline is looked at, so even a zero timeout gets one try. A true
// boolean reads as "t" in libpq's text format. The last value or error goes into the timeout
// message to show what was still missing.
Status Cluster::waitUntil(std::string_view sql, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  while (true) {
    auto result = value(sql);
    if (result && *result == "t") return {};
    last = result ? *result : result.error().message;
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("timed out after {}ms waiting for: {} (last: {})", timeout.count(),
                              sql, last),
                  ErrorKind::timeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A log file that cannot be opened reads as empty text.
std::string Cluster::log() const {
  std::ifstream file(logFile());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace skerry::test
