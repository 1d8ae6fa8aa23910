/*
 * Rewrites SQL text in one left-to-right pass and caches the result. hideQueryColumns copies the
 * text to its output piece by piece: quoted runs and comments go through whole, and a dotted name
 * is gathered before its last part is compared with query. statementFor returns its input
 * untouched when hiding is off; otherwise it runs the rewrite the first time a statement is seen
 * and hands out the stored string from then on.
 */
#include "collector/hidden_queries.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "text/ascii.hpp"

namespace skerry::collector {

namespace {

bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isIdentChar(char c) {
  return isIdentStart(c) || (c >= '0' && c <= '9') || c == '$';
}

// The end of the quoted run that starts at `i` (a ' or "), a doubled quote
// standing for itself.
size_t quotedEnd(std::string_view sql, size_t i) {
  const char quote = sql[i];
  for (size_t j = i + 1; j < sql.size(); ++j) {
    if (sql[j] != quote) continue;
    // In 'it''s' the second of the two inner quotes is skipped here, so the run ends at the last
    // quote and not in the middle.
    if (j + 1 < sql.size() && sql[j + 1] == quote) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return sql.size();
}

size_t commentEnd(std::string_view sql, size_t i) {
  if (sql[i + 1] == '-') {
    const size_t nl = sql.find('\n', i);
    // The newline stays outside the comment and is copied by the main loop as ordinary white
    // space.
    return nl == std::string_view::npos ? sql.size() : nl;
  }
  const size_t end = sql.find("*/", i + 2);
  return end == std::string_view::npos ? sql.size() : end + 2;
}

}  // namespace

std::string hideQueryColumns(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 256);
  // The last name seen, kept across white space and comments but cleared by quotes and other
  // characters, so that AS followed by a comment still marks an alias.
  std::string_view lastWord;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      const size_t end = quotedEnd(sql, i);
      out.append(sql.substr(i, end - i));
      lastWord = {};
      i = end;
    } else if ((c == '-' || c == '/') && i + 1 < sql.size() &&
               sql[i + 1] == (c == '-' ? '-' : '*')) {
      const size_t end = commentEnd(sql, i);
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (isIdentStart(c)) {
      // A name, with the qualifiers before it: a.b.query.
      size_t end = i;
      size_t lastPart = i;
      for (;;) {
        // For A.query this moves from 0 to 2, so the comparison sees query while the replacement
        // keeps the whole A.query in its NULL test. A name such as query_start is read to its end
        // and does not match.
        lastPart = end;
        while (end < sql.size() && isIdentChar(sql[end])) ++end;
        if (end + 1 < sql.size() && sql[end] == '.' && isIdentStart(sql[end + 1])) {
          ++end;
          continue;
        }
        break;
      }
      const std::string_view name = sql.substr(i, end - i);
      const bool alias = text::equalsNoCase(lastWord, "as");
      if (!alias && text::equalsNoCase(sql.substr(lastPart, end - lastPart), "query")) {
        out.append("(CASE WHEN ").append(name).append(" IS NULL THEN NULL ELSE '");
        out.append(hiddenQuery).append("' END)");
      } else {
        out.append(name);
      }
      lastWord = name;
      i = end;
    } else {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') lastWord = {};
      out += c;
      ++i;
    }
  }
  return out;
}

std::string_view statementFor(std::string_view sql, bool hideQueries) {
  if (!hideQueries) return sql;
  static std::mutex mu;
  // The key is the address and length, not the contents, so a statement must stay unchanged at its
  // address for the life of the process. Map nodes do not move, which keeps returned views valid
  // while others are added.
  static std::map<std::pair<const char*, size_t>, std::string> made;
  std::lock_guard lock(mu);
  auto [it, inserted] = made.try_emplace({sql.data(), sql.size()});
  if (inserted) it->second = hideQueryColumns(sql);
  return it->second;
}

}  // namespace skerry::collector
