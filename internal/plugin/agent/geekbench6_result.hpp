#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::plugin::agent {

// The summary of one GeekBench 6 run; fields the output did not name stay empty.
struct GeekBench6Result {
    std::chrono::system_clock::time_point Timestamp;  // when the output was parsed
    std::string CPUName;
    std::string BaseFrequency;
    std::string SingleCoreScore;
    std::string IntegerScore;
    std::string FloatingPointScore;
};

// Reads the summary from the tool's output. Each trimmed line is tried against the name,
// base frequency, single-core, integer and floating-point patterns in that order (searched
// anywhere in the line); the first match sets its field, and later lines override earlier
// ones. Nothing when neither a CPU name nor a single-core score was found.
std::optional<GeekBench6Result> parseGeekBench6Output(
    std::string_view output,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The summary table: each present field on a line of its own, its label padded to 30
// columns, and "Benchmark Summary" before the scores.
std::string formatResult(const GeekBench6Result& result);

// "YYYY/MM/DD at HH:MM:SS UTC".
std::string formatResultDate(std::chrono::system_clock::time_point when);

// "FYI, the last execution result was completed on <date>:\n" and the table.
std::string formatLastResult(const GeekBench6Result& result);

// "The latest execution result was completed on <date>:\n" and the table.
std::string formatLatestResult(const GeekBench6Result& result);

}  // namespace vesk::plugin::agent
