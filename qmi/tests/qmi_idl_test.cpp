// The table-driven codec against hand-built service tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qmi/qmi_idl_lib.h"
#include "test_service.h"

using namespace qmi_test;
using Bytes = std::vector<uint8_t>;

namespace {

// The bytes hold output only when rc is 0. Encode empties them on failure, so error tests compare
// rc alone.
struct Encoded {
    int rc;
    Bytes bytes;
};

// The cap argument is both the real size of the buffer and the limit given to the encoder, so a
// small cap tests the space checks. The len argument is the structure size the caller claims;
// passing less than sizeof(T) tests the structure check.
template <typename T>
Encoded Encode(uint16_t id, const T& msg, uint32_t cap = 4096, uint32_t len = sizeof(T))
{
    Bytes out(cap);
    // Starts at a value no test expects, so an encoder that returns 0 without setting the length
    // yields 57005 bytes and fails the comparison instead of looking like an empty message.
    uint32_t n = 0xDEAD;
    const int rc = qmi_idl_encode_message(service_object(), id, &msg, len, out.data(), cap, &n);
    out.resize(rc == 0 ? n : 0);
    return {rc, out};
}

// The wire length is taken from the vector, so a truncated message is written simply as a shorter
// vector. For an empty vector, data() may be null with length 0.
template <typename T>
int Decode(qmi_msg_type type, uint16_t id, const Bytes& wire, T* out, uint32_t len = sizeof(T))
{
    return qmi_idl_decode_message(service_object(), type, id, wire.data(), static_cast<uint32_t>(wire.size()),
                                  out, len);
}

// Paired with kBigWire: a value changed here needs the matching bytes changed there. The encoder
// error table also starts from this message and breaks one thing at a time.
big_req SampleBig()
{
    big_req r;
    std::memset(&r, 0, sizeof r);  // padding too: round trips compare bytes
    r.mode = 3;
    r.items_len = 2;
    r.items[0].id = 1;
    std::strcpy(r.items[0].name, "ab");
    // The name of this item stays empty, which puts a single zero length byte after the id on the
    // wire.
    r.items[1].id = 0x01020304;
    r.level_valid = 1;
    // A negative value shows how the one-byte wire form 0xFE is widened when it is read back.
    r.level = -2;
    r.data_valid = 1;
    r.data_len = 2;
    r.data[0] = 0x1234;
    r.data[1] = 0xABCD;
    r.serial_valid = 1;
    r.serial = 0x1122334455667788ull;
    return r;
}

// Paired with kFlagsWire, as SampleBig is with kBigWire. The memset also supplies the zero unit
// that ends the wide name.
flags_req SampleFlags()
{
    flags_req r;
    std::memset(&r, 0, sizeof r);
    r.raw_len = 3;
    r.raw[0] = 1;
    r.raw[1] = 2;
    r.raw[2] = 3;
    r.name_valid = 1;
    r.name[0] = 'h';
    r.name[1] = 'i';
    r.kind_valid = 1;
    // With both bytes 0xFF, zero extension gives 65535 and sign extension gives -1, so the round
    // trip tells them apart.
    r.kind = 0xFFFF;
    r.fixed_valid = 1;
    r.fixed[0] = 1;
    r.fixed[1] = 2;
    r.fixed[2] = 3;
    r.blob_valid = 1;
    r.blob_value.len = 2;
    r.blob_value.bytes[0] = 9;
    r.blob_value.bytes[1] = 8;
    return r;
}

// Each TLV is a type byte, a little-endian two-byte length and the value. The items length 0x0D is
// 13: one count byte, 4 + 1 + 2 for the first item (id, name length, "ab") and 4 + 1 for the
// second. The data array has a two-byte count instead, so its length is 2 + 2 * 2 = 6.
const Bytes kBigWire = {
    0x01, 0x01, 0x00, 0x03,                                                        // mode
    0x02, 0x0D, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x02, 'a', 'b',                // items[0]
    0x04, 0x03, 0x02, 0x01, 0x00,                                                  // items[1]
    0x10, 0x01, 0x00, 0xFE,                                                        // level
    0x11, 0x06, 0x00, 0x02, 0x00, 0x34, 0x12, 0xCD, 0xAB,                          // data
    0x12, 0x08, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};             // serial

// The raw array carries no count, so its element count comes from the TLV length. The wide string
// counts characters, not bytes: 2 characters make a length of 1 + 2 * 2 = 5. The fixed array also
// has no count, just 3 * 2 = 6 bytes.
const Bytes kFlagsWire = {
    0x01, 0x03, 0x00, 0x01, 0x02, 0x03,                    // raw: no prefix
    0x10, 0x05, 0x00, 0x02, 'h', 0x00, 'i', 0x00,          // wide string
    0x11, 0x02, 0x00, 0xFF, 0xFF,                          // unsigned 2-byte enum
    0x12, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00,  // fixed array
    0x13, 0x03, 0x00, 0x02, 0x09, 0x08};                   // length-only + elements

// Only the low length byte is set, so values go up to 255 bytes. StringTlv(0x10, 61) gives a
// 3-byte header and 61 'x' characters, 64 bytes in all.
Bytes StringTlv(uint8_t type, uint8_t length)
{
    Bytes b = {type, length, 0};
    b.resize(3 + length, 'x');
    return b;
}

}  // namespace

