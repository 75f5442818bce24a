#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.hpp"

namespace vesk::test {

// Sends the global logger's lines to memory for as long as it lives, at the given level, and
// puts the previous level and standard output back afterwards.
class LogCapture {
public:
    explicit LogCapture(logger::LogLevel level = logger::LogLevel::DEBUG);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    // The number of lines that contain the text.
    size_t Count(std::string_view text) const;
    bool Contains(std::string_view text) const { return Count(text) > 0; }
    // All lines in one text, for failure messages.
    std::string Text() const;

private:
    struct State;
    std::shared_ptr<State> state;
    logger::LogLevel previousLevel;
};

}  // namespace vesk::test
