/*
 * Turns a host name into the bytes of a DNS query and a reply's bytes back into addresses and a
 * lifetime. Both directions bring names to one lowercase text form, which is what lets the
 * question and the record owners be compared as plain strings. Replies are walked strictly front
 * to back by a Reader: header, question, answers, then the authority section if no address was
 * found. readRecord leaves the reader at the following record, so a section can be read only after
 * the ones before it. The first malformed piece reached makes the whole reply come back empty.
 */
#include "dns/message.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace talvexlabfw::dns {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameSize = 253; // text form, without the trailing dot
constexpr std::size_t kMaxLabelSize = 63;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kFlagReply = 0x8000;
constexpr std::uint16_t kFlagOpcode = 0x7800;
constexpr std::uint16_t kFlagTruncated = 0x0200;
constexpr std::uint16_t kFlagRecursionDesired = 0x0100;
constexpr int kMaxChain = 16; // CNAME hops followed inside one reply

// Changes ASCII letters only and ignores the locale, so bytes above 0x7f keep their value.
// normalizeName and Reader::name both use it, which makes their results comparable.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void put16(std::vector<std::uint8_t> &out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Reads big-endian integers from a message, failing (instead of reading past it) at its end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> message) : message_(message) {}

    std::size_t position() const { return position_; }
    // Does no check of its own: the offset must lie within the message. The callers pass a
    // dataStart that readRecord has already confirmed.
    void seek(std::size_t position) { position_ = position; }
    bool skip(std::size_t count) {
        if (message_.size() - position_ < count) {
            return false;
        }
        position_ += count;
        return true;
    }
    std::optional<std::uint16_t> u16() {
        if (message_.size() - position_ < 2) {
            return std::nullopt;
        }
        auto value = static_cast<std::uint16_t>(message_[position_] << 8 | message_[position_ + 1]);
        position_ += 2;
        return value;
    }
    std::optional<std::uint32_t> u32() {
        // A failed high half skips the second read, so testing low alone covers both.
        auto high = u16();
        auto low = high ? u16() : std::nullopt;
        if (!low) {
            return std::nullopt;
        }
        return std::uint32_t{*high} << 16 | *low;
    }

    // A possibly compressed name, in the normalized text form. Pointers must point backwards, so
    // a loop of pointers cannot exist. A dot or backslash inside a label is escaped, so such a
    // label never equals a name of ordinary labels.
    std::optional<std::string> name() {
        std::string text;
        std::size_t at = position_;
        std::optional<std::size_t> after; // where the reader continues once a pointer was followed
        std::size_t wireSize = 0;
        while (true) {
            if (at >= message_.size()) {
                return std::nullopt;
            }
            const std::uint8_t length = message_[at];
            if ((length & 0xc0) == 0xc0) {
                if (at + 1 >= message_.size()) {
                    return std::nullopt;
                }
                // The low six bits of the first byte and the whole second byte form an offset from
                // the message start: c0 0c gives 12, the first byte after the header.
                const std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | message_[at + 1];
                if (target >= at) {
                    return std::nullopt;
                }
                // Only the first pointer counts, because the name's own bytes end there. Later
                // jumps happen inside data the reader has already passed.
                if (!after) {
                    after = at + 2;
                }
                at = target;
                continue;
            }
            if (length & 0xc0) {
                return std::nullopt; // the reserved label kinds
            }
            if (length == 0) {
                break;
            }
            wireSize += 1u + length;
            // The size cap also bounds the walk: labels read after a jump move forward again and
            // may arrive at the same pointer, but each round adds to wireSize until it passes 255.
            if (wireSize > 255 || message_.size() - at - 1 < length) {
                return std::nullopt;
            }
            if (!text.empty()) {
                text += '.';
            }
            for (std::size_t i = 0; i < length; ++i) {
                const char c = static_cast<char>(message_[at + 1 + i]);
                if (c == '.' || c == '\\') {
                    text += '\\';
                }
                text += lower(c);
            }
            at += 1u + length;
        }
        // Without a pointer, at stands on the closing zero byte, hence the extra one. The root
        // name gives an empty string, not a failure.
        position_ = after ? *after : at + 1;
        return text;
    }

private:
    std::span<const std::uint8_t> message_;
    // Must stay at or below message_.size(): the checks subtract it in unsigned arithmetic, and a
    // larger value would wrap to a huge remaining count.
    std::size_t position_ = 0;
};

