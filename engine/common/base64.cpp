#include "common/base64.hpp"

#include <openssl/evp.h>

namespace talvexlabfw {
namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

std::string base64Encode(std::string_view data) {
    std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
    const int size =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // OpenSSL's decoder skips surrounding white space and takes anything after a '=' as more
    // padding; credentials must match exactly, so the text's form is checked here first.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::size_t padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2
                                : !text.empty() && text.back() == '='            ? 1
                                                                                 : 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!inAlphabet(text[i])) {
            return std::nullopt;
        }
    }
    if (padding == 2 && text.back() != '=') {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int size =
        EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (size < 0) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(size) - padding); // EVP_DecodeBlock counts padding as data
    return out;
}

} // namespace talvexlabfw
