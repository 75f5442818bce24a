/*
 * Checks LineSplitter, which turns a stream of byte chunks into lines. Feed is called once per
 * chunk, with a callback that receives each completed line, and returns whether the data still fit
 * the line limit. Finish then returns the unterminated tail, if there is one. The split helper
 * drives that sequence and records the lines and whether any Feed reported overflow. Table-driven
 * cases cover lines cut across chunks, CR handling and empty input, then lines at and just over
 * kMaxLineLength, after which nothing more is emitted.
 */
#include "internal/agent/line_splitter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::agent {
namespace {

struct Split {
    std::vector<std::string> lines;
    bool overflowed = false;
};

// Feeds the chunks in order and finishes the stream.
Split split(const std::vector<std::string>& chunks) {
    LineSplitter splitter;
    Split result;
    for (const auto& chunk : chunks) {
        bool fit =
            splitter.Feed(chunk, [&](std::string_view line) { result.lines.emplace_back(line); });
        // Overflow is sticky: once one Feed returns false the flag stays set, even if later chunks
        // would fit.
        result.overflowed = result.overflowed || !fit;
    }
    // Finish yields the bytes after the last newline. Empty input and input ending in a newline
    // yield nothing, as the "nothing" and "whole lines" cases show.
    if (auto last = splitter.Finish()) {
        result.lines.emplace_back(*last);
    }
    return result;
}

TEST(LineSplitter, CutsLinesAcrossChunkBoundaries) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::vector<std::string> want;
    };
    // A CR is dropped only right before LF or at the very end of the stream, even when the LF
    // arrives in the next chunk; a CR inside a line stays.
    const Case cases[] = {
        {"whole lines", {"a\nb\n"}, {"a", "b"}},
        {"empty lines stay", {"\n\na\n"}, {"", "", "a"}},
        {"last line without end", {"a\nb"}, {"a", "b"}},
        {"line split over chunks", {"ab", "c", "d\ne"}, {"abcd", "e"}},
        {"CR before LF dropped", {"a\r\nb\r\n"}, {"a", "b"}},
        {"CR and LF in different chunks", {"a\r", "\nb"}, {"a", "b"}},
        {"CR at the very end dropped", {"a\r"}, {"a"}},
        {"lone CR inside kept", {"a\rb\n"}, {"a\rb"}},
        {"nothing", {}, {}},
        {"empty chunks", {"", "a", ""}, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = split(c.chunks);
        EXPECT_EQ(result.lines, c.want);
        EXPECT_FALSE(result.overflowed);
    }
}

TEST(LineSplitter, StopsAtTheFirstLineLongerThanTheLimit) {
    // Exactly kMaxLineLength bytes is the longest line that still fits.
    const std::string longest(kMaxLineLength, 'x');
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::vector<std::string> want;
        bool overflowed;
    };
    // A trailing CR does not count toward the limit. One byte more makes Feed fail: lines
    // completed before the long one are kept, but nothing after it is emitted, neither later lines
    // nor the Finish tail.
    const Case cases[] = {
        {"longest line fits", {longest + "\n"}, {longest}, false},
        {"longest line with CR fits", {longest + "\r", "\n"}, {longest}, false},
        {"longest line unterminated fits", {longest}, {longest}, false},
        {"one byte more", {"a\n", longest + "y\nb\n"}, {"a"}, true},
        {"one byte more over chunks", {longest.substr(0, 10), longest.substr(10) + "yz"}, {}, true},
        {"rest of the stream ignored", {longest + "yy", "\nc\n", "d"}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = split(c.chunks);
        EXPECT_EQ(result.lines, c.want);
        EXPECT_EQ(result.overflowed, c.overflowed);
    }
}

}  // namespace
}  // namespace vesk::agent
