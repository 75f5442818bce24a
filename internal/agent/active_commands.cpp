#include "internal/agent/active_commands.hpp"

#include <boost/asio/steady_timer.hpp>

#include "internal/agent/command.hpp"
#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"

namespace vesk::agent {
namespace {

// Kill after the grace period even if the interrupt was delivered: some programs trap SIGINT
// to print a summary and then keep running. The process stays unreaped until its run has
// seen it end, so this can never hit a process that reused the id; once it has been
// collected, Kill() does nothing.
asio::awaitable<void> killAfter(std::shared_ptr<utils::Process> process,
                                std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(kAsTuple);
    (void)process->Kill();
}

}  // namespace

void ActiveCommands::Store(std::string commandID, ActiveCommand command) {
    commands[std::move(commandID)] = std::move(command);
}

void ActiveCommands::Remove(std::string_view commandID) {
    if (auto it = commands.find(commandID); it != commands.end()) {
        commands.erase(it);
    }
}

bool ActiveCommands::Contains(std::string_view commandID) const {
    return commands.find(commandID) != commands.end();
}

bool ActiveCommands::Stop(std::string_view commandID) {
    auto it = commands.find(commandID);
    if (it == commands.end() || !it->second.Cmd || !it->second.Cmd->Started()) {
        return false;
    }
    auto process = it->second.Cmd;
    auto delay = isComplexCommand(it->second.FullCommand) ? grace.pipeline : grace.plain;
    if (!process->Interrupt()) {
        (void)process->Kill();
        return true;
    }
    logger::SpawnLogged(executor, killAfter(process, delay), "delayed kill");
    return true;
}

}  // namespace vesk::agent
