/*
 * Deleters that let unique_ptr own libpq results and connections, releasing them through PQclear
 * and PQfinish when the owner goes.
 */
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace skerry::pg {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFree>;

}  // namespace skerry::pg
