#pragma once

#include <string>
#include <string_view>

namespace skerry::collector {

// What a query text reads as on a server whose texts are kept private.
inline constexpr std::string_view hiddenQuery = "(hidden)";

// `sql` with every reference to a column named query (bare or qualified,
// but not an alias after AS) replaced by an expression that is "(hidden)"
// where the column holds a text and NULL where it is NULL, so that the text
// never leaves the server. String literals, quoted names and comments are
// left alone.
std::string hideQueryColumns(std::string_view sql);

// The text a collector runs for one of the sections' statements: the
// statement itself, or with `hideQueries` its hideQueryColumns form, made
// once per process and kept for good (the collector holds statements by
// reference from one cycle to the next).
std::string_view statementFor(std::string_view sql, bool hideQueries);

}  // namespace skerry::collector
