/*
 * Serves DNS-over-HTTPS JSON queries over plain HTTP on a loopback port, so resolver tests can
 * script the answers. The constructor spawns acceptLoop, which wraps each socket in a Connection
 * and spawns serve for it. serve reads one request, records it, wakes waiters, then answers, drops
 * or hangs according to the FakeDohReply found for its name and type. All coroutines share State
 * through shared_ptr, so it outlives the server object while any of them runs. Each coroutine
 * checks the closed flag after every wake-up.
 */
#include "tests/support/fake_doh_server.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/event.hpp"

namespace vesk::test {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Pairs one accepted socket with a timer on the same executor. The timer carries the reply delay
// and the hang, and it is the handle the destructor cancels to wake a waiting serve.
struct Connection {
    explicit Connection(tcp::socket socket)
        : stream(std::move(socket)), wait(stream.get_executor()) {}
    beast::tcp_stream stream;
    asio::steady_timer wait;
};

// Returns the value of key in the query, undecoded, or empty when it is absent. For
// "/resolve?name=a.test&type=A" with key "type", the first pass strips '?' and skips
// "name=a.test". The second pass strips '&' and returns "A". The '=' check keeps "name" from
// matching "names=x", and the first of duplicate keys wins.
std::string queryValue(std::string_view target, std::string_view key) {
    // Without a '?', find gives npos, min clamps it to the size, and the loop never runs.
    auto query = target.substr(std::min(target.find('?'), target.size()));
    while (!query.empty()) {
        query.remove_prefix(1);  // '?' or '&'
        auto pair = query.substr(0, query.find('&'));
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
            return std::string(pair.substr(key.size() + 1));
        }
        query.remove_prefix(pair.size());
    }
    return {};
}

}  // namespace

struct FakeDohServer::State {
    explicit State(asio::any_io_executor executor)
        : acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          requestArrived(executor) {}

    tcp::acceptor acceptor;
    // Keyed by the exact name and type text from the query and looked up when a request is read,
    // so SetReply affects only later requests.
    std::map<std::pair<std::string, std::string>, FakeDohReply> replies;
    FakeDohReply defaultReply;
    std::vector<Request> requests;
    utils::Event requestArrived;
    // Held weakly so that finished connections are freed; the destructor locks each one to cancel
    // its timer and close its stream.
    std::vector<std::weak_ptr<Connection>> connections;
    bool closed = false;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<FakeDohServer::State> state,
                            std::shared_ptr<Connection> connection) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [readEc, readBytes] =
        co_await http::async_read(connection->stream, buffer, request, kAsTuple);
    // A failed read, such as the client closing early, ends the connection with nothing recorded.
    if (readEc || state->closed) {
        co_return;
    }
    std::string target(request.target());
    FakeDohServer::Request seen{target, queryValue(target, "name"), queryValue(target, "type"),
                                std::string(request[http::field::accept])};
    auto found = state->replies.find({seen.name, seen.type});
    FakeDohReply reply = found != state->replies.end() ? found->second : state->defaultReply;
    state->requests.push_back(std::move(seen));
    // The request is recorded and signalled before any delay or hang, so tests can observe a query
    // that is never answered.
    state->requestArrived.Notify();

    if (reply.mode == FakeDohReply::Mode::Hang) {
        // Hang until the server is closed, whatever wakes the timer meanwhile.
        while (!state->closed) {
            connection->wait.expires_at(asio::steady_timer::time_point::max());
            co_await connection->wait.async_wait(kAsTuple);
        }
        co_return;
    }
    if (reply.delay.count() > 0) {
        connection->wait.expires_after(reply.delay);
        co_await connection->wait.async_wait(kAsTuple);
        // The destructor's cancel ends this wait early; the closed flag tells that apart from an
        // elapsed delay.
        if (state->closed) {
            co_return;
        }
    }
    if (reply.mode != FakeDohReply::Mode::Answer) {
        connection->stream.close();
        co_return;
    }

    // 11 is HTTP/1.1 in Beast's version encoding. The status is cast as it is, so a test can send
    // any code.
    http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
    response.set(http::field::content_type, "application/dns-json");
    response.body() = reply.body ? *reply.body : FakeDohServer::AnswerBody(reply.records);
    // Together with the send shutdown below, this ends each connection after one response.
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(connection->stream, response, kAsTuple);
    boost::system::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<FakeDohServer::State> state) {
    while (!state->closed) {
        auto [ec, socket] = co_await state->acceptor.async_accept(kAsTuple);
        if (ec || state->closed) {
            co_return;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        // Recorded before serve is spawned, so the destructor can reach the connection from the
        // moment it exists.
        state->connections.push_back(connection);
        logger::SpawnLogged(state->acceptor.get_executor(), serve(state, connection),
                            "fake DoH connection");
    }
}

}  // namespace

FakeDohServer::FakeDohServer(asio::any_io_executor executor)
    : state(std::make_shared<State>(executor)) {
    logger::SpawnLogged(executor, acceptLoop(state), "fake DoH accept loop");
}

FakeDohServer::~FakeDohServer() {
    // Set first, so every coroutine woken by the closes and cancellations below returns instead of
    // going on.
    state->closed = true;
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    // Wakes WaitForRequests callers so they see closed and return.
    state->requestArrived.Notify();
    for (const auto& weak : state->connections) {
        if (auto connection = weak.lock()) {
            connection->wait.cancel();
            connection->stream.close();
        }
    }
}

std::string FakeDohServer::URL() const {
    // This is the port the system chose for the acceptor's port 0.
    return fmt::format("http://127.0.0.1:{}/resolve", state->acceptor.local_endpoint().port());
}

void FakeDohServer::SetReply(std::string name, std::string type, FakeDohReply reply) {
    state->replies[{std::move(name), std::move(type)}] = std::move(reply);
}

void FakeDohServer::SetDefaultReply(FakeDohReply reply) {
    state->defaultReply = std::move(reply);
}

const std::vector<FakeDohServer::Request>& FakeDohServer::Requests() const {
    return state->requests;
}

// Names are compared exactly as parsed from the query, across all types.
std::size_t FakeDohServer::RequestsFor(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& request : state->requests) {
        count += request.name == name ? 1 : 0;
    }
    return count;
}

asio::awaitable<void> FakeDohServer::WaitForRequests(std::size_t count) {
    // Keeps the state alive should the server be destroyed while we wait.
    auto keep = state;
    // Rechecks after each wake and stops on close, so it can return with fewer than count requests
    // once the server is gone.
    while (keep->requests.size() < count && !keep->closed) {
        co_await keep->requestArrived.Wait();
    }
}

std::string FakeDohServer::AnswerBody(const std::vector<DohRecord>& records) {
    boost::json::array answer;
    for (const auto& record : records) {
        answer.push_back(boost::json::object{
            {"name", "example.test."}, {"type", record.type}, {"TTL", 300}, {"data", record.data}});
    }
    boost::json::object body{{"Status", 0}, {"TC", false}, {"RD", true}, {"RA", true}};
    if (!records.empty()) {
        body["Answer"] = std::move(answer);
    }
    return boost::json::serialize(body);
}

}  // namespace vesk::test
