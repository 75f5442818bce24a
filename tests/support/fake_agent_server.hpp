#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::test {

struct FakeAgentServerOptions {
    // Serve wss with this certificate chain and key (PEM); plain ws when empty.
    std::string certificatePem;
    std::string privateKeyPem;
};

// The server side of the agent's WebSocket link, on 127.0.0.1 and an ephemeral port, run on
// the test's io_context. It takes one agent connection at a time, in the order the agent
// makes them, records the upgrade request and every message, and does what the test says.
// Operations throw (failing the test's coroutine) on unexpected network errors.
class FakeAgentServer {
public:
    explicit FakeAgentServer(boost::asio::io_context& io, FakeAgentServerOptions options = {});
    ~FakeAgentServer();
    FakeAgentServer(const FakeAgentServer&) = delete;
    FakeAgentServer& operator=(const FakeAgentServer&) = delete;

    uint16_t Port() const;

    // Takes the agent's next connection, reads its upgrade request and completes the upgrade.
    boost::asio::awaitable<void> AcceptUpgrade();
    // Takes the next connection and answers its upgrade request with this HTTP status.
    boost::asio::awaitable<void> RefuseUpgrade(unsigned status);
    // Takes the next TCP connection and never answers it.
    boost::asio::awaitable<void> AcceptSilently();
    // AcceptUpgrade, then reads the handshake and answers {"type":"handshake_ack"}.
    // Returns the handshake's raw text.
    boost::asio::awaitable<std::string> AcceptHandshake();

    // The last upgrade request's target and headers.
    std::string RequestTarget() const;
    std::optional<std::string> RequestHeader(std::string_view name) const;
    // The host name the agent asked for in TLS (SNI); empty when it sent none.
    std::string TlsServerName() const;

    boost::asio::awaitable<void> SendJson(const boost::json::value& message);
    boost::asio::awaitable<void> SendRaw(std::string text, bool binary = false);
    boost::asio::awaitable<void> SendPing(std::string payload);
    boost::asio::awaitable<void> SendPong(std::string payload);

    // The agent's next message as sent, or nothing when the agent disconnected first or the
    // time ran out.
    boost::asio::awaitable<std::optional<std::string>> NextMessage(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next message parsed as a JSON object; throws when there is none or it is no object.
    boost::asio::awaitable<boost::json::object> NextJson(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The payload of the agent's next Pong.
    boost::asio::awaitable<std::optional<std::string>> NextPong(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the agent's side of the current connection has ended; false on time-out.
    boost::asio::awaitable<bool> WaitDisconnected(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Sends a Close frame with the status and returns once the agent answered it or the
    // connection ended.
    boost::asio::awaitable<void> Close(uint16_t code);
    // The status of the agent's Close frame on the current connection, if it sent one.
    std::optional<uint16_t> AgentCloseCode() const;
    // Closes the TCP connection without a Close frame.
    void Drop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

}  // namespace vesk::test
