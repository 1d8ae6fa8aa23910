// The floor under the prepared mode's cost to the server: a client with
// nothing in it but libpq, speaking what the daemon's prepared cycle
// speaks. Once a second (on a fixed schedule, like the refresh ticker) it
// pings with an empty statement, then sends every statement of FILE as a
// prepared statement in one pipeline with a sync after each, and reads
// all the results. No parsing of rows, no snapshot, no event loop. Measure
// its backend (application_name skerry_floor) beside the daemon's in the
// same minutes: the difference is what the daemon adds on the server.
//
//   bench_pipeline_floor CONNSTR FILE SECONDS
//
// FILE holds the statements, each ending with ";" at the end of a line
// (bench/cycle.sh's cycle.sql). A plain main(), not Google Benchmark: the
// figure is read from the server's side. The connection blocks, which a
// pipeline of a few kilobytes each way cannot deadlock on local sockets.

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> readStatements(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> statements;
  std::string current;
  std::string line;
  while (std::getline(text, line)) {
    if (!current.empty()) current += '\n';
    current += line;
    if (!line.empty() && line.back() == ';') {
      current.pop_back();
      statements.push_back(current);
      current.clear();
    }
  }
  return statements;
}

bool fail(PGconn* conn, const char* what) {
  std::fprintf(stderr, "%s: %s", what, PQerrorMessage(conn));
  return false;
}

// Reads one statement's results and its sync point; false on a lost
// connection or a pipeline out of step.
bool readSegment(PGconn* conn) {
  int nulls = 0;
  for (;;) {
    PGresult* r = PQgetResult(conn);
    if (r == nullptr) {
      if (++nulls > 2) return fail(conn, "pipeline out of step");
      continue;
    }
    nulls = 0;
    const ExecStatusType status = PQresultStatus(r);
    PQclear(r);
    if (status == PGRES_PIPELINE_SYNC) return true;
    if (status == PGRES_FATAL_ERROR) std::fprintf(stderr, "statement failed\n");
  }
}

bool cycle(PGconn* conn, const std::vector<std::string>& names) {
  PGresult* ping = PQexec(conn, ";");
  const bool pinged = PQresultStatus(ping) == PGRES_EMPTY_QUERY;
  PQclear(ping);
  if (!pinged) return fail(conn, "ping");
  if (PQenterPipelineMode(conn) == 0) return fail(conn, "pipeline mode");
  for (const std::string& name : names) {
    if (PQsendQueryPrepared(conn, name.c_str(), 0, nullptr, nullptr, nullptr, 0) == 0 ||
        PQpipelineSync(conn) == 0) {
      return fail(conn, "send");
    }
  }
  if (PQflush(conn) != 0) return fail(conn, "flush");
  for (size_t i = 0; i < names.size(); ++i) {
    if (!readSegment(conn)) return false;
  }
  if (PQexitPipelineMode(conn) == 0) return fail(conn, "pipeline mode");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_pipeline_floor CONNSTR FILE SECONDS\n");
    return 2;
  }
  const std::vector<std::string> statements = readStatements(argv[2]);
  const int seconds = std::stoi(argv[3]);
  const std::string connstr = std::string(argv[1]) + " application_name=skerry_floor";
  PGconn* conn = PQconnectdb(connstr.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    fail(conn, "connect");
    PQfinish(conn);
    return 1;
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < statements.size(); ++i) {
    names.push_back("floor_" + std::to_string(i));
    PGresult* r = PQprepare(conn, names.back().c_str(), statements[i].c_str(), 0, nullptr);
    const bool prepared = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!prepared) {
      fail(conn, "prepare");
      PQfinish(conn);
      return 1;
    }
  }
  std::printf("statements=%zu\n", statements.size());
  std::fflush(stdout);
  auto next = std::chrono::steady_clock::now();
  int cycles = 0;
  for (; cycles < seconds; ++cycles) {
    if (!cycle(conn, names)) break;
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
  }
  std::printf("cycles=%d\n", cycles);
  PQfinish(conn);
  return cycles == seconds ? 0 : 1;
}