struct Record {
    std::string owner;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint32_t ttl = 0;
    // An offset into the whole message rather than a copy of the data, since names inside the data
    // may point back to earlier parts of the message.
    std::size_t dataStart = 0;
    std::uint16_t dataSize = 0;
};

std::optional<Record> readRecord(Reader &reader) {
    Record record;
    auto owner = reader.name();
    // Each read runs only if the one before it succeeded, so the single test of size below covers
    // all five fields.
    auto type = owner ? reader.u16() : std::nullopt;
    auto klass = type ? reader.u16() : std::nullopt;
    auto ttl = klass ? reader.u32() : std::nullopt;
    auto size = ttl ? reader.u16() : std::nullopt;
    if (!size) {
        return std::nullopt;
    }
    record.owner = std::move(*owner);
    record.type = *type;
    record.klass = *klass;
    // A TTL with the top bit set counts as zero.
    record.ttl = *ttl & 0x80000000u ? 0 : *ttl;
    record.dataStart = reader.position();
    record.dataSize = *size;
    // Proves that the data lies inside the message, which parseReply relies on when it cuts spans
    // from dataStart and dataSize.
    if (!reader.skip(*size)) {
        return std::nullopt;
    }
    return record;
}

// The address of an A or AAAA record's data; nothing when its size is not the family's.
std::optional<boost::asio::ip::address> addressFrom(std::span<const std::uint8_t> data, RecordType type) {
    if (type == RecordType::a && data.size() == 4) {
        boost::asio::ip::address_v4::bytes_type bytes{};
        std::copy(data.begin(), data.end(), bytes.begin());
        return boost::asio::ip::address_v4(bytes);
    }
    if (type == RecordType::aaaa && data.size() == 16) {
        boost::asio::ip::address_v6::bytes_type bytes{};
        std::copy(data.begin(), data.end(), bytes.begin());
        return boost::asio::ip::address_v6(bytes);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> normalizeName(std::string_view name) {
    // Drops one dot only; "a.." becomes "a." and is refused at the end for its empty last label.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > kMaxNameSize) {
        return std::nullopt;
    }
    std::string text;
    text.reserve(name.size());
    std::size_t label = 0;
    // label counts the bytes since the last dot. A backslash is refused because Reader::name uses
    // it as its escape mark; control characters and spaces are refused too, while bytes above 0x7f
    // pass.
    for (char c : name) {
        if (c == '.') {
            if (label == 0) {
                return std::nullopt;
            }
            label = 0;
        } else if (++label > kMaxLabelSize || c == '\\' || static_cast<unsigned char>(c) <= ' ') {
            return std::nullopt;
        }
        text += lower(c);
    }
    if (label == 0) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> buildQuery(std::uint16_t id, std::string_view name,
                                                    RecordType type) {
    auto normalized = normalizeName(name);
    if (!normalized) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> query;
    // On the wire a name takes its text size plus 2: each dot becomes a length byte, and the first
    // length and the closing zero are extra. "a.bc" (4) becomes 1 a 2 b c 0 (6). Then come 4 bytes
    // of type and class and 11 of EDNS0 record.
    query.reserve(kHeaderSize + normalized->size() + 2 + 4 + 11);
    put16(query, id);
    put16(query, kFlagRecursionDesired);
    put16(query, 1); // one question
    put16(query, 0);
    put16(query, 0);
    put16(query, 1); // the EDNS0 record
    std::string_view rest = *normalized;
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        // normalizeName holds labels to 1 to 63 bytes, so the top two bits stay clear and the
        // length cannot be read as a pointer or as the closing zero.
        query.push_back(static_cast<std::uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    query.push_back(0);
    put16(query, static_cast<std::uint16_t>(type));
    put16(query, kClassIn);
    // EDNS0: the root name, type OPT, the payload size in the class field, no flags, no options.
    query.push_back(0);
    put16(query, static_cast<std::uint16_t>(RecordType::opt));
    put16(query, kUdpPayloadSize);
    // The first two zeros fill the four TTL bytes, the third is the data length.
    put16(query, 0);
    put16(query, 0);
    put16(query, 0);
    return query;
}

std::optional<Reply> parseReply(std::span<const std::uint8_t> message, std::uint16_t id,
                                std::string_view name, RecordType type) {
    Reader reader(message);
    auto gotId = reader.u16();
    auto flags = reader.u16();
    auto questions = reader.u16();
    auto answers = reader.u16();
    auto authorities = reader.u16();
    // A failed u16 does not advance, so all later ones fail as well; success of this sixth read
    // shows that the five values dereferenced after it exist.
    if (!reader.u16() || *gotId != id || !(*flags & kFlagReply) || (*flags & kFlagOpcode) ||
        *questions != 1) {
        return std::nullopt;
    }
    auto asked = reader.name();
    auto askedType = asked ? reader.u16() : std::nullopt;
    auto askedClass = askedType ? reader.u16() : std::nullopt;
    // The wire name is already lowercased, so a server may echo the question in another case, but
    // name itself must come in normalized.
    if (!askedClass || *asked != name || *askedType != static_cast<std::uint16_t>(type) ||
        *askedClass != kClassIn) {
        return std::nullopt;
    }

    Reply reply;
    reply.rcode = static_cast<std::uint8_t>(*flags & 0x000f);
    reply.truncated = (*flags & kFlagTruncated) != 0;

    // Addresses wait here with their owner until all answers are read, as a CNAME may come after
    // the address it leads to.
    struct Found {
        std::string owner;
        boost::asio::ip::address address;
        std::uint32_t ttl;
    };
    std::vector<Found> found;
    std::map<std::string, std::pair<std::string, std::uint32_t>> aliases; // owner -> (target, ttl)
    for (std::uint16_t i = 0; i < *answers; ++i) {
        auto record = readRecord(reader);
        if (!record) {
            return std::nullopt;
        }
        if (record->klass != kClassIn) {
            continue;
        }
        const auto *data = message.data() + record->dataStart;
        if (record->type == static_cast<std::uint16_t>(RecordType::cname)) {
            // Starts at the message's first byte so that compression pointers resolve, and ends
            // with this record so that the target cannot run into the next one.
            Reader target(message.first(record->dataStart + record->dataSize));
            target.seek(record->dataStart);
            auto alias = target.name();
            if (!alias) {
                return std::nullopt;
            }
            // emplace keeps the first CNAME of an owner; later ones are ignored.
            aliases.emplace(record->owner, std::pair{std::move(*alias), record->ttl});
        } else if (record->type != static_cast<std::uint16_t>(type)) {
            continue;
        } else {
            auto address = addressFrom(std::span(data, record->dataSize), type);
            if (!address) {
                return std::nullopt;
            }
            found.push_back({record->owner, *address, record->ttl});
        }
    }

    // The asked name, then each alias it leads to.
    std::set<std::string, std::less<>> chain = {std::string(name)};
    std::string current(name);
    // The largest value leaves the minimum unchanged when there is no alias.
    std::uint32_t chainTtl = UINT32_MAX;
    for (int hop = 0; hop < kMaxChain; ++hop) {
        auto alias = aliases.find(current);
        // Stops at the end of the chain or at a name already visited. With www to cdn (TTL 300),
        // cdn to edge (60) and an address of edge (120), the chain holds all three names and the
        // reply's TTL is 60.
        if (alias == aliases.end() || !chain.insert(alias->second.first).second) {
            break;
        }
        chainTtl = std::min(chainTtl, alias->second.second);
        current = alias->second.first;
    }
    std::uint32_t ttl = chainTtl;
    for (auto &entry : found) {
        // Addresses of names outside the chain are dropped, and their TTLs do not count.
        if (chain.contains(entry.owner)) {
            reply.addresses.push_back(entry.address);
            ttl = std::min(ttl, entry.ttl);
        }
    }
    if (!reply.addresses.empty()) {
        reply.ttl = ttl;
        return reply;
    }

    // No address: how long the authority says the absence may be remembered.
    for (std::uint16_t i = 0; i < *authorities; ++i) {
        auto record = readRecord(reader);
        if (!record) {
            return std::nullopt;
        }
        if (record->type != static_cast<std::uint16_t>(RecordType::soa) || record->klass != kClassIn) {
            continue;
        }
        Reader soa(message.first(record->dataStart + record->dataSize));
        soa.seek(record->dataStart);
        // Skips the two names and four 32-bit fields that precede MINIMUM in SOA data.
        if (!soa.name() || !soa.name() || !soa.skip(16)) {
            return std::nullopt;
        }
        auto minimum = soa.u32();
        if (!minimum) {
            return std::nullopt;
        }
        // The first SOA decides: a TTL of 3600 with a MINIMUM of 300 gives 300.
        reply.ttl = std::min(record->ttl, *minimum);
        break;
    }
    return reply;
}

} // namespace talvexlabfw::dns
