#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace skerry::collector {

// RFC 3339 in UTC at whole seconds (2024-03-05T07:08:09Z); empty for NULL.
std::string time2str(std::optional<std::chrono::system_clock::time_point> t);

// The seconds since the Unix epoch that time2str shows; nothing for NULL.
std::optional<double> unixSeconds(std::optional<std::chrono::system_clock::time_point> t);

// fmtDuration of a microsecond count; "0" for zero, empty for NULL or a
// negative count.
std::string usecToDuration(std::optional<int64_t> usec);
// The seconds that usecToDuration shows; nothing where it shows nothing.
std::optional<double> usecToSeconds(std::optional<int64_t> usec);

// A duration rounded to 100 ms in day, hour, minute and second units:
// "1d 2h 3m 0s", "1m 1.1s", "0.1s", "0".
std::string fmtDuration(std::chrono::nanoseconds d);
// The seconds that fmtDuration shows, summed unit by unit as its text reads.
double durationSeconds(std::chrono::nanoseconds d);

// part/whole as a percentage with at most one decimal and no percent sign;
// "?" when the fraction makes no sense.
std::string fmtPct(int64_t part, int64_t whole);

// A byte count in steps of 1024 with at most one decimal: "1023 bytes",
// "1.5 KiB", "7.8 MiB", up to TiB.
std::string fmtBytesFloat(double x);
std::string fmtBytes(int64_t n);

// How many transaction IDs lie between oldest and next on the circular
// 32-bit ID space; -1 when either is not a normal ID or they are equal.
int64_t xidRange(int64_t oldest, int64_t next);

}  // namespace skerry::collector
