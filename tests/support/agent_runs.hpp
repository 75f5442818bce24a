/*
 * Helpers for tests that act as the agent's server: builders for the execute and stop requests, a
 * reader that groups the agent's replies by run id until each run has completed, and counts of
 * this process's open descriptors and child processes read from /proc. Tests compare those counts
 * before and after runs to find leaks.
 */
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "tests/support/fake_agent_server.hpp"

// Requests a test plays as the server, and what the agent sends back for them.
namespace vesk::test {

// An empty target is still sent, as an empty string.
inline boost::json::object executeRequest(std::string id, std::string name,
                                          std::string target = "") {
    return {{"type", "execute_command"},
            {"command_id", std::move(id)},
            {"command_name", std::move(name)},
            {"target", std::move(target)}};
}

inline boost::json::object stopRequest(std::string id) {
    return {{"type", "stop_command"}, {"command_id", std::move(id)}};
}

inline std::string output(const boost::json::object& message) {
    return std::string(message.at("output").as_string());
}

using Runs = std::map<std::string, std::vector<boost::json::object>>;

// Reads the agent's messages until each of the runs has had a message with is_complete.
inline boost::asio::awaitable<Runs> collectRuns(
    FakeAgentServer& server, std::set<std::string> ids,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    // Grouped by command id in arrival order, so a finished run's last entry is its completing
    // message.
    Runs runs;
    while (!ids.empty()) {
        // Each wait has its own timeout; NextJson throws when nothing arrives, which ends the
        // collection.
        auto message = co_await server.NextJson(timeout);
        std::string id(message.at("command_id").as_string());
        bool complete = message.at("is_complete").as_bool();
        runs[id].push_back(std::move(message));
        if (complete) {
            ids.erase(id);
        }
    }
    co_return runs;
}

inline size_t openDescriptors() {
    size_t count = 0;
    // Counts every entry, including "." and ".." and the descriptor the open directory itself
    // holds, so only differences between two counts mean anything.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Our children, zombies included: they stay listed until reaped.
inline size_t childProcesses() {
    size_t count = 0;
    // Each thread has its own children file, so children are summed over all tasks; an entry whose
    // file cannot be opened adds nothing.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (auto* entry = readdir(dir)) {
            std::ifstream children(fmt::format("/proc/self/task/{}/children", entry->d_name));
            std::string pid;
            while (children >> pid) {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

}  // namespace vesk::test
