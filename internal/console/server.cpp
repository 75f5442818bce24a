/*
 * Runs the console's single TCP listener, which serves the built-in page over HTTP and carries two
 * kinds of WebSocket: agents at kAgentPath and page clients at kPageSocketPath. Start binds the
 * acceptor and spawns acceptLoop, which spawns one session coroutine per connection. A session
 * reads HTTP requests until one targets a socket path, then hands the stream to serveAgent or
 * servePage, which upgrade it to a Peer and feed incoming messages to the shared Hub. Outgoing
 * messages reach peers through Sender callbacks that hold them weakly and queue the writes, and
 * Impl keeps a table of close callbacks that Stop runs.
 */
#include "internal/console/server.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <map>

#include "internal/agent/protocol.hpp"
#include "internal/console/access.hpp"
#include "internal/console/messages.hpp"
#include "internal/console/page.hpp"
#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/scope_exit.hpp"

namespace vesk::console {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using WebSocket = websocket::stream<beast::tcp_stream>;

// Requests carry no body we read; this only bounds what a client may make us buffer.
constexpr std::size_t kMaxRequestBody = 8 * 1024;
// Pause after a failed accept (out of descriptors, say), so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

std::string_view headerValue(const Request& request, std::string_view name) {
    auto field = request.find(name);
    return field == request.end() ? std::string_view{} : std::string_view(field->value());
}

// Plain-text answer for errors; it asks to close the connection, so the session ends after writing
// it even if the client wanted keep-alive.
Response textResponse(const Request& request, http::status status, std::string body) {
    Response response{status, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

// The page and its two assets, or the error for any other request; `path` is the target
// without its query.
Response pageResponse(const Request& request, std::string_view path) {
    struct Asset {
        std::string_view path;
        std::string_view contentType;
        std::string_view body;
    };
    const Asset assets[] = {
        {"/", "text/html; charset=utf-8", PageHtml()},
        {"/app.js", "text/javascript; charset=utf-8", PageScript()},
        {"/app.css", "text/css; charset=utf-8", PageStyle()},
    };
    // Linear search over the three assets; the path must match exactly, so "/index.html" or
    // "/app.js/" gets the 404.
    const Asset* asset = nullptr;
    for (const auto& candidate : assets) {
        if (candidate.path == path) {
            asset = &candidate;
        }
    }
    if (asset == nullptr) {
        return textResponse(request, http::status::not_found, "not found\n");
    }
    // The path is checked before the method, so a POST to an unknown path gets 404 rather than
    // 405.
    bool head = request.method() == http::verb::head;
    if (!head && request.method() != http::verb::get) {
        auto response =
            textResponse(request, http::status::method_not_allowed, "method not allowed\n");
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    Response response{http::status::ok, request.version()};
    response.set(http::field::content_type, asset->contentType);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    // Scripts and styles come only from our own files and never inline, so even text that
    // slipped into the page unescaped could not run.
    response.set("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                 "img-src 'self' data:; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'");
    response.body() = std::string(asset->body);
    // Unlike error answers, a served asset keeps the connection open when the request asked for
    // it, which lets the session loop read the next request.
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    // Content-Length was computed from the full body, so a HEAD answer reports the size a GET
    // would return while carrying no body.
    if (head) {
        response.body().clear();
    }
    return response;
}

// One upgraded connection. Its session coroutine reads; everything written goes through
// Send, which queues, so that the hub never waits for a slow peer.
class Peer : public std::enable_shared_from_this<Peer> {
public:
    // Takes over the session's stream. maxMessage caps any single incoming message, and outgoing
    // messages are sent as text.
    Peer(beast::tcp_stream stream, std::size_t maxMessage) : ws(std::move(stream)) {
        ws.read_message_max(maxMessage);
        ws.text(true);
        // The request's time limit no longer applies; the WebSocket keeps its own: pings
        // when idle, and an end to connections whose peer stopped answering.
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "vesk-console");
        }));
    }

    WebSocket& Socket() { return ws; }

    // Never waits for the network: the message is queued, and a writer coroutine is started only
    // when none is running. For example, three Sends in a row start one writeLoop, which writes
    // all three in order.
    void Send(std::string message) {
        if (closed) {
            return;
        }
        // Unwritten bytes are counted before queuing, so a peer that stops reading is dropped as
        // soon as its backlog would exceed kMaxQueuedBytes.
        queuedBytes += message.size();
        if (queuedBytes > kMaxQueuedBytes) {
            logger::Warnf("Dropping a connection that does not read its messages");
            Close();
            return;
        }
        queue.push_back(std::move(message));
        if (!writing) {
            writing = true;
            logger::SpawnLogged(ws.get_executor(), writeLoop(shared_from_this()),
                                "console websocket writer");
        }
    }

    // Closes the network connection; a pending read or write fails with it.
    void Close() {
        // Calling it again does nothing. Clearing the queue makes writeLoop stop after its current
        // write.
        if (closed) {
            return;
        }
        closed = true;
        queue.clear();
        beast::get_lowest_layer(ws).close();
    }

private:
    // The writer holds a shared_ptr, so the Peer outlives every write even if all other owners let
    // go. Each message is moved out of the queue first, so its buffer stays valid while Send
    // appends more during the await.
    static asio::awaitable<void> writeLoop(std::shared_ptr<Peer> self) {
        while (!self->queue.empty() && !self->closed) {
            std::string message = std::move(self->queue.front());
            self->queue.pop_front();
            auto [ec, written] = co_await self->ws.async_write(asio::buffer(message), kAsTuple);
            // Subtracted only after the write completes, so the backlog still counts the message
            // in flight.
            self->queuedBytes -= message.size();
            // A failed write closes the connection, which ends this loop and also fails the
            // session's pending read.
            if (ec) {
                self->Close();
            }
        }
        // Cleared once the queue is empty, so the next Send spawns a fresh writer.
        self->writing = false;
    }

    WebSocket ws;
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;
    bool writing = false;
    bool closed = false;
};

// The hub gets a callback that holds only a weak pointer: messages to a peer that is gone are
// silently dropped, and the hub's copy never keeps a connection alive.
Sender senderFor(const std::shared_ptr<Peer>& peer) {
    return [weak = std::weak_ptr<Peer>(peer)](std::string message) {
        if (auto alive = weak.lock()) {
            alive->Send(std::move(message));
        }
    };
}

}  // namespace

