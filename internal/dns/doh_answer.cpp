#include "internal/dns/doh_answer.hpp"

#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace vesk::dns {

namespace {

constexpr std::int64_t kTypeA = 1;
constexpr std::int64_t kTypeAAAA = 28;

Error parseError(std::string_view why) {
    return Error::Wrap("failed to parse DoH response", Error(std::string(why)));
}

}  // namespace

Result<AddressList> ParseDoHAnswer(std::string_view body, std::string_view recordType) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    if (ec) {
        return parseError(ec.message());
    }
    const auto* object = doc.if_object();
    if (object == nullptr) {
        return parseError("response is not a JSON object");
    }
    std::int64_t wanted = 0;
    if (recordType == "A") {
        wanted = kTypeA;
    } else if (recordType == "AAAA") {
        wanted = kTypeAAAA;
    }

    AddressList addresses;
    const auto* answer = object->if_contains("Answer");
    if (answer == nullptr || answer->is_null()) {
        return addresses;
    }
    const auto* records = answer->if_array();
    if (records == nullptr) {
        return parseError("\"Answer\" is not an array");
    }
    for (const auto& item : *records) {
        const auto* record = item.if_object();
        if (record == nullptr) {
            return parseError("answer record is not an object");
        }
        // Both fields are checked before the record is judged, so a malformed record fails
        // the whole answer even when its type would have skipped it.
        std::int64_t type = 0;
        if (const auto* t = record->if_contains("type"); t != nullptr && !t->is_null()) {
            // Boost.JSON keeps numbers that fit as int64; a fraction or a number beyond
            // int64 is no record type.
            if (!t->is_int64()) {
                return parseError("answer record \"type\" is not an integer");
            }
            type = t->get_int64();
        }
        std::string_view data;
        if (const auto* d = record->if_contains("data"); d != nullptr && !d->is_null()) {
            if (!d->is_string()) {
                return parseError("answer record \"data\" is not a string");
            }
            data = d->get_string();
        }
        if (wanted == 0 || type != wanted) {
            continue;
        }
        if (auto address = ParseIPAddress(data)) {
            addresses.push_back(*address);
        }
    }
    return addresses;
}

}  // namespace vesk::dns
