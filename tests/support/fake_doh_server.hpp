#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vesk::test {

// One record of a DoH JSON answer: "type" (1 for A, 5 for CNAME, 28 for AAAA) and "data".
struct DohRecord {
    int type = 1;
    std::string data;
};

// How the fake server treats one query.
struct FakeDohReply {
    enum class Mode {
        Answer,  // send status and body after the delay
        Drop,    // close the connection without a response after the delay
        Hang,    // never answer; the connection stays open until the server goes away
    };
    Mode mode = Mode::Answer;
    int status = 200;
    std::vector<DohRecord> records;   // the "Answer" array, used when body is not set
    std::optional<std::string> body;  // sent as it is instead (broken JSON and the like)
    std::chrono::milliseconds delay{0};
};

// A DoH JSON server on 127.0.0.1 (an ephemeral port) for tests, running on the test's
// executor. It answers GET <path>?name=..&type=.. with the reply set for that name and type,
// or the default reply (status 200, no records). One request per connection. Destroying it
// closes the listener and every open connection.
class FakeDohServer {
public:
    struct Request {
        std::string target;  // as received, path and query
        std::string name;
        std::string type;
        std::string accept;  // the Accept header
    };

    explicit FakeDohServer(boost::asio::any_io_executor executor);
    ~FakeDohServer();
    FakeDohServer(const FakeDohServer&) = delete;
    FakeDohServer& operator=(const FakeDohServer&) = delete;

    // "http://127.0.0.1:<port>/resolve"
    std::string URL() const;

    void SetReply(std::string name, std::string type, FakeDohReply reply);
    void SetDefaultReply(FakeDohReply reply);

    // Every request received so far, in order of arrival.
    const std::vector<Request>& Requests() const;
    // Requests received for name (any type).
    std::size_t RequestsFor(const std::string& name) const;
    // Returns once at least count requests have arrived.
    boost::asio::awaitable<void> WaitForRequests(std::size_t count);

    // The JSON body of an answer with these records, as the real services format it.
    static std::string AnswerBody(const std::vector<DohRecord>& records);

    struct State;

private:
    std::shared_ptr<State> state;
};

}  // namespace vesk::test