// Shared by the accept loop and every session, each holding a shared_ptr, so it outlives the
// Server object while coroutines still run.
struct Server::Impl {
    Impl(asio::any_io_executor executor, ServerOptions options, std::shared_ptr<Hub> hub)
        : executor(executor),
          options(std::move(options)),
          hub(std::move(hub)),
          acceptor(executor),
          pageAccess(this->options.listenAddress, this->options.port) {}

    asio::any_io_executor executor;
    ServerOptions options;
    std::shared_ptr<Hub> hub;
    tcp::acceptor acceptor;
    // Built from the configured port here, and rebuilt in Start once the real port is known.
    PageAccess pageAccess;
    // How to close each open connection, for Stop.
    std::map<std::uint64_t, std::function<void()>> open;
    // Connection keys start at 1 and only grow, so a closed connection's key is never reused in
    // the table.
    std::uint64_t nextConnection = 1;
    bool stopped = false;

    static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self);
    static asio::awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket socket);
    static asio::awaitable<void> serveAgent(std::shared_ptr<Impl> self, std::uint64_t connection,
                                            beast::tcp_stream& stream, Request request,
                                            std::string remote);
    static asio::awaitable<void> servePage(std::shared_ptr<Impl> self, std::uint64_t connection,
                                           beast::tcp_stream& stream, Request request,
                                           std::string remote);
    static asio::awaitable<void> refuse(beast::tcp_stream& stream, Response response);
    static asio::awaitable<std::shared_ptr<Peer>> upgrade(
        std::shared_ptr<Impl> self, std::uint64_t connection, beast::tcp_stream& stream,
        const Request& request, std::size_t maxMessage, std::string_view notAnUpgrade,
        std::string_view remote);
};

