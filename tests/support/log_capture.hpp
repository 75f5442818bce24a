#pragma once

#include <string>
#include <vector>

#include "internal/logger/global.hpp"

namespace vesk::test {

// Collects the global logger's lines while alive, then restores standard output and INFO.
class LogCapture {
public:
    explicit LogCapture(logger::LogLevel level = logger::LogLevel::INFO) {
        logger::GlobalLogger().SetLevel(level);
        logger::GlobalLogger().SetSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogCapture() {
        logger::GlobalLogger().SetSink({});
        logger::GlobalLogger().SetLevel(logger::LogLevel::INFO);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& Lines() const { return lines; }
    // True when some line contains the text.
    bool Contains(std::string_view text) const {
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::string> lines;
};

}  // namespace vesk::test
