#include "pg/batch_message.hpp"

#include <functional>
#include <mutex>
#include <unordered_map>

#include "pg/text_hash.hpp"

namespace skerry::pg {

namespace {

std::string joined(std::span<const std::string_view> statements) {
  size_t size = 0;
  for (const auto& s : statements) size += s.size() + 2;
  std::string text;
  text.reserve(size);
  for (const auto& s : statements) text.append(s).append(";\n");
  return text;
}

// A message of `text`, the join of `statements`, with views into its own copy.
std::shared_ptr<BatchMessage> made(const std::string& text,
                                   std::span<const std::string_view> statements) {
  auto message = std::make_shared<BatchMessage>();
  message->text = text;
  message->statements.reserve(statements.size());
  size_t at = 0;
  for (const auto& s : statements) {
    message->statements.emplace_back(message->text.data() + at, s.size());
    at += s.size() + 2;
  }
  return message;
}

}  // namespace

std::shared_ptr<const BatchMessage> sharedBatch(std::span<const std::string_view> statements) {
  std::string text = joined(statements);
  // Keyed by the whole text: connections to servers of one version find
  // one message, and a message no connection holds any more is forgotten.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<const BatchMessage>, TextHash,
                            std::equal_to<>>
      known;
  const std::lock_guard lock(mutex);
  if (const auto at = known.find(text); at != known.end()) {
    if (auto held = at->second.lock()) return held;
  }
  std::erase_if(known, [](const auto& entry) { return entry.second.expired(); });
  auto message = made(text, statements);
  known.emplace(std::move(text), message);
  return message;
}

}  // namespace skerry::pg
