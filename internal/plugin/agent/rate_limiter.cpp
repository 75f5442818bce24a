#include "internal/plugin/agent/rate_limiter.hpp"

#include <utility>

namespace vesk::plugin::agent {

RateLimiter::RateLimiter(Now now, Clock::duration window, int limit)
    : now(std::move(now)), window(window), limit(limit), lastSweep(this->now()) {}

bool RateLimiter::AllowRequest(std::string_view clientIP) {
    auto t = now();
    auto cutoff = t - window;
    // Entries of clients that never come back would otherwise stay forever; one pass per window
    // keeps the table to the clients of roughly the last two windows.
    if (t - lastSweep >= window) {
        sweep(cutoff);
        lastSweep = t;
    }

    auto& times = requests[std::string(clientIP)];
    // A time exactly at the cutoff has left the window.
    while (!times.empty() && times.front() <= cutoff) {
        times.pop_front();
    }
    if (static_cast<int>(times.size()) >= limit) {
        return false;
    }
    times.push_back(t);
    return true;
}

void RateLimiter::sweep(Clock::time_point cutoff) {
    std::erase_if(requests, [cutoff](const auto& entry) {
        return entry.second.empty() || entry.second.back() <= cutoff;
    });
}

}  // namespace vesk::plugin::agent
