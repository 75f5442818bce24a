#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "internal/plugin/plugin.hpp"
#include "internal/utils/error.hpp"

namespace vesk::utils {
class Process;
}

namespace vesk::plugin::agent {

// Runs `mtr --raw -c 10 <target>` and streams the per-hop statistics table after every line
// mtr prints, then the final table and a completion. Stateless; each run owns its process
// and table. A run cancelled through its coroutine's cancellation slot kills mtr and reports
// "MTR execution cancelled".
class MTRPlugin : public PluginWithID {
public:
    // The final table, or the run's error.
    boost::asio::awaitable<Result<std::string>> Execute(std::string target) override;
    // Cleans the target and checks that mtr exists first; the process is not stoppable.
    boost::asio::awaitable<Result<void>> ExecuteStreaming(std::string target,
                                                          StreamingCallback callback) override;
    // Registers the process under commandID before it starts, so that a stop kills it; the
    // run then fails with "mtr command failed: signal: killed".
    boost::asio::awaitable<Result<void>> ExecuteStreamingWithID(
        std::string target, std::string commandID, StreamingCallback callback) override;
    std::string GetDescription() const override;
    std::string GetName() const override { return "mtr"; }

private:
    boost::asio::awaitable<Result<void>> runStreamingMTR(std::string target,
                                                         StreamingCallback callback);
    boost::asio::awaitable<Result<void>> runStreamingMTRWithContext(
        std::shared_ptr<utils::Process> process, std::string target, StreamingCallback callback);
};

}  // namespace vesk::plugin::agent
