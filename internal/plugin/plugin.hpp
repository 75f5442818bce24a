#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/utils/error.hpp"

namespace vesk::plugin {

// How a plugin reports: the whole output so far, whether it failed, whether it is done.
// Calls are delivered to the server in the order they are made.
using StreamingCallback =
    std::function<void(const std::string& output, bool isError, bool isComplete)>;

// A built-in command. Runs are coroutines on the agent's io_context.
class Plugin {
public:
    virtual ~Plugin() = default;

    // Runs to the end and returns the final output.
    virtual boost::asio::awaitable<Result<std::string>> Execute(std::string target) = 0;
    // Runs and reports through the callback; a returned error is reported by the caller.
    virtual boost::asio::awaitable<Result<void>> ExecuteStreaming(std::string target,
                                                                  StreamingCallback callback) = 0;
    virtual std::string GetDescription() const = 0;
    // The name the manager keeps the plugin under.
    virtual std::string GetName() const = 0;
};

// A plugin that registers its process under the run's command id, so that it can be stopped.
class PluginWithID : public virtual Plugin {
public:
    virtual boost::asio::awaitable<Result<void>> ExecuteStreamingWithID(
        std::string target, std::string commandID, StreamingCallback callback) = 0;

    // A run without a command id is the same run, registered under none.
    boost::asio::awaitable<Result<void>> ExecuteStreaming(std::string target,
                                                          StreamingCallback callback) override {
        co_return co_await ExecuteStreamingWithID(std::move(target), "", std::move(callback));
    }
};

struct QueueDecision {
    bool canExecute = true;
    std::string message;  // shown to the user when refused
};

// A plugin that may refuse a run while it is busy. CheckQueueLimit only answers.
class PluginWithQueueControl : public virtual Plugin {
public:
    virtual QueueDecision CheckQueueLimit() = 0;
};

// Makes the plugin instance; shared plugins hand out their one instance.
using PluginConstructor = std::function<std::shared_ptr<Plugin>()>;

}  // namespace vesk::plugin
