#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk {

namespace asio = boost::asio;

// Boost 1.81 has no default awaitable token, so we spell the two we use.
// kUseAwaitable throws on failure; kAsTuple hands the error code back as a value.
inline constexpr auto kUseAwaitable = asio::use_awaitable;
inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace vesk
