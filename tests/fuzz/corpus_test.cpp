/*
 * Replays the stored fuzz corpora as ordinary tests, handing each file's bytes to the check its
 * fuzz target uses and expecting an empty result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_entries.hpp"

namespace skerry::fuzz {
namespace {

// Every file of a fuzz target's corpus, as the fuzzer saw it, must still pass.
void replay(const std::string& target, std::string (*check)(std::string_view)) {
  const std::filesystem::path dir = std::filesystem::path(SKERRY_FUZZ_CORPUS) / target;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(check(data), "") << entry.path();
    ++files;
  }
  // Without this an empty directory would pass unnoticed; a missing one already throws from the
  // iterator.
  EXPECT_GT(files, 0) << "empty corpus " << dir;
}

TEST(fuzzCorpus, config) {
  replay("config", checkConfigDecoding);
}

TEST(fuzzCorpus, duration) {
  replay("duration", checkDurationParsing);
}

TEST(fuzzCorpus, request) {
  replay("request", checkRequest);
}

}  // namespace
}  // namespace skerry::fuzz
