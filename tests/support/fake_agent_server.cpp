/*
 * A local WebSocket server, plain or TLS, that tests drive as the agent's server. Each accepted
 * connection becomes a Session whose read loop pushes text messages, pongs and the disconnect into
 * a shared Events object and wakes any waiter. FakeAgentServer keeps one current session in Impl:
 * sends, closes and drops go to it, and the Next* calls and WaitDisconnected wait on its Events
 * with a timeout. A later accept replaces the session, and calls that need one throw logic_error
 * before the first accept.
 */
#include "tests/support/fake_agent_server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <functional>
#include <stdexcept>

#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/event.hpp"

namespace vesk::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// What one agent connection produced; waiters are woken on every change.
struct Events {
    explicit Events(asio::any_io_executor executor) : changed(executor) {}
    void Notify() { changed.Notify(); }

    // Rechecks ready after each wake-up, since a Notify may be for a change that does not satisfy
    // it; when the timer fires it returns ready's last value, so a condition met at the deadline
    // still counts.
    asio::awaitable<bool> WaitUntil(std::function<bool()> ready,
                                    std::chrono::milliseconds timeout) {
        asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
        while (!ready()) {
            // The || operator cancels whichever operation loses; index 0 is the event, 1 the
            // timer.
            auto woken = co_await (changed.Wait() || deadline.async_wait(kAsTuple));
            if (woken.index() == 1) {
                co_return ready();
            }
        }
        co_return true;
    }

    // The oldest entry of one of the queues below, once there is one; none at the time limit
    // or when the agent has gone.
    asio::awaitable<std::optional<std::string>> Next(std::deque<std::string> Events::*queue,
                                                     std::chrono::milliseconds timeout) {
        auto self = this;
        // The result is ignored and the queue checked directly, so after a disconnect any queued
        // messages are still handed out before none is reported.
        co_await WaitUntil([&] { return !(self->*queue).empty() || disconnected; }, timeout);
        if ((this->*queue).empty()) {
            co_return std::nullopt;
        }
        auto entry = std::move((this->*queue).front());
        (this->*queue).pop_front();
        co_return entry;
    }

    utils::Event changed;
    std::deque<std::string> messages;
    // Filled by the control callback, not the read loop.
    std::deque<std::string> pongs;
    // Set once by the read loop when reading fails, never reset.
    bool disconnected = false;
    // Set only when the agent's close frame carried a code; stays empty after a bare drop.
    std::optional<uint16_t> agentCloseCode;
};

// Lets Impl hold a plain or a TLS connection behind one type.
class Session {
public:
    virtual ~Session() = default;
    virtual asio::awaitable<void> Write(std::string text, bool binary) = 0;
    virtual asio::awaitable<void> Ping(std::string payload) = 0;
    virtual asio::awaitable<void> Pong(std::string payload) = 0;
    virtual asio::awaitable<void> Close(uint16_t code) = 0;
    virtual void Drop() = 0;
    std::shared_ptr<Events> events;
};

template <class NextLayer>
class WebSocketSession final : public Session,
                               public std::enable_shared_from_this<WebSocketSession<NextLayer>> {
public:
    explicit WebSocketSession(tcp::socket socket) : ws(std::move(socket)) { init(); }
    WebSocketSession(tcp::socket socket, ssl::context& context) : ws(std::move(socket), context) {
        init();
    }

    websocket::stream<NextLayer> ws;

    // shared_from_this needs the session owned by a shared_ptr, so this is called only after
    // make_shared.
    void StartReading() {
        asio::co_spawn(ws.get_executor(), readLoop(this->shared_from_this()), asio::detached);
    }

    asio::awaitable<void> Write(std::string text, bool binary) override {
        // Holding self keeps the session alive until the write ends, even if the server replaces
        // it meanwhile.
        auto self = this->shared_from_this();
        // The mode stays set on the stream, so it applies to this and later writes.
        ws.binary(binary);
        co_await ws.async_write(asio::buffer(text), kUseAwaitable);
    }

    asio::awaitable<void> Ping(std::string payload) override {
        auto self = this->shared_from_this();
        // ping_data holds at most 125 bytes, and c_str stops at the first NUL byte.
        co_await ws.async_ping(websocket::ping_data(payload.c_str()), kUseAwaitable);
    }

    asio::awaitable<void> Pong(std::string payload) override {
        auto self = this->shared_from_this();
        co_await ws.async_pong(websocket::ping_data(payload.c_str()), kUseAwaitable);
    }

    asio::awaitable<void> Close(uint16_t code) override {
        auto self = this->shared_from_this();
        // The agent may end the connection instead of answering; both are fine here.
        co_await ws.async_close(websocket::close_reason(code), kAsTuple);
    }

    // Closes the socket with no close frame; the read loop then fails and marks the connection
    // disconnected.
    void Drop() override { beast::get_lowest_layer(ws).close(); }

private:
    void init() {
        events = std::make_shared<Events>(ws.get_executor());
        // Zero lifts the message size limit, so a long stream of output arrives as one message.
        ws.read_message_max(0);
        // Captures the Events pointer, not this, so the stream's callback keeps no reference to
        // its own session.
        ws.control_callback(
            [events = events](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::pong) {
                    events->pongs.emplace_back(payload);
                    events->Notify();
                }
            });
    }

    // Takes the shared_ptr by value so the session lives as long as the loop does.
    static asio::awaitable<void> readLoop(std::shared_ptr<WebSocketSession> self) {
        beast::flat_buffer buffer;
        while (true) {
            auto [ec, size] = co_await self->ws.async_read(buffer, kAsTuple);
            if (ec) {
                // Stays none when the connection ended without a close frame.
                if (self->ws.reason().code != websocket::close_code::none) {
                    self->events->agentCloseCode = self->ws.reason().code;
                }
                self->events->disconnected = true;
                self->events->Notify();
                co_return;
            }
            // Each whole message is queued; consume empties the buffer for the next read.
            self->events->messages.push_back(beast::buffers_to_string(buffer.data()));
            buffer.consume(size);
            self->events->Notify();
        }
    }
};

}  // namespace

