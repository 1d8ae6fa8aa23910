// Turns the dashboard's files into a C++ source with their bytes, their
// stored compressed forms and the static index:
//
//   skerry_embed --symbol NAME --root DIR --output FILE PATH...
//
// PATHs are relative to DIR; the generated NAME() in skerry::web returns the
// index in the given order.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "web/http/content_codec.hpp"
#include "web/http/entity_tag.hpp"

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string symbol;
  fs::path root;
  fs::path output;
  std::vector<std::string> files;
};

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// A file of another kind stops the build, so that it gets a type on purpose.
constexpr ContentType contentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ico", "image/vnd.microsoft.icon"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
};

[[noreturn]] void die(std::string_view message) {
  fmt::print(stderr, "skerry_embed: {}\n", message);
  std::exit(1);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--symbol") {
      o.symbol = value();
    } else if (arg == "--root") {
      o.root = value();
    } else if (arg == "--output") {
      o.output = value();
    } else if (arg.starts_with("--")) {
      die(fmt::format("unknown option {}", arg));
    } else {
      o.files.emplace_back(arg);
    }
  }
  if (o.symbol.empty() || o.root.empty() || o.output.empty())
    die("usage: skerry_embed --symbol NAME --root DIR --output FILE PATH...");
  return o;
}

std::string_view contentTypeOf(const fs::path& file) {
  std::string ext = file.extension().string();
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [extension, type] : contentTypes)
    if (ext == extension) return type;
  die(fmt::format("no content type for {}", file.string()));
}

std::string requestPathOf(const std::string& relative) {
  return relative == "index.html" ? "/" : "/" + relative;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) die(fmt::format("cannot read {}", file.string()));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<long long> parseSeconds(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Standard output of a command that exits with 0; standard error is dropped.
std::optional<std::string> capture(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    ::dup2(fds[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The time of the last commit that changed the file, when the file is
// committed as it is; nothing when it has local changes or git cannot tell.
std::optional<long long> commitTime(const Options& o, const std::string& relative) {
  const std::string root = o.root.string();
  const auto status = capture({"git", "-C", root, "status", "--porcelain", "--", relative});
  if (!status || !status->empty()) return std::nullopt;
  const auto time = capture({"git", "-C", root, "log", "-1", "--format=%ct", "--", relative});
  if (!time) return std::nullopt;
  std::string_view text = *time;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return parseSeconds(text);
}

constexpr long long nanosPerSecond = 1'000'000'000;

// Modification time in nanoseconds since the Unix epoch. A checkout's file
// times only say when the tree was laid out, so the build's source time
// (SOURCE_DATE_EPOCH) comes first, then the file's commit time, and the
// file system's time only for files that git does not have as they are.
long long modificationTime(const Options& o, const std::string& relative) {
  if (const char* env = std::getenv("SOURCE_DATE_EPOCH"); env != nullptr && *env != '\0') {
    const auto seconds = parseSeconds(env);
    if (!seconds) die(fmt::format("bad SOURCE_DATE_EPOCH \"{}\"", env));
    return *seconds * nanosPerSecond;
  }
  if (const auto seconds = commitTime(o, relative)) return *seconds * nanosPerSecond;
  struct stat st {};
  const fs::path file = o.root / relative;
  if (::stat(file.c_str(), &st) != 0) die(fmt::format("cannot stat {}", file.string()));
  return static_cast<long long>(st.st_mtim.tv_sec) * nanosPerSecond + st.st_mtim.tv_nsec;
}

// A string literal made of lines of adjacent literals. Octal escapes always
// have three digits, so a following digit cannot extend them; '?' is escaped
// so that no trigraph warning fires.
std::string literal(std::string_view bytes) {
  constexpr size_t lineWidth = 96;
  std::string out = "\"";
  size_t width = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (width >= lineWidth) {
      out += "\"\n    \"";
      width = 0;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      width += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
      width += 1;
    } else {
      fmt::format_to(std::back_inserter(out), "\\{:03o}", c);
      width += 4;
    }
  }
  out += '"';
  return out;
}

void writeArray(std::string& out, std::string_view name, std::string_view bytes) {
  fmt::format_to(std::back_inserter(out), "constexpr char {}[] =\n    {};\n", name, literal(bytes));
}

std::string generate(const Options& o) {
  std::string out = fmt::format(
      "// Generated by skerry_embed from the files under {}; do not edit.\n"
      "#include \"web/static/content_index.hpp\"\n\n"
      "namespace skerry::web {{\n\n",
      o.root.filename().string());
  if (o.files.empty()) {
    fmt::format_to(std::back_inserter(out),
                   "std::span<const scIndexItem> {}() noexcept {{ return {{}}; }}\n\n"
                   "}}  // namespace skerry::web\n",
                   o.symbol);
    return out;
  }
  out +=
      "namespace {\n\n"
      "using std::chrono::duration_cast;\n"
      "using std::chrono::nanoseconds;\n"
      "using std::chrono::system_clock;\n\n";
  std::string items = "constexpr scIndexItem items[] = {\n";
  for (size_t i = 0; i < o.files.size(); ++i) {
    const std::string& relative = o.files[i];
    const std::string bytes = readFile(o.root / relative);
    const std::string gzip = skerry::web::gzipBest(bytes);
    const std::string deflate = skerry::web::deflateBest(bytes);
    if (gzip.empty() || deflate.empty()) die(fmt::format("cannot compress {}", relative));
    fmt::format_to(std::back_inserter(out), "// _embed/{}\n", relative);
    writeArray(out, fmt::format("content{}", i), bytes);
    writeArray(out, fmt::format("gzip{}", i), gzip);
    writeArray(out, fmt::format("deflate{}", i), deflate);
    out += '\n';
    fmt::format_to(std::back_inserter(items),
                   "    {{{},\n"
                   "     {{{}, {},\n"
                   "      system_clock::time_point{{duration_cast<system_clock::duration>("
                   "nanoseconds{{{}}})}},\n"
                   "      {},\n"
                   "      {{content{}, {}}}, {{gzip{}, {}}}, {{deflate{}, {}}}}}}},\n",
                   literal(requestPathOf(relative)), literal("_embed/" + relative),
                   literal(contentTypeOf(relative)), modificationTime(o, relative),
                   literal(skerry::web::entityTag(bytes)), i, bytes.size(), i, gzip.size(), i,
                   deflate.size());
  }
  items += "};\n\n";
  out += items;
  fmt::format_to(std::back_inserter(out),
                 "}}  // namespace\n\n"
                 "std::span<const scIndexItem> {}() noexcept {{ return items; }}\n\n"
                 "}}  // namespace skerry::web\n",
                 o.symbol);
  return out;
}

// Written beside the target and renamed, so that a failed run never leaves
// half a source for the next build to compile.
void writeOutput(const fs::path& output, const std::string& text) {
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f.flush()) die(fmt::format("cannot write {}", temp.string()));
  }
  fs::rename(temp, output);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parseArgs(argc, argv);
    const std::string text = generate(o);
    fs::create_directories(o.output.parent_path());
    writeOutput(o.output, text);
  } catch (const std::exception& e) {
    die(e.what());
  }
  return 0;
}
