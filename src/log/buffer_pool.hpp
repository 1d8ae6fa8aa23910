#pragma once

#include <string>

namespace skerry::log {

// Line buffers shared by all handlers and threads. A new buffer holds 1024
// bytes; one that grew beyond 16384 bytes is dropped instead of kept.
std::string allocBuf();
void freeBuf(std::string&& buf);

// A pooled buffer for the length of one record.
class LineBuffer {
 public:
  LineBuffer() : buf_(allocBuf()) {}
  ~LineBuffer() { freeBuf(std::move(buf_)); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string& str() { return buf_; }

 private:
  std::string buf_;
};

}  // namespace skerry::log
