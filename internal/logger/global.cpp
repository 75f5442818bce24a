/*
 * Holds the process-wide logger, created on the first call of GlobalLogger, and starts background
 * coroutines whose escaped exceptions are logged instead of lost.
 */
#include "internal/logger/global.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

namespace vesk::logger {

Logger& GlobalLogger() {
    static Logger globalLogger(LogLevel::INFO);
    return globalLogger;
}

void SetGlobalLevelFromString(std::string_view text) { GlobalLogger().SetLevel(ParseLogLevel(text)); }

void SpawnLogged(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                 std::string name) {
    // The handler runs once the task ends; a null exception_ptr means it returned normally, and a
    // set one is rethrown only to read its text.
    boost::asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (!e) {
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            Errorf("Task {} failed: {}", name, ex.what());
        } catch (...) {
            Errorf("Task {} failed with an unknown exception", name);
        }
    });
}

}  // namespace vesk::logger
