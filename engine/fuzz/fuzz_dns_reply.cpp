// DNS replies from the network: never a crash or a read past the input, and the addresses taken
// are always of the asked family. The id comes from the input itself and one question name is
// asked, so that inputs reach the records past the header and the question.
#include "dns/message.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace talvexlabfw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    for (auto type : {dns::RecordType::a, dns::RecordType::aaaa}) {
        auto reply = dns::parseReply(std::span(data, size), id, "www.example.test", type);
        if (!reply) {
            continue;
        }
        for (const auto &address : reply->addresses) {
            if (address.is_v4() != (type == dns::RecordType::a)) {
                std::abort();
            }
        }
    }
    return 0;
}
