#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/dns/ip_address.hpp"
#include "internal/dns/result_queue.hpp"
#include "internal/utils/error.hpp"

namespace vesk::dns {

// Text of the error returned when a resolution's deadline passes.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// The operating system's addresses for host, both families, in the order it gives them and
// without repeats. Waits no later than the deadline (error kDeadlineExceeded); error
// "lookup <host>: <reason>" when the lookup fails or finds nothing.
boost::asio::awaitable<Result<AddressList>> SystemResolve(std::string host, Deadline deadline);

}  // namespace vesk::dns
