/*
 * Turns records of control messages and data frames into pcapng blocks and appends them to a file.
 * Blocks are built in byte vectors: small helpers append integers in the byte order each format
 * needs, Packet adds times, lengths and options, and Wrap frames the result. Open writes the
 * header blocks before anything else, because packets name their interface by its position there.
 * Write builds its block before taking the mutex and holds it only to append and count, so blocks
 * from different threads never interleave.
 */
#include "capture.h"

#include <cerrno>
#include <cstring>

namespace modemhost {
namespace {

// Reads the same in either byte order, so a reader can recognise the block before the byte-order
// magic tells it which one applies.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kSnapLength = 262144;
constexpr std::uint16_t kLinkTypeUpperPdu = 252;
constexpr std::uint16_t kLinkTypeRawIp = 101;
constexpr std::uint16_t kLinkTypeUser0 = 147;  // QMAP commands: no standard dissector
// These ids are positions in the list of link types in FileHeader; change both together.
constexpr std::uint32_t kMbimInterface = 0, kQmapDataInterface = 1, kQmapCommandInterface = 2;
constexpr std::uint16_t kOptionEnd = 0, kOptionComment = 1, kOptionFlags = 2;
// Not the same coding as the direction tag below, which uses 0 for sent and 1 for received.
constexpr std::uint32_t kFlagsInbound = 1, kFlagsOutbound = 2;
// Exported-PDU tags (big-endian tag, length, value) ending with tag 0.
constexpr std::uint16_t kTagEnd = 0;
constexpr std::uint16_t kTagDissectorName = 12;
constexpr std::uint16_t kTagDirection = 35;
constexpr std::uint32_t kDirectionSent = 0;      // host to modem
constexpr std::uint32_t kDirectionReceived = 1;  // modem to host
constexpr char kDissector[] = "mbim.control";
// Platform time counts 100 ns from 1601; pcapng counts microseconds from 1970.
constexpr std::int64_t kUnixEpoch = 116444736000000000LL;

using Bytes = std::vector<std::uint8_t>;

void Little32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void Little16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void Big16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void Big32(Bytes& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// Rounds the size of the whole buffer up, 5 to 8 while 8 stays 8. This pads the last value
// correctly only because each buffer starts on a 4-byte boundary of its block.
void PadTo4(Bytes& out) { out.resize((out.size() + 3) / 4 * 4, 0); }
// A tag whose value is padded with zeros to a multiple of 4 bytes.
void Tag(Bytes& out, std::uint16_t tag, const Bytes& value) {
    Big16(out, tag);
    // The stated length includes the padding: a 5-byte value is given as 8.
    Big16(out, static_cast<std::uint16_t>((value.size() + 3) / 4 * 4));
    out.insert(out.end(), value.begin(), value.end());
    PadTo4(out);
}
void Option(Bytes& out, std::uint16_t code, const Bytes& value) {
    Little16(out, code);
    // Unlike a tag, an option states its unpadded length: a 5-byte comment says 5 but takes 4 + 5
    // + 3 = 12 bytes.
    Little16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    PadTo4(out);
}
// A block of `type` around `body`, its total length before and after.
Bytes Wrap(std::uint32_t type, const Bytes& body) {
    Bytes block;
    Little32(block, type);
    // The 12 bytes are the type and the two copies of the length. An interface body of 8 bytes
    // thus gives a block of 20. The body must already be a multiple of 4 long.
    Little32(block, static_cast<std::uint32_t>(body.size() + 12));
    block.insert(block.end(), body.begin(), body.end());
    Little32(block, static_cast<std::uint32_t>(body.size() + 12));
    return block;
}
Bytes Interface(std::uint16_t linkType) {
    Bytes body;
    Little16(body, linkType);
    Little16(body, 0);
    Little32(body, kSnapLength);
    // Without options the timestamp unit is the format's default, microseconds, which is what
    // Packet writes.
    return Wrap(kInterfaceDescription, body);
}
Bytes Packet(std::uint32_t interface, std::int64_t time, const Bytes& data, bool inbound, const std::string& comment) {
    // Ten units of 100 ns make one microsecond: a time 25 units after the epoch becomes 2.
    const std::uint64_t microseconds = static_cast<std::uint64_t>((time - kUnixEpoch) / 10);
    Bytes body;
    Little32(body, interface);
    // The high half of the timestamp goes first, though each half is little-endian in itself.
    Little32(body, static_cast<std::uint32_t>(microseconds >> 32));
    Little32(body, static_cast<std::uint32_t>(microseconds));
    // Captured and original length are equal, as packets are never cut short.
    Little32(body, static_cast<std::uint32_t>(data.size()));
    Little32(body, static_cast<std::uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    PadTo4(body);
    if (!comment.empty()) Option(body, kOptionComment, Bytes(comment.begin(), comment.end()));
    Bytes flags;
    Little32(flags, inbound ? kFlagsInbound : kFlagsOutbound);
    Option(body, kOptionFlags, flags);
    // An option of code 0 and length 0 closes the list.
    Option(body, kOptionEnd, {});
    return Wrap(kEnhancedPacket, body);
}
// Bytes 0x0a and 0xff become "0a ff"; no bytes give an empty string.
std::string Hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

}  // namespace

Bytes Capture::FileHeader() {
    Bytes body;
    Little32(body, kByteOrderMagic);
    Little16(body, 1);  // version 1.0
    Little16(body, 0);
    // Both halves all ones mean an unknown length, since packets are appended after this header is
    // written.
    Little32(body, 0xFFFFFFFF);  // section length not given
    Little32(body, 0xFFFFFFFF);
    Bytes header = Wrap(kSectionHeader, body);
    for (std::uint16_t linkType : {kLinkTypeUpperPdu, kLinkTypeRawIp, kLinkTypeUser0}) {
        const Bytes interface = Interface(linkType);
        header.insert(header.end(), interface.begin(), interface.end());
    }
    return header;
}

Bytes Capture::Block(const sim::MbimFunction::Record& record) {
    const bool inbound = record.direction == sim::MbimFunction::Direction::ModemToHost;
    Bytes data;
    // The pointer pair copies the 12 characters without the terminating zero. With the direction
    // and end tags, 16 + 8 + 4 = 28 bytes precede the message.
    Tag(data, kTagDissectorName, {kDissector, kDissector + std::strlen(kDissector)});
    Bytes direction;
    Big32(direction, inbound ? kDirectionReceived : kDirectionSent);
    Tag(data, kTagDirection, direction);
    Tag(data, kTagEnd, {});
    data.insert(data.end(), record.bytes.begin(), record.bytes.end());
    return Packet(kMbimInterface, record.time, data, inbound, "");
}

Bytes Capture::Block(const sim::QmapFunction::Record& record) {
    const bool inbound = record.direction == sim::QmapFunction::Direction::ModemToHost;
    const std::string where = "QMAP channel " + std::to_string(record.channel) + ", mux " +
                              std::to_string(record.muxId);
    // A command's own bytes are in `header`, so they become the packet data. Its number is byte 4,
    // shown as 0 when there are four bytes or fewer.
    if (record.command)
        return Packet(kQmapCommandInterface, record.time, record.header, inbound,
                      where + ", command " + std::to_string(record.header.size() > 4 ? record.header[4] : 0));
    std::string comment = where + ", pad " + std::to_string(record.pad) + ", header " + Hex(record.header);
    if (!record.trailer.empty()) comment += ", trailer " + Hex(record.trailer);
    return Packet(kQmapDataInterface, record.time, record.packet, inbound, comment);
}

std::unique_ptr<Capture> Capture::Open(const std::string& path, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    const Bytes header = FileHeader();
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
        error = "cannot write " + path;
        std::fclose(file);
        return nullptr;
    }
    // From here the Capture owns the file and its destructor closes it; the failure path above has
    // to close it by hand.
    return std::unique_ptr<Capture>(new Capture(path, file));
}

Capture::~Capture() { std::fclose(file_); }

// The caller must hold mutex_.
bool Capture::Append(const Bytes& block) {
    const bool written = std::fwrite(block.data(), 1, block.size(), file_) == block.size();
    // Flushing after each block leaves the packets so far in the file even if the process ends
    // abruptly.
    std::fflush(file_);
    return written;
}

void Capture::Write(const sim::MbimFunction::Record& record) {
    const Bytes block = Block(record);
    std::lock_guard lock(mutex_);
    // Counts only blocks written in full.
    if (Append(block)) ++mbim_;
}

void Capture::Write(const sim::QmapFunction::Record& record) {
    const Bytes block = Block(record);
    std::lock_guard lock(mutex_);
    if (Append(block)) ++qmap_;
}

unsigned Capture::MbimCount() const {
    std::lock_guard lock(mutex_);
    return mbim_;
}

unsigned Capture::QmapCount() const {
    std::lock_guard lock(mutex_);
    return qmap_;
}

}  // namespace modemhost