// ---------------------------------------------------------------- golden vectors

TEST(QmiIdlFormat, WorkedExampleEncodesToGoldenBytes)
{
    strings_req r{};
    r.a_valid = 1;
    std::strcpy(r.a, "abc");
    const Encoded e = Encode(kMsgStrings, r);
    ASSERT_EQ(e.rc, 0);
    // A top-level string has neither a length prefix nor a terminator on the wire; the TLV length
    // of 3 is all that bounds it. Decoding must therefore put the terminator back.
    EXPECT_EQ(e.bytes, (Bytes{0x10, 0x03, 0x00, 0x61, 0x62, 0x63}));

    strings_req back{};
    ASSERT_EQ(Decode(QMI_MSG_REQUEST, kMsgStrings, e.bytes, &back), 0);
    EXPECT_EQ(back.a_valid, 1);
    EXPECT_STREQ(back.a, "abc");
    EXPECT_EQ(back.b_valid, 0);
}

TEST(QmiIdlFormat, CommonResponseDecodesTwoWireBytesIntoInt32s)
{
    // Result and error take two little-endian bytes each, so 01 00 reads as 1 and 30 00 as 0x30.
    const Bytes wire = {0x02, 0x04, 0x00, 0x01, 0x00, 0x30, 0x00};
    simple_resp r{};
    ASSERT_EQ(Decode(QMI_MSG_RESPONSE, kMsgStrings, wire, &r), 0);
    EXPECT_EQ(r.resp.result, 1);
    EXPECT_EQ(r.resp.error, 0x30);
    EXPECT_EQ(r.value_valid, 0);
}

TEST(QmiIdlFormat, GoldenMessagesRoundTrip)
{
    const big_req big = SampleBig();
    Encoded e = Encode(kMsgBig, big);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.bytes, kBigWire);
    big_req big_back{};
    ASSERT_EQ(Decode(QMI_MSG_REQUEST, kMsgBig, e.bytes, &big_back), 0);
    // The comparison covers unused array slots and padding too, so whatever the message does not
    // carry must end up zero in the decoded structure.
    EXPECT_EQ(std::memcmp(&big_back, &big, sizeof big), 0);

    const flags_req flags = SampleFlags();
    e = Encode(kMsgFlags, flags);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.bytes, kFlagsWire);
    flags_req flags_back{};
    ASSERT_EQ(Decode(QMI_MSG_REQUEST, kMsgFlags, e.bytes, &flags_back), 0);
    EXPECT_EQ(std::memcmp(&flags_back, &flags, sizeof flags), 0);
    EXPECT_EQ(flags_back.kind, 0xFFFF);  // 0x400: zero-extended
}

TEST(QmiIdlFormat, SignedEnumIsSignExtended)
{
    big_req r{};
    // The level TLV holds the single byte 0xFE. Zero extension would give 254 here instead of -2.
    Bytes wire = kBigWire;
    ASSERT_EQ(Decode(QMI_MSG_REQUEST, kMsgBig, wire, &r), 0);
    EXPECT_EQ(r.level, -2);
}

