#pragma once

#include <string>
#include <string_view>

namespace skerry::fuzz {

// Each runs one input through a parser and checks what must hold for every
// input; the result names the broken property, or is empty.

// Decoding either fails with a located message or gives a configuration
// that can be validated.
std::string checkConfigDecoding(std::string_view text);

// Parsing either fails with a "time: " message or gives a duration whose
// text reads back to the same value.
std::string checkDurationParsing(std::string_view text);

}  // namespace skerry::fuzz
