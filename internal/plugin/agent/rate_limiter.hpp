#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::plugin::agent {

inline constexpr auto kDownloadWindow = std::chrono::seconds(600);
inline constexpr int kDownloadsPerWindow = 2;

// Allows each client address a fixed number of requests per sliding window. Refused requests
// are not recorded, so hammering does not push a client's window forward. Used from the
// agent's one thread only.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit RateLimiter(Now now = Clock::now, Clock::duration window = kDownloadWindow,
                         int limit = kDownloadsPerWindow);

    // Records the request and returns true, unless the address already made `limit` requests
    // strictly within the last `window`.
    bool AllowRequest(std::string_view clientIP);

    // Addresses with an entry; entries whose times all left the window go in the next sweep.
    size_t TrackedAddresses() const { return requests.size(); }

private:
    void sweep(Clock::time_point cutoff);

    Now now;
    Clock::duration window;
    int limit;
    std::unordered_map<std::string, std::deque<Clock::time_point>> requests;
    Clock::time_point lastSweep;
};

}  // namespace vesk::plugin::agent
