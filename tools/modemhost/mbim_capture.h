// --capture: every MBIM message of both directions on channels 12/13, as the
// simulated modem saw it, written to a pcap file that standard network
// tools open and decode: link type 252 (exported upper-layer PDUs), each
// message tagged with the MBIM control dissector's name and its direction.
#pragma once

#include <sim/mbim_function.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace modemhost {

class MbimCapture {
public:
    // Creates the file and writes its header; nothing and `error` set when it cannot.
    static std::unique_ptr<MbimCapture> Open(const std::string& path, std::string& error);
    ~MbimCapture();
    MbimCapture(const MbimCapture&) = delete;
    MbimCapture& operator=(const MbimCapture&) = delete;

    // One record; called from the modem's threads.
    void Write(const sim::MbimFunction::Record& record);
    unsigned Count() const;
    const std::string& Path() const { return path_; }

    // The bytes of one capture record (its header, the tags and the message).
    static std::vector<std::uint8_t> Frame(const sim::MbimFunction::Record& record);
    static std::vector<std::uint8_t> FileHeader();

private:
    MbimCapture(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}

    std::string path_;
    mutable std::mutex mutex_;
    std::FILE* file_;
    unsigned count_ = 0;
};

}  // namespace modemhost
