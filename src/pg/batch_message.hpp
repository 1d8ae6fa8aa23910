#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skerry::pg {

// The statements of a batch joined into one simple-protocol message, and
// each statement as a view into it. Servers of one version are sent the
// same statements, so every connection sending them holds the same message.
struct BatchMessage {
  std::string text;
  std::vector<std::string_view> statements;
};

// The message for these statements: one that a connection still holds, or
// a new one. Thread-safe.
std::shared_ptr<const BatchMessage> sharedBatch(std::span<const std::string_view> statements);

}  // namespace skerry::pg
