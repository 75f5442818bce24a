#pragma once

#include <string_view>

#include "internal/dns/ip_address.hpp"
#include "internal/utils/error.hpp"

namespace vesk::dns {

// Addresses from a DoH JSON answer body, for record type "A" or "AAAA". Only the "Answer"
// array is read; records of another type (a CNAME, say) and data that is no address are
// skipped, and the order of the records is kept. A missing "Answer" gives an empty list.
// Error "failed to parse DoH response: ..." when the body is not such a JSON object.
Result<AddressList> ParseDoHAnswer(std::string_view body, std::string_view recordType);

}  // namespace vesk::dns
