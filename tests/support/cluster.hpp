#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace skerry::test {

// The majors that integration tests run against: the numbers in SKERRY_TEST_MAJORS
// (separated by commas or spaces, e.g. "14,17"), or 14 to 18 when it is unset or empty.
std::vector<int> testMajors();

// One row of a result; NULL reads as an empty text.
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// One synchronous libpq connection, for tests that keep a session open (a transaction, a lock).
class Session {
 public:
  static Result<Session> open(const std::string& connStr);

  // Runs one or more statements; the rows are those of the last one.
  Result<Rows> exec(std::string_view sql);
  // The first column of the first row.
  Result<std::string> value(std::string_view sql);

  PGconn* native() const { return conn_.get(); }

 private:
  explicit Session(PGconn* conn) : conn_(conn, &PQfinish) {}

  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// A throwaway cluster in a fresh temporary directory, made by scripts/pg: trust
// authentication, superuser "postgres", a socket in dir()/sock and a free port on 127.0.0.1.
// The destructor stops the server and removes the directory.
class Cluster {
 public:
  // `settings` are "name=value" texts for postgresql.conf.
  static Result<Cluster> start(int major, const std::vector<std::string>& settings = {});

  Cluster(Cluster&& other) noexcept;
  Cluster& operator=(Cluster&& other) noexcept;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster();

  // A streaming standby of this cluster, returned once the primary reports it streaming. This
  // server is stopped for a moment to be copied, which ends every open session to it.
  Result<Cluster> startStandby(const std::vector<std::string>& settings = {});
  Status stop();
  // Starts the server again, on the same port and data; stops it first if it runs.
  Status restart();

  int major() const { return major_; }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path socketDir() const { return dir_ / "sock"; }
  std::filesystem::path dataDir() const { return dir_ / "data"; }
  std::filesystem::path logFile() const { return dir_ / "postgres.log"; }
  // The name under which a standby connects to its primary; empty for a primary.
  const std::string& applicationName() const { return applicationName_; }

  // libpq key=value strings for the superuser, over the socket or over TCP.
  std::string connStr(std::string_view dbname = "postgres") const;
  std::string tcpConnStr(std::string_view dbname = "postgres") const;

  Result<Session> connect(std::string_view dbname = "postgres") const;
  // Each call runs on a connection of its own.
  Result<Rows> exec(std::string_view sql) const;
  Result<std::string> value(std::string_view sql) const;
  // Runs `sql` until its value is "t"; errors count as "not yet".
  Status waitUntil(std::string_view sql,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The server log so far.
  std::string log() const;

 private:
  Cluster(std::filesystem::path dir, int major) : dir_(std::move(dir)), major_(major) {}
  Status launch(const std::vector<std::string>& args);
  void release() noexcept;

  std::filesystem::path dir_;
  int major_ = 0;
  int port_ = 0;
  std::string applicationName_;
};

// Starts a cluster of `major` or throws: for tests that cannot go on without one.
inline Cluster mustStart(int major, const std::vector<std::string>& settings = {}) {
  auto cluster = Cluster::start(major, settings);
  if (!cluster) throw std::runtime_error(cluster.error().message);
  return std::move(*cluster);
}

// The same for sessions and statements, for tests that cannot go on without them: each throws
// with the server's message.
Session mustOpen(const std::string& connStr);
void mustRun(Session& s, std::string_view sql);
int64_t pidOf(Session& s);

// Sends a statement without waiting for its result: one that blocks, or one that runs on while
// the test looks at it.
void sendQuery(Session& s, const std::string& sql);

}  // namespace skerry::test
