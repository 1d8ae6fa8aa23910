#include "shell/key_depth.hpp"

#include <fmt/format.h>

#include <vector>

namespace skerry::shell {

namespace {

class DepthScan {
 public:
  explicit DepthScan(std::string_view text) : text_(text) {}

  Status run() {
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '\n') {
        newLine();
      } else if (c == '#') {
        skipComment();
      } else if (c == '"' || c == '\'') {
        skipString(c);
      } else if (mode_ == Mode::value) {
        value(c);
      } else if (auto ok = key(c); !ok) {
        return ok;
      }
    }
    return {};
  }

 private:
  enum class Mode { key, header, value };

  // An open array or inline table and the depth of the key it belongs to.
  struct Open {
    char bracket;
    size_t depth;
  };

  void newLine() {
    ++line_;
    lineStart_ = at_ + 1;
    if (open_.empty()) startKey(tableDepth_);
  }

  void startKey(size_t base) {
    mode_ = Mode::key;
    keyDepth_ = base + 1;
  }

  // Leaves the newline for the loop, which counts it.
  void skipComment() {
    const size_t end = text_.find('\n', at_);
    at_ = (end == std::string_view::npos ? text_.size() : end) - 1;
  }

  bool tripleAt(size_t i, char quote) const {
    return text_.size() - i >= 3 && text_[i] == quote && text_[i + 1] == quote &&
           text_[i + 2] == quote;
  }

  // Ends on the string's last character. An unterminated string ends at the
  // end of its line (one-line strings) or of the text; the parser says why.
  void skipString(char quote) {
    const bool multiLine = tripleAt(at_, quote);
    const bool escapes = quote == '"';
    for (at_ += multiLine ? 3 : 1; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (escapes && c == '\\' && at_ + 1 < text_.size() && text_[at_ + 1] != '\n') {
        ++at_;
      } else if (c == '\n') {
        if (!multiLine) {
          --at_;
          return;
        }
        newLineInString();
      } else if (c == quote && (!multiLine || tripleAt(at_, quote))) {
        if (!multiLine) return;
        // Up to two more quotes belong to the content: """a""""" holds a"".
        at_ += 2;
        for (int extra = 0; extra < 2 && at_ + 1 < text_.size() && text_[at_ + 1] == quote;
             ++extra) {
          ++at_;
        }
        return;
      }
    }
  }

  void newLineInString() {
    ++line_;
    lineStart_ = at_ + 1;
  }

  Status key(char c) {
    if (c == '.') {
      ++keyDepth_;
      return checkDepth();
    }
    if (c == '=' && mode_ == Mode::key) {
      valueDepth_ = keyDepth_;
      mode_ = Mode::value;
      return checkDepth();
    }
    if (c == '[' && mode_ == Mode::key && open_.empty()) {
      mode_ = Mode::header;
      keyDepth_ = 1;
    } else if (c == ']' && mode_ == Mode::header) {
      tableDepth_ = keyDepth_;
      mode_ = Mode::value;
      return checkDepth();
    } else if (c == '}' && mode_ == Mode::key && !open_.empty() && open_.back().bracket == '{') {
      close();
    }
    return {};
  }

  void value(char c) {
    if (c == '[' || c == '{') {
      open_.push_back({c, valueDepth_});
      if (c == '{') startKey(valueDepth_);
    } else if ((c == ']' || c == '}') && !open_.empty() &&
               open_.back().bracket == (c == ']' ? '[' : '{')) {
      close();
    } else if (c == ',' && !open_.empty() && open_.back().bracket == '{') {
      startKey(open_.back().depth);
    }
  }

  // After an inline table inside an array, the next values are the array's.
  void close() {
    valueDepth_ = open_.back().depth;
    open_.pop_back();
    mode_ = Mode::value;
  }

  Status checkDepth() const {
    if (keyDepth_ <= maxKeyDepth) return {};
    size_t column = 1;
    for (size_t i = lineStart_; i < at_; ++i) {
      // UTF-8 continuation bytes belong to the character before them.
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    return fail(fmt::format("toml: line {}, column {}: key nested deeper than {} levels", line_,
                            column, maxKeyDepth));
  }

  std::string_view text_;
  size_t at_ = 0;
  size_t line_ = 1;
  size_t lineStart_ = 0;
  Mode mode_ = Mode::key;
  size_t tableDepth_ = 0;  // segments of the last table header
  size_t keyDepth_ = 1;    // of the key being read, counting the tables above it
  size_t valueDepth_ = 0;  // of the key whose value is being read
  std::vector<Open> open_;
};

}  // namespace

Status checkKeyDepth(std::string_view text) {
  return DepthScan(text).run();
}

}  // namespace skerry::shell
