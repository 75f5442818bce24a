#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/utils/error.hpp"

namespace vesk::agent {

// Limit on the whole opening handshake: name resolution, TCP connect, TLS and the upgrade.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};

// A server that vanished without closing is noticed by TCP keep-alive alone (the agent sends
// no pings and sets no read limit): probes start after this much silence and repeat as often.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

// Outgoing messages larger than this leave as several frames.
inline constexpr std::size_t kWriteBufferSize = 65536;
inline constexpr std::size_t kReadBufferSize = 65536;

struct DialOptions {
    std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
    // PEM certificates trusted for wss in addition to the system's roots.
    std::string extraTrustedCaPem;
};

// A Close frame that the server sent.
struct CloseStatus {
    // 1005 when the frame carried no status.
    uint16_t code = 0;
    std::string reason;

    // "close 1000 (normal closure)", followed by ": reason" when there is one.
    std::string Text() const;
};

// One WebSocket connection to the server. Held by std::shared_ptr: every run keeps the
// connection of its request and may write to it after it has ended; such writes fail at once.
class Connection {
public:
    virtual ~Connection() = default;

    // Writes one text message, whole. Messages leave one at a time in the order of the calls,
    // from any number of coroutines; each caller learns how its own write went. Fails at once
    // once the connection has been closed.
    virtual boost::asio::awaitable<Result<void>> Send(std::string message) = 0;

    // The next data message, text or binary. Answers Ping and Close frames while it waits.
    // After a Close frame from the server it fails with CloseStatus::Text(), and
    // ReceivedClose() tells the status. One reader at a time.
    virtual boost::asio::awaitable<Result<std::string>> Read() = 0;

    // The server's Close frame, once one has been read.
    virtual std::optional<CloseStatus> ReceivedClose() const = 0;

    // Ends the connection by closing the network connection, without a Close frame of our own.
    // Pending and later sends fail. Safe to call more than once.
    virtual void Close() = 0;
};

// Opens a connection to a "ws://host:port/path" or "wss://..." address with the header
// "X-Agent-Password". The host name is resolved on every call. Errors describe the failed
// step: address, lookup, connect, TLS, upgrade (with the HTTP status) or the time limit.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> DialServer(
    boost::asio::any_io_executor executor, std::string url, std::string password,
    DialOptions options);

}  // namespace vesk::agent
