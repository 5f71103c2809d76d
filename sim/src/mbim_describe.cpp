// One-line descriptions of MBIM messages for timelines, in the function's own words.
#include <sim/mbim_function.h>

#include <cstdio>
#include <cstring>

namespace sim::mbim {
namespace {

// A CID number has meaning only within its service, so an entry is matched on both. The service is
// held by pointer to the shared constant rather than copied into the table.
struct CidName {
    const Uuid* service;
    std::uint32_t cid;
    const char* name;
};
constexpr CidName kCidNames[] = {
    {&kBasicConnect, kCidRegisterState, "REGISTER_STATE"},
    {&kBasicConnect, kCidSignalState, "SIGNAL_STATE"},
    {&kBasicConnect, kCidConnect, "CONNECT"},
    {&kSms, kCidSmsRead, "SMS_READ"},
    {&kUssd, kCidUssd, "USSD"},
    {&kVendor, kCidDataFormat, "DATA_FORMAT"},
    {&kVendor, kCidDfcFlag, "DFC_FLAG"},
    {&kVendor, kCidDfcValue1, "DFC_VALUE_1"},
    {&kVendor, kCidDfcValue2, "DFC_VALUE_2"},
    {&kVendor, kCidPowersaveParameters, "POWERSAVE_PARAMS"},
};

// Null marks an unknown type, and Describe uses that as its test for whether the bytes are an MBIM
// message at all.
const char* TypeName(std::uint32_t type) {
    switch (type) {
    case kOpen: return "OPEN";
    case kClose: return "CLOSE";
    case kCommand: return "COMMAND";
    case kHostError: return "HOST_ERROR";
    case kOpenDone: return "OPEN_DONE";
    case kCloseDone: return "CLOSE_DONE";
    case kCommandDone: return "COMMAND_DONE";
    case kFunctionError: return "FUNCTION_ERROR";
    case kIndicateStatus: return "INDICATE_STATUS";
    default: return nullptr;
    }
}

// An unknown service is shown by its first four bytes in hex, enough to tell services apart on a
// timeline line.
std::string ServiceName(const Uuid& service) {
    if (service == kBasicConnect) return "BASIC_CONNECT";
    if (service == kSms) return "SMS";
    if (service == kUssd) return "USSD";
    if (service == kVendor) return "VENDOR";
    char text[40];
    std::snprintf(text, sizeof text, "service %02x%02x%02x%02x...", service[0], service[1], service[2], service[3]);
    return text;
}

// Copies the bytes because a word in the buffer need not be aligned. There is no bounds check, so
// the caller must have made sure that offset + 4 lies within the message.
std::uint32_t Word(const std::vector<std::uint8_t>& message, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, message.data() + offset, 4);
    return value;
}

}  // namespace

std::string Describe(const std::vector<std::uint8_t>& message) {
    char text[160];
    // The size test has to come first: it guards the read of the type here and of the transaction
    // id at offset 8 below.
    if (message.size() < 12 || TypeName(Word(message, 0)) == nullptr) {
        std::snprintf(text, sizeof text, "%zu bytes that are not an MBIM message", message.size());
        return text;
    }
    const std::uint32_t type = Word(message, 0);
    const std::uint32_t transactionId = Word(message, 8);
    const bool withService = type == kCommand || type == kCommandDone || type == kIndicateStatus;
    // The header length depends on the type, and checking it once here covers the fixed-offset
    // reads that follow. A known type with too few bytes is reported as cut, still with its
    // transaction id, since 12 bytes are certain by now.
    const std::size_t needed = withService ? (type == kIndicateStatus ? kIndicateHeader : kCommandHeader) : 16;
    if (message.size() < needed) {
        std::snprintf(text, sizeof text, "%s cut to %zu bytes, transaction 0x%08x", TypeName(type), message.size(),
                      transactionId);
        return text;
    }
    if (!withService) {
        // Messages without a service carry one more word at offset 12, which is the largest
        // transfer size in an OPEN and is shown as a status otherwise.
        std::snprintf(text, sizeof text, "%s transaction 0x%08x, %s %u", TypeName(type), transactionId,
                      type == kOpen ? "max transfer" : "status", Word(message, 12));
        return text;
    }
    Uuid service;
    std::memcpy(service.data(), message.data() + 20, service.size());
    const std::uint32_t cid = Word(message, 36);
    // The number is the fallback. A CID 99 that is not in the table prints as "CID 99".
    std::string cidName = "CID " + std::to_string(cid);
    for (const CidName& entry : kCidNames)
        if (*entry.service == service && entry.cid == cid) cidName = entry.name;
    std::string detail;
    // Offset 40 holds the command type in a COMMAND but the status in a COMMAND_DONE. An
    // indication has neither, so its detail stays empty.
    if (type == kCommand) detail = Word(message, 40) == kSet ? " SET" : " QUERY";
    if (type == kCommandDone) detail = ", status " + std::to_string(Word(message, 40));
    // snprintf cuts the line at 159 characters if it should grow longer, so the buffer cannot
    // overflow.
    std::snprintf(text, sizeof text, "%s %s %s%s, transaction 0x%08x, %zu bytes", TypeName(type),
                  ServiceName(service).c_str(), cidName.c_str(), detail.c_str(), transactionId, message.size());
    return text;
}

}  // namespace sim::mbim
