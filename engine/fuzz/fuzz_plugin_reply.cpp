// The readers of the Shadowsocks plugin servers' answers under libFuzzer. The first byte picks the
// reader (simple-obfs http head, simple-obfs tls records, Mux.Cool frames) and the second the piece
// size and the output buffer's size. Each reader must never read past its input, never write past
// its output, and give the same bytes (or the same failure) however the input is cut.
#include "outbound/shadowsocks/plugin_codec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace plugin = talvexlabfw::shadowsocks::plugin;

namespace {

struct Outcome {
    std::vector<std::uint8_t> bytes;
    bool failed = false;
};

template <class Reader>
Outcome run(std::span<const std::uint8_t> input, std::size_t piece, std::size_t room) {
    Reader reader;
    Outcome outcome;
    std::vector<std::uint8_t> out(room);
    std::size_t offset = 0;
    std::vector<std::uint8_t> held;
    while (offset < input.size() || !held.empty()) {
        const std::size_t take = std::min(piece, input.size() - offset);
        held.insert(held.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
                    input.begin() + static_cast<std::ptrdiff_t>(offset + take));
        offset += take;
        // A copy of exactly the offered bytes: reading past it is caught by ASan.
        std::vector<std::uint8_t> exact(held);
        const auto result = reader.decode(exact, out);
        if (result.consumed > exact.size() || result.produced > out.size()) {
            std::abort();
        }
        outcome.bytes.insert(outcome.bytes.end(), out.begin(),
                             out.begin() + static_cast<std::ptrdiff_t>(result.produced));
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(result.consumed));
        if (result.error) {
            outcome.failed = true;
            return outcome;
        }
        if (result.consumed == 0 && result.produced == 0 && offset == input.size()) {
            break; // waiting for more input than there is
        }
    }
    return outcome;
}

struct HttpHead {
    plugin::ObfsHttpResponseReader reader;
    plugin::DecodeResult decode(std::span<const std::uint8_t> in, std::span<std::uint8_t>) {
        auto result = reader.consumeHead(in);
        if (reader.done()) {
            result.consumed = in.size(); // the stream's bytes pass through unread
        }
        return result;
    }
};

} // namespace

namespace {
template <class Reader> struct Adapter {
    Reader reader;
    plugin::DecodeResult decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
        return reader.decode(in, out);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const int mode = data[0] % 3;
    const std::size_t piece = 1 + data[1] % 64;
    const std::size_t room = 1 + (data[1] >> 6) * 5000;
    const std::span<const std::uint8_t> input(data + 2, size - 2);
    auto check = [&](auto tag) {
        using Reader = decltype(tag);
        const Outcome whole = run<Reader>(input, input.size() + 1, 70000);
        const Outcome pieces = run<Reader>(input, piece, room);
        if (whole.failed != pieces.failed || (!whole.failed && whole.bytes != pieces.bytes)) {
            std::abort();
        }
    };
    if (mode == 0) {
        check(HttpHead{});
    } else if (mode == 1) {
        check(Adapter<plugin::ObfsTlsReader>{});
    } else {
        check(Adapter<plugin::MuxReader>{});
    }
    return 0;
}
