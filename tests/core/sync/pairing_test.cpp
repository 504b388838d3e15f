// Reading a pasted pairing code: each refusal at its step, and what is taken as it stands.
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/sync/pairing.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

// A valid key is 64 hex digits; the cases below vary its length and its last character.
const std::string kKey(64, 'c');

std::string url_code(std::string_view json) { return base64_encode(json, Base64::url); }

// v goes in as raw JSON, so a case can pass the number 1 or, with its own quotes, the string "1".
std::string code_json(const std::string& v, const std::string& key) {
    return R"({"v":)" + v + R"(,"key":")" + key + R"(","node":{"id":"pc-1","name":"One","addresses":[],"ts":""},"relay":null})";
}

TEST(PairingCode, RefusalsSayWhichStepFailed) {
    struct Case {
        std::string pasted;
        const char* error;
    };
    // The checks run in order: the characters, then the JSON and its types, then the values. Blank
    // text has no wrong character and so fails only at parsing. Version 256 fails to parse while 2
    // parses and is refused as a value, which fits a field of 8 bits. Padding with "==" is refused
    // too.
    const std::vector<Case> cases = {
        {"", kPairingCodeDidNotParse},
        {"   ", kPairingCodeDidNotParse},
        {"abc!def", kNotAPairingCode},
        {url_code(code_json("1", kKey)) + "==", kNotAPairingCode},
        {base64_encode("\xfb\xff" + code_json("1", kKey)), kNotAPairingCode},  // "+" and "/" of standard base64
        {url_code("[1,2"), kPairingCodeDidNotParse},
        {url_code(code_json("\"1\"", kKey)), kPairingCodeDidNotParse},
        {url_code(code_json("256", kKey)), kPairingCodeDidNotParse},
        {url_code(code_json("2", kKey)), kPairingCodeInvalid},
        {url_code(code_json("0", kKey)), kPairingCodeInvalid},
        {url_code(code_json("1", std::string(62, 'c'))), kPairingCodeInvalid},
        {url_code(code_json("1", std::string(66, 'c'))), kPairingCodeInvalid},
        {url_code(code_json("1", std::string(63, 'c') + "g")), kPairingCodeInvalid},
        {url_code(code_json("1", std::string(63, 'c') + " ")), kPairingCodeInvalid},
    };
    for (const Case& c : cases) EXPECT_EQ(test::error_of([&] { read_pairing_code(c.pasted); }), c.error) << c.pasted;
}

TEST(PairingCode, WhiteSpaceAroundIsDroppedAndTheKeyKeptAsWritten) {
    const std::string upper(64, 'C');
    // The trimming has to know the no-break space U+00A0 as well as ASCII white space.
    PairCode code = read_pairing_code("\u00a0 \n" + url_code(code_json("1", upper)) + "\r\n\t");
    EXPECT_EQ(code.key, upper);
    EXPECT_EQ(code.node.id, "pc-1");
    EXPECT_FALSE(code.relay);

    PairCode made;
    made.key = kKey;
    made.node = Hello{"pc-2", "Two", {"10.0.0.2:7788"}, "2026-01-01T00:00:00+00:00"};
    made.relay = "https://relay.example";
    // Writing a code and reading it back must lose nothing, the address and the relay included.
    EXPECT_EQ(read_pairing_code(pairing_code_text(made)), made);
}

}  // namespace
}  // namespace corvane