asio::awaitable<void> Server::Impl::acceptLoop(std::shared_ptr<Impl> self) {
    asio::steady_timer pause(self->executor);
    while (!self->stopped) {
        auto [ec, socket] = co_await self->acceptor.async_accept(kAsTuple);
        // Stop closes the acceptor, which fails the pending accept; checking here ends the loop
        // quietly instead of logging that error and pausing.
        if (self->stopped) {
            co_return;
        }
        if (ec) {
            logger::Warnf("Failed to accept a connection: {}", ec.message());
            pause.expires_after(kAcceptRetryDelay);
            co_await pause.async_wait(kAsTuple);
            continue;
        }
        // Output snapshots leave back to back; they must not wait for delayed ACKs.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        logger::SpawnLogged(self->executor, session(self, std::move(socket)), "console connection");
    }
}

// Serves one TCP connection: any number of page or asset requests while it is kept alive, then at
// most one WebSocket, whose coroutine owns the rest of the connection's life.
asio::awaitable<void> Server::Impl::session(std::shared_ptr<Impl> self, tcp::socket socket) {
    boost::system::error_code ec;
    auto remoteEndpoint = socket.remote_endpoint(ec);
    std::string remote =
        ec ? std::string("unknown peer")
           : HostPortText(remoteEndpoint.address().to_string(), remoteEndpoint.port());
    beast::tcp_stream stream(std::move(socket));
    std::uint64_t connection = self->nextConnection++;
    // Until an upgrade replaces it, Stop closes this connection through the stream that lives in
    // this coroutine's frame. The ScopeExit removes the entry on every exit path, so the stored
    // reference never outlives the stream.
    self->open[connection] = [&stream] { stream.close(); };
    ScopeExit untrack{[&] { self->open.erase(connection); }};

    beast::flat_buffer buffer;
    while (true) {
        // A fresh parser for each request, since a parser reads only one message; the body limit
        // rejects oversized bodies before they are buffered.
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxRequestBody);
        // Each request gets the full timeout again, so an idle kept-alive connection is dropped
        // when the timeout runs out.
        stream.expires_after(self->options.requestTimeout);
        auto [readEc, readSize] = co_await http::async_read(stream, buffer, parser, kAsTuple);
        if (readEc) {
            co_return;
        }
        Request request = parser.release();
        std::string_view path = request.target();
        // Routing ignores the query, so "/app.js?v=2" still serves the script.
        path = path.substr(0, path.find('?'));
        if (path == kAgentPath) {
            co_await serveAgent(self, connection, stream, std::move(request), remote);
            co_return;
        }
        if (path == kPageSocketPath) {
            co_await servePage(self, connection, stream, std::move(request), remote);
            co_return;
        }
        auto response = pageResponse(request, path);
        stream.expires_after(self->options.requestTimeout);
        auto [writeEc, written] = co_await http::async_write(stream, response, kAsTuple);
        // Shuts down only the sending side, so the written response is delivered before the
        // connection goes away with the session.
        if (writeEc || !response.keep_alive()) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

asio::awaitable<void> Server::Impl::refuse(beast::tcp_stream& stream, Response response) {
    // The peer may be gone already; it is told nothing more either way.
    co_await http::async_write(stream, response, kAsTuple);
    boost::system::error_code ignored;
    // Ending the send side tells the client that no more data follows; the session then returns
    // and the stream is dropped.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Upgrades an admitted request to a WebSocket connection that a shutdown closes; null when the
// request is no upgrade (answered with a 400 saying `notAnUpgrade`) or the handshake fails.
asio::awaitable<std::shared_ptr<Peer>> Server::Impl::upgrade(
    std::shared_ptr<Impl> self, std::uint64_t connection, beast::tcp_stream& stream,
    const Request& request, std::size_t maxMessage, std::string_view notAnUpgrade,
    std::string_view remote) {
    if (!websocket::is_upgrade(request)) {
        co_await refuse(
            stream, textResponse(request, http::status::bad_request, std::string(notAnUpgrade)));
        co_return nullptr;
    }
    auto peer = std::make_shared<Peer>(std::move(stream), maxMessage);
    std::weak_ptr<Peer> weakPeer = peer;
    // Replaces the session's close callback, which would now close a moved-from stream. The weak
    // pointer lets Stop skip a peer that is already destroyed.
    self->open[connection] = [weakPeer] {
        if (auto alive = weakPeer.lock()) {
            alive->Close();
        }
    };
    auto [acceptEc] = co_await peer->Socket().async_accept(request, kAsTuple);
    if (acceptEc) {
        logger::Warnf("Failed to upgrade the connection from {}: {}", remote, acceptEc.message());
        co_return nullptr;
    }
    co_return peer;
}

asio::awaitable<void> Server::Impl::serveAgent(std::shared_ptr<Impl> self, std::uint64_t connection,
                                               beast::tcp_stream& stream, Request request,
                                               std::string remote) {
    // The password is checked before anything else, so that nobody without it learns
    // more than the 401.
    auto password = request.find("X-Agent-Password");
    // Missing and wrong passwords get the same 401 body; only the log tells them apart.
    if (password == request.end() || !PasswordMatches(password->value(), self->options.password)) {
        logger::Warnf("Refused agent from {}: {} password", remote,
                      password == request.end() ? "missing" : "wrong");
        co_await refuse(stream, textResponse(request, http::status::unauthorized,
                                             "wrong or missing X-Agent-Password\n"));
        co_return;
    }
    auto peer = co_await upgrade(self, connection, stream, request, kMaxAgentMessage,
                                 "agents connect with a WebSocket upgrade\n", remote);
    if (!peer) {
        co_return;
    }
    std::weak_ptr<Peer> weakPeer = peer;
    auto& ws = peer->Socket();

    beast::flat_buffer buffer;
    // The agent must send its handshake within agentHandshakeTimeout. If the timer fires first, it
    // closes the peer, which fails the read below.
    asio::steady_timer deadline(self->executor, self->options.agentHandshakeTimeout);
    deadline.async_wait([weakPeer](boost::system::error_code ec) {
        // A cancelled timer reports an error, so only a real expiry closes the peer; the weak
        // pointer keeps the timer from holding the peer alive.
        if (!ec) {
            if (auto alive = weakPeer.lock()) {
                alive->Close();
            }
        }
    });
    auto [readEc, readSize] = co_await ws.async_read(buffer, kAsTuple);
    deadline.cancel();
    if (readEc) {
        logger::Warnf("Agent from {} sent no handshake: {}", remote, readEc.message());
        peer->Close();
        co_return;
    }
    auto handshake = DecodeHandshake(beast::buffers_to_string(buffer.data()));
    buffer.consume(readSize);
    if (!handshake) {
        logger::Warnf("Refused agent from {}: bad handshake: {}", remote, handshake.error());
        peer->Close();
        co_return;
    }
    // Queued before AddAgent, so this acknowledgement reaches the agent before anything the hub
    // sends through the new sender, since the peer writes in queue order.
    peer->Send(EncodeHandshakeAck());
    // Copied out because the handshake is moved into the hub just below, while the name is still
    // needed for logs.
    std::string name = handshake->Agent.Name;
    logger::Infof("Agent {} connected from {} with {} commands", name, remote,
                  handshake->Commands.size());
    AgentID agentID = self->hub->AddAgent(std::move(handshake).value(), remote, senderFor(peer));

    // Reads until the connection fails or is closed; a bad or unknown message is logged and
    // skipped, never treated as a reason to disconnect.
    while (true) {
        auto [ec, size] = co_await ws.async_read(buffer, kAsTuple);
        if (ec) {
            break;
        }
        auto text = beast::buffers_to_string(buffer.data());
        buffer.consume(size);
        auto response = DecodeCommandResponse(text);
        if (!response) {
            logger::Warnf("Unreadable message from agent {}: {}", name, response.error());
            continue;
        }
        if (response->Type != agent::kMessageCommandOutput) {
            logger::Warnf("Unknown message type from agent {}: {}", name, response->Type);
            continue;
        }
        self->hub->HandleAgentOutput(agentID, *response);
    }
    // Closes before removing, so the hub's sender for this agent already drops anything sent
    // during removal.
    peer->Close();
    self->hub->RemoveAgent(agentID);
    logger::Infof("Agent {} disconnected", name);
}

asio::awaitable<void> Server::Impl::servePage(std::shared_ptr<Impl> self, std::uint64_t connection,
                                              beast::tcp_stream& stream, Request request,
                                              std::string remote) {
    // Host and Origin are checked against the address and port PageAccess was built with, before
    // any upgrade; a missing header is passed as an empty view.
    if (!self->pageAccess.Allows(headerValue(request, "Host"), headerValue(request, "Origin"))) {
        logger::Warnf("Refused page connection from {}: foreign Host or Origin", remote);
        co_await refuse(stream, textResponse(request, http::status::forbidden,
                                             "only the console's own page may connect\n"));
        co_return;
    }
    auto peer = co_await upgrade(self, connection, stream, request, kMaxPageMessage,
                                 "expected a WebSocket upgrade\n", remote);
    if (!peer) {
        co_return;
    }
    auto& ws = peer->Socket();
    logger::Debugf("Page connected from {}", remote);
    PageID pageID = self->hub->AddPage(senderFor(peer));
    beast::flat_buffer buffer;
    while (true) {
        auto [ec, size] = co_await ws.async_read(buffer, kAsTuple);
        if (ec) {
            break;
        }
        auto text = beast::buffers_to_string(buffer.data());
        buffer.consume(size);
        self->hub->HandlePageMessage(pageID, text);
    }
    peer->Close();
    self->hub->RemovePage(pageID);
    logger::Debugf("Page from {} disconnected", remote);
}

std::string HostPortText(std::string_view host, std::uint16_t port) {
    return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                    : fmt::format("{}:{}", host, port);
}

// Each setup step runs only if every earlier one succeeded, so the first error code is the one
// reported, with the address and port in the message.
Result<std::unique_ptr<Server>> Server::Start(asio::any_io_executor executor, ServerOptions options,
                                              std::shared_ptr<Hub> hub) {
    std::string where = HostPortText(options.listenAddress, options.port);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.listenAddress, ec);
    if (ec) {
        return Error::FromCode(fmt::format("failed to listen on {}", where), ec);
    }
    auto impl = std::make_shared<Impl>(executor, std::move(options), std::move(hub));
    tcp::endpoint endpoint(address, impl->options.port);
    auto& acceptor = impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Lets a restarted console bind a port whose old connections still linger in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return Error::FromCode(fmt::format("failed to listen on {}", where), ec);
    }
    // With port 0 the page's origin is known only now.
    impl->pageAccess = PageAccess(impl->options.listenAddress, acceptor.local_endpoint().port());
    // Spawned only after the listener is ready and pageAccess holds the real port, so no
    // connection sees the configured placeholder.
    logger::SpawnLogged(executor, Impl::acceptLoop(impl), "console accept loop");
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
    Stop();
}

tcp::endpoint Server::LocalEndpoint() const {
    boost::system::error_code ec;
    return impl->acceptor.local_endpoint(ec);
}

void Server::Stop() {
    if (impl->stopped) {
        return;
    }
    impl->stopped = true;
    boost::system::error_code ignored;
    // Closing the acceptor wakes acceptLoop, which sees stopped and returns.
    impl->acceptor.close(ignored);
    // Closing ends sessions, which take themselves out of the table: close from a copy.
    auto open = impl->open;
    for (auto& [id, close] : open) {
        close();
    }
}

}  // namespace vesk::console