// Shared with every running coroutine through auto self = impl, so it outlives calls still
// awaiting.
struct FakeAgentServer::Impl {
    explicit Impl(asio::io_context& io) : acceptor(io) {}

    tcp::acceptor acceptor;
    // Null means the server speaks plain WebSocket.
    std::unique_ptr<ssl::context> tls;
    std::shared_ptr<Session> session;
    // Accepted sockets held open and never read, so the agent sees a connection that never
    // answers.
    std::vector<tcp::socket> silent;
    std::string target;
    std::string serverName;
    std::vector<std::pair<std::string, std::string>> headers;

    // Accepts a connection, does TLS, reads the upgrade request; the session is not yet open.
    template <class NextLayer>
    asio::awaitable<std::shared_ptr<WebSocketSession<NextLayer>>> takeConnection(
        http::request<http::string_body>& request) {
        auto socket = co_await acceptor.async_accept(kUseAwaitable);
        // Small frames back to back would otherwise wait for delayed acknowledgements.
        socket.set_option(tcp::no_delay(true));
        std::shared_ptr<WebSocketSession<NextLayer>> next;
        // The TLS handshake must come before the HTTP request, and the name the agent sent for SNI
        // is recorded on the way.
        if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
            next = std::make_shared<WebSocketSession<NextLayer>>(std::move(socket));
        } else {
            next = std::make_shared<WebSocketSession<NextLayer>>(std::move(socket), *tls);
            co_await next->ws.next_layer().async_handshake(ssl::stream_base::server, kUseAwaitable);
            const char* name = SSL_get_servername(next->ws.next_layer().native_handle(),
                                                  TLSEXT_NAMETYPE_host_name);
            serverName = name != nullptr ? name : "";
        }
        beast::flat_buffer buffer;
        // Reads the upgrade request through the next layer so its target and headers are stored
        // before accepting or refusing it.
        co_await http::async_read(next->ws.next_layer(), buffer, request, kUseAwaitable);
        target = std::string(request.target());
        // Cleared so the headers always belong to the latest connection.
        headers.clear();
        for (const auto& field : request) {
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        co_return next;
    }

    template <class NextLayer>
    asio::awaitable<void> accept() {
        http::request<http::string_body> request;
        auto next = co_await takeConnection<NextLayer>(request);
        // The session is replaced only after the upgrade succeeds, so a failed accept leaves the
        // previous one current.
        co_await next->ws.async_accept(request, kUseAwaitable);
        session = next;
        next->StartReading();
    }

    template <class NextLayer>
    asio::awaitable<void> refuse(unsigned status) {
        http::request<http::string_body> request;
        auto next = co_await takeConnection<NextLayer>(request);
        // 11 is HTTP/1.1.
        http::response<http::string_body> response{static_cast<http::status>(status), 11};
        response.body() = "refused\n";
        response.prepare_payload();
        co_await http::async_write(next->ws.next_layer(), response, kUseAwaitable);
        next->Drop();
    }

    Session& current() {
        if (!session) {
            throw std::logic_error("no agent connection yet");
        }
        return *session;
    }
};

