// Base64 as HTTP Basic credentials carry it: exact texts decode, anything a lenient decoder would
// let through (white space, data after padding, short groups) is refused.
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using talvexlabfw::base64Decode;
using talvexlabfw::base64Encode;

TEST(Base64, DecodesExactTextsAndRefusesTheRest) {
    const struct {
        std::string text;
        std::optional<std::string> plain;
    } cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWxpY2U6czNjcmV0", "alice:s3cret"},
        {"AP8A/w==", std::string("\0\xff\0\xff", 4)},
        {"YQ=a", std::nullopt},     // data after padding
        {"Y===", std::nullopt},     // three padding characters
        {"====", std::nullopt},     // nothing but padding
        {" YWJj", std::nullopt},    // white space
        {"YWJj\n", std::nullopt},   // a line end
        {"YW Jj", std::nullopt},    // white space inside
        {"YWJ", std::nullopt},      // a short group
        {"YW*j", std::nullopt},     // outside the alphabet
        {"YQ==YQ==", std::nullopt}, // padding before the end
        {"YW-_", std::nullopt},     // the URL-safe alphabet
    };
    for (const auto &c : cases) {
        EXPECT_EQ(base64Decode(c.text), c.plain) << '"' << c.text << '"';
    }
}

TEST(Base64, EveryLengthRoundTrips) {
    std::string plain;
    for (int size = 0; size < 70; ++size) {
        const std::string text = base64Encode(plain);
        EXPECT_EQ(text.size(), (plain.size() + 2) / 3 * 4);
        EXPECT_EQ(base64Decode(text), plain) << size;
        plain += static_cast<char>(size * 37 + 11);
    }
    EXPECT_EQ(base64Encode("alice:s3cret"), "YWxpY2U6czNjcmV0");
}
