// --capture: what the simulated modem saw on its MBIM and QMAP channels,
// written as a pcapng file that standard network tools open and decode.
// Interface 0 carries every MBIM message of channels 12/13 as an exported
// upper-layer PDU tagged for the MBIM control dissector; interface 1 each
// QMAP data frame's IP packet as raw IP, its channel, mux id, pad and
// checksum header or trailer kept in the packet's comment; interface 2 the
// QMAP commands of channels 100, 105 and 106. Each packet carries its
// direction (inbound: modem to host).
#pragma once

#include <sim/mbim_function.h>
#include <sim/qmap_function.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace modemhost {

class Capture {
public:
    // Creates the file and writes its section and interfaces; nothing and `error` set when it cannot.
    static std::unique_ptr<Capture> Open(const std::string& path, std::string& error);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // One record; called from the modem's threads.
    void Write(const sim::MbimFunction::Record& record);
    void Write(const sim::QmapFunction::Record& record);
    unsigned MbimCount() const;
    unsigned QmapCount() const;
    const std::string& Path() const { return path_; }

    // The file's section header and interface blocks, and the block of one record.
    static std::vector<std::uint8_t> FileHeader();
    static std::vector<std::uint8_t> Block(const sim::MbimFunction::Record& record);
    static std::vector<std::uint8_t> Block(const sim::QmapFunction::Record& record);

private:
    Capture(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
    bool Append(const std::vector<std::uint8_t>& block);

    std::string path_;
    mutable std::mutex mutex_;
    std::FILE* file_;
    unsigned mbim_ = 0;
    unsigned qmap_ = 0;
};

}  // namespace modemhost