TEST(QmiIdlFormat, AbsentOptionalTlvsProduceNoBytes)
{
    // Every valid flag is clear, so success with a length of 0 is the right answer, not an error.
    const Encoded none = Encode(kMsgStrings, strings_req{});
    ASSERT_EQ(none.rc, 0);
    EXPECT_TRUE(none.bytes.empty());

    // The structure only supplies a non-null pointer; the claimed length of 0 is enough for a
    // message with no fields.
    const Encoded empty = Encode(kMsgEmpty, strings_req{}, 16, 0);
    ASSERT_EQ(empty.rc, 0);
    EXPECT_TRUE(empty.bytes.empty());
}

TEST(QmiIdlFormat, TablesAnswerSizesAndFindParentMessages)
{
    uint32_t v = 0;
    EXPECT_EQ(qmi_idl_request_struct_len(service_object(), kMsgBig, &v), 0);
    EXPECT_EQ(v, sizeof(big_req));
    EXPECT_EQ(qmi_idl_max_request_len(service_object(), kMsgStrings, &v), 0);
    EXPECT_EQ(v, 177u);
    // v still holds 177 from the call before, so reading 0 proves that the parent's answer was
    // written.
    EXPECT_EQ(qmi_idl_max_request_len(service_object(), kMsgParentOnly, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(qmi_idl_request_struct_len(service_object(), 0x7777, &v), QMI_IDL_ERR_MSG_ID_NOT_FOUND);

    // Below version 5 the parent is not consulted.
    const qmi_idl_service_object v4 = with_version(4);
    EXPECT_EQ(qmi_idl_max_request_len(&v4, kMsgParentOnly, &v), QMI_IDL_ERR_MSG_ID_NOT_FOUND);
    EXPECT_EQ(qmi_idl_request_struct_len(&v4, kMsgParentOnly, &v), QMI_IDL_ERR_MSG_ID_NOT_FOUND);
}

// Location reports: many TLVs, aggregates inside TLVs and an array of aggregates.
TEST(QmiIdlFormat, LocationReportsRoundTripInAnyTlvOrder)
{
    auto position = std::make_unique<position_ind>();
    fill_position(position.get(), 32);
    // The message is encoded as a request and decoded below as an indication. That works only
    // while both table entries describe the same position_ind layout.
    const Encoded e = Encode(kMsgInjectPosition, *position);
    ASSERT_EQ(e.rc, 0);
    std::vector<Bytes> tlvs;
    // Walks the message by its headers: at is the type byte, at + 1 and at + 2 the low and high
    // length bytes. A header 10 03 00 moves at on by 3 + 3 = 6. The shift binds tighter than the
    // OR, so only the high byte is shifted.
    for (size_t at = 0; at + 3 <= e.bytes.size(); at += 3 + (e.bytes[at + 1] | e.bytes[at + 2] << 8)) {
        tlvs.emplace_back(e.bytes.begin() + at, e.bytes.begin() + at + 3 + (e.bytes[at + 1] | e.bytes[at + 2] << 8));
    }
    // Checks the split itself; a wrong step or a dropped TLV would otherwise surface only as a
    // puzzling decode failure.
    ASSERT_EQ(tlvs.size(), 34u);
    Bytes reversed;
    for (auto it = tlvs.rbegin(); it != tlvs.rend(); ++it) {
        // Whole TLVs change places while the bytes inside each keep their order, so the result is
        // still a well-formed message.
        reversed.insert(reversed.end(), it->begin(), it->end());
    }
    // Both orders must give the same structure, so the decoder has to find fields by TLV type, not
    // by position.
    for (const Bytes& wire : {e.bytes, reversed}) {
        auto back = std::make_unique<position_ind>();
        ASSERT_EQ(Decode(QMI_MSG_INDICATION, kIndPosition, wire, back.get()), 0);
        EXPECT_EQ(std::memcmp(back.get(), position.get(), sizeof *position), 0);
    }

    auto satellites = std::make_unique<satellites_ind>();
    fill_satellites(satellites.get(), 40);
    const Encoded s = Encode(kMsgInjectSatellites, *satellites);
    ASSERT_EQ(s.rc, 0);
    auto back = std::make_unique<satellites_ind>();
    ASSERT_EQ(Decode(QMI_MSG_INDICATION, kIndSatellites, s.bytes, back.get()), 0);
    EXPECT_EQ(std::memcmp(back.get(), satellites.get(), sizeof *satellites), 0);
}

// ---------------------------------------------------------------- encoder errors

TEST(QmiIdlEncode, ErrorTable)
{
    // Each case builds its own message in a lambda without captures, which converts to a plain
    // function pointer, so no case sees another's changes.
    struct Case {
        const char* name;
        int expected;
        Encoded (*run)();
    };
    // Limits are tested on both sides: 4 items pass and 5 fail, and 48 characters pass while an
    // array filled to its last byte fails for want of a terminator. "abc" needs 3 + 3 = 6 bytes. A
    // cap of 5 holds the header but not the value and gives BUFFER_TOO_SMALL; a cap of 2 cannot
    // hold the header and gives STRUCT_TOO_SMALL, the same code as for a short input structure.
    const Case cases[] = {
        {"array at its maximum", 0, [] { big_req r = SampleBig(); r.items_len = 4; return Encode(kMsgBig, r); }},
        {"array one above", QMI_IDL_ERR_ARRAY_TOO_LONG,
         [] { big_req r = SampleBig(); r.items_len = 5; return Encode(kMsgBig, r); }},
        {"string at its maximum", 0,
         [] { strings_req r{}; r.c_valid = 1; std::memset(r.c, 'x', 48); return Encode(kMsgStrings, r); }},
        {"unterminated string", QMI_IDL_ERR_ARRAY_TOO_LONG,
         [] { strings_req r{}; r.a_valid = 1; std::memset(r.a, 'x', sizeof r.a); return Encode(kMsgStrings, r); }},
        {"unterminated last string", QMI_IDL_ERR_ARRAY_TOO_LONG,
         [] { strings_req r{}; r.c_valid = 1; std::memset(r.c, 'x', sizeof r.c); return Encode(kMsgStrings, r); }},
        {"nested string too long", QMI_IDL_ERR_ARRAY_TOO_LONG,
         [] { big_req r = SampleBig(); std::memset(r.items[0].name, 'n', 9); return Encode(kMsgBig, r); }},
        {"wide string too long", QMI_IDL_ERR_ARRAY_TOO_LONG,
         [] { flags_req r = SampleFlags(); for (auto& u : r.name) u = 'w'; return Encode(kMsgFlags, r); }},
        {"value does not fit", QMI_IDL_ERR_BUFFER_TOO_SMALL,
         [] { strings_req r{}; r.a_valid = 1; std::strcpy(r.a, "abc"); return Encode(kMsgStrings, r, 5); }},
        {"no room for a TLV header", QMI_IDL_ERR_STRUCT_TOO_SMALL,
         [] { strings_req r{}; r.a_valid = 1; std::strcpy(r.a, "abc"); return Encode(kMsgStrings, r, 2); }},
        {"empty buffer with TLVs to write", QMI_IDL_ERR_STRUCT_TOO_SMALL,
         [] { strings_req r{}; r.a_valid = 1; return Encode(kMsgStrings, r, 0); }},
        {"structure too short", QMI_IDL_ERR_STRUCT_TOO_SMALL,
         [] { return Encode(kMsgStrings, strings_req{}, 64, sizeof(strings_req) - 1); }},
        {"unknown message", QMI_IDL_ERR_MSG_ID_NOT_FOUND, [] { return Encode(0x7777, strings_req{}); }},
        {"message of the parent", 0, [] { return Encode(kMsgParentOnly, strings_req{}, 16, 0); }},
    };
    for (const Case& c : cases) {
        // EXPECT lets the remaining cases run after a failure, and the name tells which one
        // failed.
        EXPECT_EQ(c.run().rc, c.expected) << c.name;
    }
}

TEST(QmiIdlEncode, RefusesBadArgumentsAndVersions)
{
    uint8_t buf[16];
    // Left unset on purpose of the checks below: they look at return codes and never read the
    // length.
    uint32_t n;
    strings_req r{};
    EXPECT_EQ(qmi_idl_encode_message(nullptr, kMsgStrings, &r, sizeof r, buf, 16, &n), QMI_IDL_ERR_PARAM);
    EXPECT_EQ(qmi_idl_encode_message(service_object(), kMsgStrings, nullptr, 4, buf, 16, &n), QMI_IDL_ERR_PARAM);
    EXPECT_EQ(qmi_idl_encode_message(service_object(), kMsgStrings, &r, sizeof r, nullptr, 16, &n),
              QMI_IDL_ERR_PARAM);
    // The cast makes a message type outside the request, response and indication values.
    EXPECT_EQ(qmi_idl_decode_message(service_object(), static_cast<qmi_msg_type>(3), 1, buf, 0, &r, sizeof r),
              QMI_IDL_ERR_PARAM);
    // A null buffer is refused here because the length is 3. An empty message with length 0 is
    // judged by its content instead, as the "no TLVs at all" case shows.
    EXPECT_EQ(qmi_idl_decode_message(service_object(), QMI_MSG_RESPONSE, 1, nullptr, 3, &r, sizeof r),
              QMI_IDL_ERR_PARAM);
    // These lie outside the accepted range; versions 4 and 6 are used successfully elsewhere in
    // these tests. All four entry points are called because each must refuse a bad version.
    for (uint32_t version : {0u, 7u}) {
        const qmi_idl_service_object bad = with_version(version);
        uint32_t v;
        EXPECT_EQ(qmi_idl_encode_message(&bad, kMsgStrings, &r, sizeof r, buf, 16, &n), QMI_IDL_ERR_BAD_VERSION);
        EXPECT_EQ(qmi_idl_decode_message(&bad, QMI_MSG_REQUEST, kMsgStrings, buf, 0, &r, sizeof r),
                  QMI_IDL_ERR_BAD_VERSION);
        EXPECT_EQ(qmi_idl_request_struct_len(&bad, kMsgStrings, &v), QMI_IDL_ERR_BAD_VERSION);
        EXPECT_EQ(qmi_idl_max_request_len(&bad, kMsgStrings, &v), QMI_IDL_ERR_BAD_VERSION);
    }
}

// ---------------------------------------------------------------- decoder errors

TEST(QmiIdlDecode, ErrorTable)
{
    struct Case {
        const char* name;
        qmi_msg_type type;
        uint16_t id;
        Bytes wire;
        int expected;
    };
    // Most response cases open with 02 04 00 and four zero bytes, a success result, so the error
    // comes from what follows. Unknown type 0x05 is refused but 0x20 is skipped. A missing
    // mandatory TLV is an error after success, yet accepted when the result is 1. In the count
    // case the count is 5 with no elements behind it, and ARRAY_TOO_LONG shows that the maximum is
    // checked before the remaining data.
    const Case cases[] = {
        {"success response", QMI_MSG_RESPONSE, kMsgStrings, {0x02, 4, 0, 0, 0, 0, 0}, 0},
        {"unknown mandatory TLV", QMI_MSG_RESPONSE, kMsgStrings,
         {0x02, 4, 0, 0, 0, 0, 0, 0x05, 1, 0, 7}, QMI_IDL_ERR_UNEXPECTED_TLV},
        {"unknown optional TLV skipped", QMI_MSG_RESPONSE, kMsgStrings,
         {0x20, 2, 0, 9, 9, 0x02, 4, 0, 0, 0, 0, 0}, 0},
        {"duplicate TLV", QMI_MSG_RESPONSE, kMsgStrings,
         {0x02, 4, 0, 0, 0, 0, 0, 0x10, 4, 0, 1, 0, 0, 0, 0x10, 4, 0, 1, 0, 0, 0}, QMI_IDL_ERR_DUPLICATE_TLV},
        {"TLV longer than the data", QMI_MSG_RESPONSE, kMsgStrings, {0x02, 9, 0, 0, 0, 0, 0},
         QMI_IDL_ERR_BUFFER_TOO_SMALL},
        {"fixed value in a longer TLV", QMI_MSG_RESPONSE, kMsgStrings,
         {0x02, 4, 0, 0, 0, 0, 0, 0x10, 5, 0, 1, 0, 0, 0, 0}, QMI_IDL_ERR_BUFFER_TOO_SMALL},
        {"value shorter than its type", QMI_MSG_RESPONSE, kMsgStrings,
         {0x02, 4, 0, 0, 0, 0, 0, 0x10, 3, 0, 1, 0, 0}, QMI_IDL_ERR_BUFFER_TOO_SMALL},
        {"stray bytes after the last TLV", QMI_MSG_RESPONSE, kMsgStrings, {0x02, 4, 0, 0, 0, 0, 0, 0x10, 0},
         QMI_IDL_ERR_BUFFER_TOO_SMALL},
        {"mandatory TLV missing", QMI_MSG_RESPONSE, kMsgBig, {0x02, 4, 0, 0, 0, 0, 0}, QMI_IDL_ERR_MISSING_TLV},
        {"failed response needs nothing more", QMI_MSG_RESPONSE, kMsgBig, {0x02, 4, 0, 1, 0, 0x1F, 0}, 0},
        {"no TLVs at all", QMI_MSG_RESPONSE, kMsgStrings, {}, QMI_IDL_ERR_MISSING_TLV},
        {"array count above the maximum", QMI_MSG_INDICATION, kIndStatus,
         {0x01, 2, 0, 0, 0, 0x10, 1, 0, 5}, QMI_IDL_ERR_ARRAY_TOO_LONG},
        {"array runs past the data", QMI_MSG_INDICATION, kIndStatus,
         {0x01, 2, 0, 0, 0, 0x10, 3, 0, 1, 7, 0}, QMI_IDL_ERR_BUFFER_TOO_SMALL},
        {"top-level string too long", QMI_MSG_REQUEST, kMsgStrings, StringTlv(0x10, 61),
         QMI_IDL_ERR_ARRAY_TOO_LONG},
        {"top-level string at its maximum", QMI_MSG_REQUEST, kMsgStrings, StringTlv(0x10, 60), 0},
        {"prefix-less array above the maximum", QMI_MSG_REQUEST, kMsgFlags,
         {0x01, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, QMI_IDL_ERR_ARRAY_TOO_LONG},
        {"unknown message", QMI_MSG_INDICATION, 0x0077, {}, QMI_IDL_ERR_MSG_ID_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Larger than either request structure, and its full size is passed as the length, so a
        // short structure should not be what makes a case fail.
        uint8_t out[sizeof(big_req) + sizeof(flags_req)] = {};
        const int rc = qmi_idl_decode_message(service_object(), c.type, c.id, c.wire.data(),
                                              static_cast<uint32_t>(c.wire.size()), out, sizeof out);
        EXPECT_EQ(rc, c.expected) << c.name;
    }
}

TEST(QmiIdlDecode, ShortStructureFailsBeforeWriting)
{
    simple_resp r;
    // The decoder clears the structure to zero, so a nonzero fill shows whether that happened
    // before the size check.
    std::memset(&r, 0xEE, sizeof r);
    const Bytes wire = {0x02, 4, 0, 0, 0, 0, 0};
    // One byte short is enough to be refused, and the wire bytes are valid, so the size is the
    // sole reason.
    EXPECT_EQ(Decode(QMI_MSG_RESPONSE, kMsgStrings, wire, &r, sizeof r - 1), QMI_IDL_ERR_STRUCT_TOO_SMALL);
    const auto* raw = reinterpret_cast<const uint8_t*>(&r);
    for (size_t i = 0; i < sizeof r; ++i) {
        ASSERT_EQ(raw[i], 0xEE) << i;
    }
}

TEST(QmiIdlDecode, ZeroesStructureAndLeavesAbsentOptionalsClear)
{
    simple_resp r;
    // Without this fill, a decoder that left absent fields untouched could pass by luck.
    std::memset(&r, 0xEE, sizeof r);
    ASSERT_EQ(Decode(QMI_MSG_RESPONSE, kMsgStrings, {0x02, 4, 0, 0, 0, 0, 0}, &r), 0);
    EXPECT_EQ(r.value_valid, 0);
    EXPECT_EQ(r.value, 0u);
}

// ---------------------------------------------------------------- range checks

namespace {

// The descriptor ranged_tlvs is written by hand for this layout, so changes to the fields must be
// made in both places.
struct ranged_req {
    uint8_t v_valid;
    uint8_t v;
};

// Gets a pointer to the stored value and can rewrite it in place. Each special input gives a
// different kind of answer, so one function covers every path of the decoder's handling.
int8_t RangeFn(void* value)
{
    uint8_t* v = static_cast<uint8_t*>(value);
    switch (*v) {
    case 0xFF: return -2;                // clear the valid flag
    case 0xFE: *v = 0x7F; return -1;     // store the corrected copy
    case 0xFD: return 9;                 // ends decoding with this answer
    default: return 0;
    }
}

const qmi_idl_range_check_fn ranges[] = {RangeFn};
// Flag bytes 0x08 0x80 0x40: type 0 with a range index (0x400000) in the third byte.
const uint8_t ranged_tlvs[] = {0xC1, 0x10, 0x08, 0x80, 0x40, 0x01, 0x00, 0x00, 0x00, 0x00};
const qmi_idl_message_desc ranged_messages[] = {{sizeof(ranged_req), 0, ranged_tlvs}};
// Declared ahead because ranged_refs needs the table's address while the table's initializer needs
// ranged_refs. Without extern, a const object here would require its initializer at once.
extern const qmi_idl_type_table_object ranged_table;
const qmi_idl_type_table_object* const ranged_refs[] = {&ranged_table};
const qmi_idl_type_table_object ranged_table = {0, 1, 1, nullptr, ranged_messages, ranged_refs, ranges};
const qmi_idl_message_table_entry ranged_requests[] = {{1, 0, 4}};
// Only the request table is filled in, so this service is used with QMI_MSG_REQUEST alone. It has
// no parent service to fall back on.
const qmi_idl_service_object ranged_service = {
    6, 1, 0x99, 64, {1, 0, 0}, {ranged_requests, nullptr, nullptr}, &ranged_table, 0, nullptr};

}  // namespace

TEST(QmiIdlRange, EncodeRejectsAndDecodeActsOnAnswers)
{
    // The valid flag must be set, or the optional field would be skipped and RangeFn never asked.
    // For 0xFF it answers -2, which the encoder reports as an error, although the decoder carries
    // on after the same answer.
    ranged_req r{1, 0xFF};
    uint8_t buf[8];
    uint32_t n;
    EXPECT_EQ(qmi_idl_encode_message(&ranged_service, 1, &r, sizeof r, buf, sizeof buf, &n), QMI_IDL_ERR_RANGE);
    r.v = 5;
    ASSERT_EQ(qmi_idl_encode_message(&ranged_service, 1, &r, sizeof r, buf, sizeof buf, &n), 0);
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x10, 1, 0, 5}));

    struct Case {
        uint8_t wire_value;
        int rc;
        uint8_t valid;
        uint8_t value;
    };
    // 0xFF succeeds with the flag cleared but the value left in place. 0xFE succeeds with the
    // value replaced by 0x7F. 0xFD returns 9 unchanged to the caller, and the flag and value are
    // already written by then, so a failed decode can leave a partly filled structure.
    for (const Case c : {Case{5, 0, 1, 5}, Case{0xFF, 0, 0, 0xFF}, Case{0xFE, 0, 1, 0x7F}, Case{0xFD, 9, 1, 0xFD}}) {
        const uint8_t wire[] = {0x10, 1, 0, c.wire_value};
        ranged_req out{};
        EXPECT_EQ(qmi_idl_decode_message(&ranged_service, QMI_MSG_REQUEST, 1, wire, 4, &out, sizeof out), c.rc);
        EXPECT_EQ(out.v_valid, c.valid) << int(c.wire_value);
        EXPECT_EQ(out.v, c.value) << int(c.wire_value);
    }
}
