#pragma once

#include <string>
#include <string_view>

namespace skerry::fuzz {

// Each runs one input through a parser and checks what must hold for every
// input; the result names the broken property, or is empty. None connects
// or looks up a name, and none may: generated input must not reach the
// machine's resolver (the fuzzed code is built without libpq).

// Decoding either fails with a located message or gives a configuration
// that can be validated.
std::string checkConfigDecoding(std::string_view text);

// Parsing either fails with a "time: " message or gives a duration whose
// text reads back to the same value.
std::string checkDurationParsing(std::string_view text);

// The first byte picks the base path ("", "/x" or "/a b") and the allowed
// origin; the rest is what a client sent on one connection. Every request
// read from it with the server's limits is answered by the real routes
// with a valid status, a Content-Length that fits the body, a compressed
// body that inflates whole, and a response that reads back as sent.
std::string checkRequest(std::string_view input);

}  // namespace skerry::fuzz
