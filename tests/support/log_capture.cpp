/*
 * Sends the global logger's output to an in-memory list for as long as a LogCapture lives. The
 * level it replaces is saved here and put back in the destructor. The sink lambda and the
 * accessors share State under one mutex.
 */
#include "tests/support/log_capture.hpp"

#include <mutex>

#include "internal/logger/global.hpp"

namespace vesk::test {

struct LogCapture::State {
    mutable std::mutex lock;
    std::vector<std::string> lines;
};

LogCapture::LogCapture(logger::LogLevel level)
    : state(std::make_shared<State>()), previousLevel(logger::GlobalLogger().Level()) {
    // The sink keeps State alive through its own copy of the shared_ptr.
    logger::GlobalLogger().SetSink([state = state](std::string_view line) {
        std::lock_guard guard(state->lock);
        state->lines.emplace_back(line);
    });
    logger::GlobalLogger().SetLevel(level);
}

LogCapture::~LogCapture() {
    logger::GlobalLogger().SetSink({});
    logger::GlobalLogger().SetLevel(previousLevel);
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard guard(state->lock);
    return state->lines;
}

size_t LogCapture::Count(std::string_view text) const {
    size_t count = 0;
    // Counts over the snapshot from Lines(), so the lock is not held while matching.
    for (const auto& line : Lines()) {
        if (line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

std::string LogCapture::Text() const {
    std::string text;
    for (const auto& line : Lines()) {
        text += line;
    }
    return text;
}

}  // namespace vesk::test
