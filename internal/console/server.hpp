#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/console/hub.hpp"
#include "internal/utils/error.hpp"

namespace vesk::console {

inline constexpr std::string_view kAgentPath = "/ws/agent";
inline constexpr std::string_view kPageSocketPath = "/ws/ui";

// Time to send one HTTP request (also how long an idle keep-alive connection stays open).
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Time an agent has for its handshake once upgraded.
inline constexpr std::chrono::seconds kAgentHandshakeTimeout{10};
// Largest message taken from an agent (its output snapshots hold a run's whole output) and
// from a page.
inline constexpr std::size_t kMaxAgentMessage = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxPageMessage = 64 * 1024;
// A peer whose unsent messages pass this size is not reading them, and is dropped.
inline constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

// "host:port", with an IPv6 address in brackets: how the console names where it listens and
// who connected.
std::string HostPortText(std::string_view host, std::uint16_t port);

struct ServerOptions {
    std::string listenAddress;
    std::uint16_t port = 0;  // 0: any free port
    std::string password;
    std::chrono::milliseconds requestTimeout = kRequestTimeout;
    std::chrono::milliseconds agentHandshakeTimeout = kAgentHandshakeTimeout;
};

// The console's one listening socket: the page and its assets over HTTP, the page's
// WebSocket at kPageSocketPath and the agents' at kAgentPath, all on the executor it was
// started on. What arrives goes to the hub.
class Server {
public:
    // Listens and starts accepting. Errors: "failed to listen on <address>:<port>: ...".
    static Result<std::unique_ptr<Server>> Start(boost::asio::any_io_executor executor,
                                                 ServerOptions options, std::shared_ptr<Hub> hub);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    boost::asio::ip::tcp::endpoint LocalEndpoint() const;

    // Stops accepting and closes every connection; their sessions end on their own.
    void Stop();

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}

    std::shared_ptr<Impl> impl;
};

}  // namespace vesk::console
