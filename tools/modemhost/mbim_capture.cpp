/*
 * Serializes each recorded message into a self-contained pcap record and appends it to an open
 * file. Open writes the file header before it hands out an object, so Write can assume a started
 * capture. Write builds its bytes through the static Frame outside the lock, then takes the mutex
 * for the file and the counter, which its calling threads share. Pcap fields go out little-endian
 * and the tags inside a record big-endian, hence the two sets of helpers.
 */
#include "mbim_capture.h"

#include <cerrno>
#include <cstring>

namespace modemhost {
namespace {

constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond timestamps
constexpr std::uint32_t kSnapLength = 262144;
constexpr std::uint32_t kLinkTypeUpperPdu = 252;
// Exported-PDU tags (big-endian tag, length, value) ending with tag 0.
constexpr std::uint16_t kTagEnd = 0;
constexpr std::uint16_t kTagDissectorName = 12;
constexpr std::uint16_t kTagDirection = 35;
constexpr std::uint32_t kDirectionSent = 0;      // host to modem
constexpr std::uint32_t kDirectionReceived = 1;  // modem to host
constexpr char kDissector[] = "mbim.control";
// Platform time counts 100 ns from 1601; pcap counts from 1970.
constexpr std::int64_t kUnixEpoch = 116444736000000000LL;

void Little32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void Little16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void Big16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void Big32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// A tag whose value is padded with zeros to a multiple of 4 bytes.
void Tag(std::vector<std::uint8_t>& out, std::uint16_t tag, const std::vector<std::uint8_t>& value) {
    // Rounds up to a multiple of 4: 5 bytes give 8 with three zeros appended, 12 stay 12, and an
    // empty value gives 0, so the end tag is four zero bytes. The length field carries the padded
    // size.
    const std::size_t padded = (value.size() + 3) / 4 * 4;
    Big16(out, tag);
    Big16(out, static_cast<std::uint16_t>(padded));
    out.insert(out.end(), value.begin(), value.end());
    out.resize(out.size() + padded - value.size(), 0);
}

}  // namespace

std::vector<std::uint8_t> MbimCapture::FileHeader() {
    std::vector<std::uint8_t> header;
    Little32(header, kPcapMagic);
    Little16(header, 2);
    Little16(header, 4);
    Little32(header, 0);  // time zone
    Little32(header, 0);  // accuracy
    Little32(header, kSnapLength);
    Little32(header, kLinkTypeUpperPdu);
    return header;
}

std::vector<std::uint8_t> MbimCapture::Frame(const sim::MbimFunction::Record& record) {
    std::vector<std::uint8_t> data;
    Tag(data, kTagDissectorName, {kDissector, kDissector + std::strlen(kDissector)});
    std::vector<std::uint8_t> direction;
    Big32(direction, record.direction == sim::MbimFunction::Direction::HostToModem ? kDirectionSent
                                                                                   : kDirectionReceived);
    Tag(data, kTagDirection, direction);
    Tag(data, kTagEnd, {});
    data.insert(data.end(), record.bytes.begin(), record.bytes.end());

    // Ticks of 100 ns become microseconds and are then split: 15,000,000 ticks past 1970 are
    // 1,500,000 microseconds, stored as 1 second and 500,000.
    const std::int64_t microseconds = (record.time - kUnixEpoch) / 10;
    std::vector<std::uint8_t> frame;
    Little32(frame, static_cast<std::uint32_t>(microseconds / 1'000'000));
    Little32(frame, static_cast<std::uint32_t>(microseconds % 1'000'000));
    // Captured and original length are equal because the message is stored whole; both include the
    // 28 bytes of tags before it.
    Little32(frame, static_cast<std::uint32_t>(data.size()));
    Little32(frame, static_cast<std::uint32_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

std::unique_ptr<MbimCapture> MbimCapture::Open(const std::string& path, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    const auto header = FileHeader();
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
        error = "cannot write " + path;
        std::fclose(file);
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it. From here on the object
    // owns the file handle.
    return std::unique_ptr<MbimCapture>(new MbimCapture(path, file));
}

MbimCapture::~MbimCapture() { std::fclose(file_); }

void MbimCapture::Write(const sim::MbimFunction::Record& record) {
    const auto frame = Frame(record);
    std::lock_guard lock(mutex_);
    // A record cut short by a failed write is not counted.
    if (std::fwrite(frame.data(), 1, frame.size(), file_) == frame.size()) ++count_;
    // Hands each record to the operating system at once, so it does not wait in the process's
    // buffer.
    std::fflush(file_);
}

unsigned MbimCapture::Count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace modemhost
