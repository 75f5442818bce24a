#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "internal/plugin/agent/rate_limiter.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/error.hpp"

namespace vesk::plugin::agent {

inline constexpr uint16_t kDownloadPort = 8081;
inline constexpr size_t kDownloadChunkSize = size_t{1} << 20;
inline constexpr int kDownloadChunks = 128;
inline constexpr std::string_view kDownloadPath = "/download";
inline constexpr std::string_view kRateLimitMessage =
    "Rate limit exceeded: maximum 2 tests per IP within 10 minutes";
// Names the reverse proxies whose X-Forwarded-For and X-Real-IP headers are believed: IP
// addresses separated by commas or blanks. Unset or empty, the connection's own remote address
// identifies every client.
inline constexpr const char* kTrustedProxiesVariable = "VESK_TRUSTED_PROXIES";

// Addresses in canonical text form (IPv4-mapped IPv6 addresses as plain IPv4).
using TrustedProxies = std::vector<std::string>;

// Parses a list of addresses separated by commas or white space; names every entry that is
// not an IP address in the error.
Result<TrustedProxies> ParseTrustedProxies(std::string_view list);

// The trusted proxies named by VESK_TRUSTED_PROXIES; invalid entries are logged and skipped.
TrustedProxies TrustedProxiesFromEnvironment();

// The address that identifies a download's client. Headers count only when the peer is a
// trusted proxy: then the right-most X-Forwarded-For element that is not a trusted proxy
// itself (the left-most when all are), else X-Real-IP, else the peer.
std::string getClientIP(std::string_view peerAddress, std::string_view forwardedFor,
                        std::string_view realIP, const TrustedProxies& trustedProxies);

struct DownloadServerOptions {
    uint16_t port = kDownloadPort;  // 0 picks a free port
    TrustedProxies trustedProxies;
};

// The speed test's HTTP endpoint: GET (or any method) on "/download" streams 128 chunks of
// 1 MiB of fresh cryptographically secure random bytes, at most twice per client address
// within the limiter's window; every other path is 404. It listens on every local interface
// (IPv6 with IPv4-mapped clients where available) and serves until its io_context ends; each
// connection and download is a coroutine there, owning one 1 MiB buffer per download.
class DownloadServer {
public:
    // Binds and starts serving. Error "listen tcp :<port>: ..." when the port cannot be had.
    static Result<std::shared_ptr<DownloadServer>> Start(asio::any_io_executor executor,
                                                         std::shared_ptr<RateLimiter> limiter,
                                                         DownloadServerOptions options);

    // The port bound, useful when 0 was asked for.
    uint16_t Port() const;

    struct State;
    explicit DownloadServer(std::shared_ptr<State> state) : state(std::move(state)) {}

private:
    std::shared_ptr<State> state;
};

}  // namespace vesk::plugin::agent
