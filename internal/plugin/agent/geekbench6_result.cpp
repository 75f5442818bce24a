/*
 * Turns GeekBench 6 text output into a GeekBench6Result and renders it back as text.
 * parseGeekBench6Output walks the output one line at a time and tries each line against a table
 * that pairs a compiled RE2 with the member its capture fills. formatResult prints only the fields
 * that are present, and the two wrappers put a UTC date heading before that table.
 */
#include "internal/plugin/agent/geekbench6_result.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/utils/strings.hpp"

namespace vesk::plugin::agent {
namespace {

// regex refers to a function-local static in patterns(), so it outlives the table. field is a
// pointer to the member that receives the first capture group.
struct Pattern {
    const RE2& regex;
    std::string GeekBench6Result::*field;
};

// Compiled once, on first use. Unanchored: a pattern may match anywhere in a line.
const std::array<Pattern, 5>& patterns() {
    static const RE2 nameRegex(R"(Name\s+(.+))");
    static const RE2 freqRegex(R"(Base Frequency\s+(.+))");
    static const RE2 singleCoreRegex(R"(Single-Core Score\s+(\d+))");
    static const RE2 integerRegex(R"(Integer Score\s+(\d+))");
    static const RE2 floatingRegex(R"(Floating Point Score\s+(\d+))");
    // Table order decides ties: a line holding "Name" followed by white space fills CPUName, even
    // if a score pattern would also match it.
    static const std::array<Pattern, 5> table = {{
        {nameRegex, &GeekBench6Result::CPUName},
        {freqRegex, &GeekBench6Result::BaseFrequency},
        {singleCoreRegex, &GeekBench6Result::SingleCoreScore},
        {integerRegex, &GeekBench6Result::IntegerScore},
        {floatingRegex, &GeekBench6Result::FloatingPointScore},
    }};
    return table;
}

void appendLine(std::string& out, std::string_view label, const std::string& value) {
    if (!value.empty()) {
        // The label is left-aligned in 30 columns, so "Name" is followed by 26 spaces before the
        // value. Empty values print nothing.
        out += fmt::format("{:<30}{}\n", label, value);
    }
}

}  // namespace

std::optional<GeekBench6Result> parseGeekBench6Output(std::string_view output,
                                                      std::chrono::system_clock::time_point now) {
    GeekBench6Result result{.Timestamp = now};
    while (!output.empty()) {
        auto newline = output.find('\n');
        auto line = utils::TrimSpace(output.substr(0, newline));
        // When no newline is left, the whole remainder is consumed, which ends the loop.
        output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
        if (line.empty()) {
            continue;
        }
        re2::StringPiece input(line.data(), line.size());
        for (const auto& pattern : patterns()) {
            re2::StringPiece group;
            // group receives the first capture, which is then trimmed; a later matching line
            // overwrites an earlier value.
            if (RE2::PartialMatch(input, pattern.regex, &group)) {
                result.*pattern.field =
                    std::string(utils::TrimSpace(std::string_view(group.data(), group.size())));
                break;
            }
        }
    }
    // For example, output that yields only an integer score gives nullopt.
    if (result.CPUName.empty() && result.SingleCoreScore.empty()) {
        return std::nullopt;
    }
    return result;
}

std::string formatResult(const GeekBench6Result& result) {
    std::string out;
    appendLine(out, "Name", result.CPUName);
    appendLine(out, "Base Frequency", result.BaseFrequency);
    // The heading is printed even when every score is empty.
    out += "Benchmark Summary\n";
    appendLine(out, "Single-Core Score", result.SingleCoreScore);
    appendLine(out, "Integer Score", result.IntegerScore);
    appendLine(out, "Floating Point Score", result.FloatingPointScore);
    return out;
}

std::string formatResultDate(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    return fmt::format("{:04}/{:02}/{:02} at {:02}:{:02}:{:02} UTC", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string formatLastResult(const GeekBench6Result& result) {
    return fmt::format("FYI, the last execution result was completed on {}:\n",
                       formatResultDate(result.Timestamp)) +
           formatResult(result);
}

std::string formatLatestResult(const GeekBench6Result& result) {
    return fmt::format("The latest execution result was completed on {}:\n",
                       formatResultDate(result.Timestamp)) +
           formatResult(result);
}

}  // namespace vesk::plugin::agent
