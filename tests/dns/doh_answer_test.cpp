/*
 * Checks ParseDoHAnswer, which turns a DNS-over-HTTPS JSON body into the address list for one
 * record type. Records of other types, such as a CNAME, and data that is not a plain address are
 * dropped while the rest keep their order; a missing or null Answer gives an empty list. Malformed
 * JSON or a field of the wrong JSON type makes it fail with a "failed to parse DoH response: "
 * prefix.
 */
#include "internal/dns/doh_answer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::dns {
namespace {

// Renders addresses as text so a whole list, order included, compares in one EXPECT_EQ.
std::vector<std::string> texts(const AddressList& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        out.push_back(a.to_string());
    }
    return out;
}

TEST(ParseDoHAnswer, KeepsAddressRecordsOfTheAskedTypeInOrder) {
    const std::string body = R"({"Status":0,"Answer":[
        {"name":"www.example.test.","type":5,"TTL":60,"data":"edge.example.test."},
        {"name":"edge.example.test.","type":1,"TTL":60,"data":"192.0.2.20"},
        {"name":"edge.example.test.","type":1,"TTL":60,"data":"192.0.2.10"}]})";
    auto got = ParseDoHAnswer(body, "A");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(texts(*got), (std::vector<std::string>{"192.0.2.20", "192.0.2.10"}));
}

TEST(ParseDoHAnswer, SkipsRecordsThatDoNotFit) {
    struct Case {
        const char* name;
        std::string body;
        const char* recordType;
        std::vector<std::string> want;
    };
    // Every case still parses; an address with a zone suffix, an out-of-range octet or a record
    // without fields is skipped rather than failing the whole body.
    const Case cases[] = {
        {"AAAA keeps type 28 only",
         R"({"Answer":[{"type":1,"data":"192.0.2.1"},{"type":28,"data":"2001:db8::2"}]})",
         "AAAA",
         {"2001:db8::2"}},
        {"unparsable data is skipped",
         R"({"Answer":[{"type":1,"data":"192.0.2.300"},{"type":1,"data":"192.0.2.3"}]})",
         "A",
         {"192.0.2.3"}},
        {"zone is no address", R"({"Answer":[{"type":28,"data":"fe80::1%eth0"}]})", "AAAA", {}},
        {"missing Answer", R"({"Status":3})", "A", {}},
        {"null Answer", R"({"Answer":null})", "A", {}},
        {"record without fields", R"({"Answer":[{}]})", "A", {}},
        {"other keys ignored",
         R"({"Status":2,"Comment":"x","Answer":[{"type":1,"data":"192.0.2.9"}]})",
         "A",
         {"192.0.2.9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ParseDoHAnswer(c.body, c.recordType);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(texts(*got), c.want);
    }
}

TEST(ParseDoHAnswer, RefusesBodiesThatAreNotTheExpectedJSON) {
    // Refused: broken or empty JSON, a top-level array, an Answer that is not an array, records
    // that are not objects, a type given as a string or fraction, non-string data, and text after
    // the closing brace.
    const char* bodies[] = {
        "{not json",
        "",
        "[1,2]",
        R"({"Answer":{"type":1}})",
        R"({"Answer":["192.0.2.1"]})",
        R"({"Answer":[{"type":"1","data":"192.0.2.1"}]})",
        R"({"Answer":[{"type":1.5,"data":"192.0.2.1"}]})",
        R"({"Answer":[{"type":1,"data":7}]})",
        R"({"Answer":[]} trailing)",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        auto got = ParseDoHAnswer(body, "A");
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Message().starts_with("failed to parse DoH response: "))
            << got.error().Message();
    }
}

}  // namespace
}  // namespace vesk::dns