// Port 0 lets the system choose a free port, which Port() reports; an empty certificate leaves the
// server plain.
FakeAgentServer::FakeAgentServer(asio::io_context& io, FakeAgentServerOptions options)
    : impl(std::make_shared<Impl>(io)) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    if (!options.certificatePem.empty()) {
        impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl->tls->use_certificate_chain(asio::buffer(options.certificatePem));
        impl->tls->use_private_key(asio::buffer(options.privateKeyPem), ssl::context::pem);
    }
}

// Drops the current connection so its read loop ends.
FakeAgentServer::~FakeAgentServer() {
    if (impl->session) {
        impl->session->Drop();
    }
}

uint16_t FakeAgentServer::Port() const {
    return impl->acceptor.local_endpoint().port();
}

asio::awaitable<void> FakeAgentServer::AcceptUpgrade() {
    auto self = impl;
    if (self->tls) {
        co_await self->accept<beast::ssl_stream<beast::tcp_stream>>();
    } else {
        co_await self->accept<beast::tcp_stream>();
    }
}

asio::awaitable<void> FakeAgentServer::RefuseUpgrade(unsigned status) {
    auto self = impl;
    if (self->tls) {
        co_await self->refuse<beast::ssl_stream<beast::tcp_stream>>(status);
    } else {
        co_await self->refuse<beast::tcp_stream>(status);
    }
}

// Takes the TCP connection only, with no TLS and no upgrade.
asio::awaitable<void> FakeAgentServer::AcceptSilently() {
    auto self = impl;
    self->silent.push_back(co_await self->acceptor.async_accept(kUseAwaitable));
}

// Throws runtime_error if the agent sends nothing in time, then acknowledges and returns the
// handshake text.
asio::awaitable<std::string> FakeAgentServer::AcceptHandshake() {
    co_await AcceptUpgrade();
    auto handshake = co_await NextMessage();
    if (!handshake) {
        throw std::runtime_error("the agent sent no handshake");
    }
    co_await SendRaw(R"({"type":"handshake_ack"})");
    co_return *handshake;
}

std::string FakeAgentServer::RequestTarget() const {
    return impl->target;
}

// Matches case-insensitively and returns the first header with that name.
std::optional<std::string> FakeAgentServer::RequestHeader(std::string_view name) const {
    for (const auto& [key, value] : impl->headers) {
        if (beast::iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

asio::awaitable<void> FakeAgentServer::SendJson(const boost::json::value& message) {
    co_await SendRaw(boost::json::serialize(message));
}

asio::awaitable<void> FakeAgentServer::SendRaw(std::string text, bool binary) {
    co_await impl->current().Write(std::move(text), binary);
}

std::string FakeAgentServer::TlsServerName() const {
    return impl->serverName;
}

asio::awaitable<void> FakeAgentServer::SendPong(std::string payload) {
    co_await impl->current().Pong(std::move(payload));
}

asio::awaitable<void> FakeAgentServer::SendPing(std::string payload) {
    co_await impl->current().Ping(std::move(payload));
}

asio::awaitable<std::optional<std::string>> FakeAgentServer::NextMessage(
    std::chrono::milliseconds timeout) {
    co_return co_await impl->current().events->Next(&Events::messages, timeout);
}

// Throws on timeout and on a message that is not an object; boost::json::parse throws on invalid
// JSON.
asio::awaitable<boost::json::object> FakeAgentServer::NextJson(std::chrono::milliseconds timeout) {
    auto message = co_await NextMessage(timeout);
    if (!message) {
        throw std::runtime_error("no message from the agent");
    }
    auto value = boost::json::parse(*message);
    if (!value.is_object()) {
        throw std::runtime_error("the agent's message is not a JSON object: " + *message);
    }
    co_return value.get_object();
}

asio::awaitable<std::optional<std::string>> FakeAgentServer::NextPong(
    std::chrono::milliseconds timeout) {
    co_return co_await impl->current().events->Next(&Events::pongs, timeout);
}

asio::awaitable<bool> FakeAgentServer::WaitDisconnected(std::chrono::milliseconds timeout) {
    auto self = impl;
    auto events = self->current().events;
    bool disconnected = co_await events->WaitUntil([&] { return events->disconnected; }, timeout);
    co_return disconnected;
}

asio::awaitable<void> FakeAgentServer::Close(uint16_t code) {
    co_await impl->current().Close(code);
}

std::optional<uint16_t> FakeAgentServer::AgentCloseCode() const {
    // Unlike the other calls, does not throw before the first connection; it returns none.
    return impl->session ? impl->session->events->agentCloseCode : std::nullopt;
}

void FakeAgentServer::Drop() {
    impl->current().Drop();
}

}  // namespace vesk::test
