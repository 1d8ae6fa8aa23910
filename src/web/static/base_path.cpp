#include "web/static/base_path.hpp"

#include <cctype>
#include <iterator>

#include <fmt/format.h>

#include "web/http/http_token.hpp"

namespace skerry::web {

namespace {

using text::equalsNoCase;
using text::isAsciiAlpha;
using text::isAsciiDigit;
using text::startsWithNoCase;

bool isHtmlSpace(char c) {
  return text::htmlSpace.find(c) != std::string_view::npos;
}

// The base path as it may stand in a URL inside HTML or CSS: the decoded
// path percent-encoded, so that no quote, parenthesis or space ends it early.
std::string urlPath(std::string_view path) {
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

bool hasScheme(std::string_view url) {
  if (url.empty() || !isAsciiAlpha(url.front())) return false;
  for (const char c : url.substr(1)) {
    if (c == ':') return true;
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The page is served at the base path itself, without a trailing slash, so
// the browser resolves its relative links against the parent of the base
// path: both root paths and relative links need the base path put in front.
std::string pageReference(std::string_view url, std::string_view base) {
  if (url.empty() || url.front() == '#' || url.front() == '?' || url.starts_with("//") ||
      hasScheme(url))
    return std::string(url);
  if (url.front() == '/') return std::string(base) + std::string(url);
  return std::string(base) + "/" + std::string(url);
}

// A style sheet lies under the base path, so only its root paths need it.
std::string sheetReference(std::string_view url, std::string_view base) {
  if (url.starts_with('/') && !url.starts_with("//")) return std::string(base) + std::string(url);
  return std::string(url);
}

// Copies the reference of the url( whose opening parenthesis ends at `p`,
// with its leading spaces and quote, rewritten; returns where it ends.
size_t rewriteUrl(std::string_view css, size_t p, std::string_view base, std::string& out) {
  const size_t from = p;
  while (p < css.size() && isHtmlSpace(css[p])) ++p;
  out += css.substr(from, p - from);
  const char quote = p < css.size() && (css[p] == '"' || css[p] == '\'') ? css[p] : '\0';
  const size_t start = quote != '\0' ? p + 1 : p;
  size_t end = css.find(quote != '\0' ? quote : ')', start);
  if (end == std::string_view::npos) end = css.size();
  if (quote != '\0') out += quote;
  out += sheetReference(css.substr(start, end - start), base);
  return end;
}

std::string rewriteCss(std::string_view css, std::string_view base) {
  std::string out;
  size_t i = 0;
  for (size_t at = 0; at + 4 <= css.size(); ++at) {
    if (!startsWithNoCase(css.substr(at), "url(")) continue;
    out += css.substr(i, at + 4 - i);
    i = rewriteUrl(css, at + 4, base, out);
    at = i;
  }
  out += css.substr(i);
  return out;
}

bool isUrlAttribute(std::string_view name) {
  return equalsNoCase(name, "href") || equalsNoCase(name, "src");
}

// Copies the attributes of a start tag, from just after its name to just
// after its '>', rewriting the values of href and src; returns where it
// stopped.
size_t rewriteAttributes(std::string_view html, size_t p, std::string_view base, std::string& out) {
  const size_t n = html.size();
  while (p < n) {
    const char c = html[p];
    if (c == '>') {
      out += c;
      return p + 1;
    }
    if (isHtmlSpace(c) || c == '/') {
      out += c;
      ++p;
      continue;
    }
    size_t nameEnd = p + 1;
    while (nameEnd < n && !isHtmlSpace(html[nameEnd]) && html[nameEnd] != '=' &&
           html[nameEnd] != '>' && html[nameEnd] != '/')
      ++nameEnd;
    const std::string_view name = html.substr(p, nameEnd - p);
    out += name;
    size_t q = nameEnd;
    while (q < n && isHtmlSpace(html[q])) ++q;
    if (q >= n || html[q] != '=') {
      p = nameEnd;
      continue;
    }
    ++q;
    while (q < n && isHtmlSpace(html[q])) ++q;
    out += html.substr(nameEnd, q - nameEnd);
    if (q >= n) return n;
    const char quote = html[q] == '"' || html[q] == '\'' ? html[q] : '\0';
    const size_t start = quote != '\0' ? q + 1 : q;
    size_t end = start;
    while (end < n &&
           (quote != '\0' ? html[end] != quote : !isHtmlSpace(html[end]) && html[end] != '>'))
      ++end;
    const std::string_view value = html.substr(start, end - start);
    if (quote != '\0') out += quote;
    out += isUrlAttribute(name) ? pageReference(value, base) : std::string(value);
    if (quote != '\0' && end < n) {
      out += quote;
      ++end;
    }
    p = end;
  }
  return p;
}

// Where the raw text of a script or style element ends: its end tag.
size_t rawTextEnd(std::string_view html, size_t from, std::string_view tag) {
  for (size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    if (startsWithNoCase(html.substr(at + 2), tag)) return at;
  }
  return html.size();
}

// Rewrites the URL attributes of every start tag and the URLs of inline
// style elements; comments and scripts are copied as they are.
std::string rewriteHtml(std::string_view html, std::string_view base) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    out += html.substr(i, lt - i);
    if (html.substr(lt).starts_with("<!--")) {
      const size_t close = html.find("-->", lt + 4);
      const size_t end = close == std::string_view::npos ? html.size() : close + 3;
      out += html.substr(lt, end - lt);
      i = end;
      continue;
    }
    if (lt + 1 >= html.size() || !isAsciiAlpha(html[lt + 1])) {
      out += '<';
      i = lt + 1;
      continue;
    }
    size_t p = lt + 1;
    while (p < html.size() && !isHtmlSpace(html[p]) && html[p] != '>' && html[p] != '/') ++p;
    const std::string_view tag = html.substr(lt + 1, p - lt - 1);
    out += html.substr(lt, p - lt);
    i = rewriteAttributes(html, p, base, out);
    const bool isScript = equalsNoCase(tag, "script");
    const bool isStyle = equalsNoCase(tag, "style");
    if (isScript || isStyle) {
      const size_t end = rawTextEnd(html, i, tag);
      const std::string_view raw = html.substr(i, end - i);
      out += isStyle ? rewriteCss(raw, base) : std::string(raw);
      i = end;
    }
  }
  if (i < html.size()) out += html.substr(i);
  return out;
}

bool hasMediaType(std::string_view contentType, std::string_view mediaType) {
  const std::string_view type = text::trimHeader(contentType.substr(0, contentType.find(';')));
  return equalsNoCase(type, mediaType);
}

}  // namespace

std::string staticRoutePattern(const text::BasePath& basePath, std::string_view requestPath) {
  if (requestPath == "/") return basePath.root() ? "GET /{$}" : "GET " + basePath.str();
  return "GET " + basePath.under(requestPath);
}

std::optional<std::string_view> stripBasePath(const text::BasePath& basePath,
                                              std::string_view path) {
  if (!path.starts_with(basePath.str())) return std::nullopt;
  path.remove_prefix(basePath.str().size());
  if (path.empty()) return "/";
  if (!path.starts_with('/')) return std::nullopt;
  return path;
}

std::optional<std::string> rewriteForBasePath(std::string_view contentType,
                                              std::string_view content,
                                              const text::BasePath& basePath) {
  const std::string base = urlPath(basePath.str());
  if (hasMediaType(contentType, "text/html")) return rewriteHtml(content, base);
  if (hasMediaType(contentType, "text/css")) return rewriteCss(content, base);
  return std::nullopt;
}

}  // namespace skerry::web
