#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::agent {

// Longest line read, without its line end; a longer one ends the reading of its stream.
inline constexpr size_t kMaxLineLength = 65535;

// Cuts one output stream into the lines the runner shows: a line ends at "\n", one "\r"
// before it is dropped, and text after the last "\n" is a last line at the end of the stream.
// A line longer than kMaxLineLength ends the splitting; what follows is ignored.
class LineSplitter {
public:
    // Calls onLine(std::string_view) for every line the chunk completes. The view is valid
    // during the call only. Returns false when the chunk made a line too long, and ignores
    // this chunk's rest and every later chunk.
    template <class OnLine>
    bool Feed(std::string_view data, OnLine&& onLine) {
        if (overflowed) {
            return true;
        }
        while (!data.empty()) {
            auto newline = data.find('\n');
            if (newline == std::string_view::npos) {
                // A "\r" may still be waiting for its "\n", so an unfinished line may be one
                // byte longer.
                if (partial.size() + data.size() > kMaxLineLength + 1) {
                    return overflow();
                }
                partial.append(data);
                return true;
            }
            // Most lines arrive whole within one chunk and are handed on without a copy.
            std::string_view line = data.substr(0, newline);
            if (!partial.empty()) {
                partial.append(line);
                line = partial;
            }
            line = withoutCR(line);
            if (line.size() > kMaxLineLength) {
                return overflow();
            }
            onLine(line);
            partial.clear();
            data.remove_prefix(newline + 1);
        }
        return true;
    }

    // At the end of the stream: its unterminated last line, if there is one. Valid until the
    // next call.
    std::optional<std::string_view> Finish() const {
        if (overflowed || partial.empty()) {
            return std::nullopt;
        }
        return withoutCR(partial);
    }

    // True once a line was too long.
    bool Overflowed() const { return overflowed; }

private:
    static std::string_view withoutCR(std::string_view line) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return line;
    }

    bool overflow() {
        overflowed = true;
        partial.clear();
        partial.shrink_to_fit();
        return false;
    }

    std::string partial;
    bool overflowed = false;
};

}  // namespace vesk::agent
