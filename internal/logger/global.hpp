#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/logger/logger.hpp"

namespace vesk::logger {

// The process-wide logger: level INFO and standard output until SetGlobalLevelFromString.
Logger& GlobalLogger();

// Sets the global level to ParseLogLevel(text).
void SetGlobalLevelFromString(std::string_view text);

template <class... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    GlobalLogger().Debugf<Args...>(f, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    GlobalLogger().Infof<Args...>(f, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    GlobalLogger().Warnf<Args...>(f, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    GlobalLogger().Errorf<Args...>(f, std::forward<Args>(args)...);
}

// Info("Loaded ", n, " commands"): an INFO line of the values. A type rather than a
// function so that the caller's location can follow the values.
template <class... Ts>
struct Info {
    explicit Info(const Ts&... values,
                  SourceLocation where = SourceLocation::current()) {
        GlobalLogger().Info(where, values...);
    }
};
template <class... Ts>
Info(const Ts&...) -> Info<Ts...>;

// Starts a background coroutine; an exception that escapes it is a bug, and is logged
// with the task's name instead of being lost.
void SpawnLogged(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                 std::string name);

}  // namespace vesk::logger
