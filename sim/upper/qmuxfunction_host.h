// The function driver above the filters as the machine's host side (tests,
// benchmarks) reaches it: the modem's QMUX child it sits on, its report, its
// reader knob, and the message waiting in the pipe beneath it.
#pragma once

#include "qmuxfunction.h"

#include <ctlpipe/ctlpipe.h>
#include <plat/pnp.h>

#include <string>
#include <vector>

namespace qmuxfn {

// The started QMUX child of the modem's node, or NULL.
inline plat::pnp::Node* QmuxChild(plat::pnp::Node* modem) {
    for (plat::pnp::Node* child : plat::pnp::Children(modem))
        if (plat::pnp::IsStarted(child) && plat::pnp::InstancePath(child).find("\\QMUX\\") != std::string::npos)
            return child;
    return nullptr;
}

inline QMUXFN_REPORT Report(plat::pnp::Node* child) {
    QMUXFN_REPORT report = {};
    size_t information = 0;
    plat::pnp::SendIoControl(child, IOCTL_QMUXFN_REPORT, nullptr, 0, &report, sizeof(report), &information);
    return report;
}

inline NTSTATUS SetReaderDelay(plat::pnp::Node* child, ULONG us) {
    size_t information = 0;
    return plat::pnp::SendIoControl(child, IOCTL_QMUXFN_SET_READER_DELAY, &us, sizeof(us), nullptr, 0, &information);
}

// Bytes the pipe reports for the message waiting (0: none).
inline size_t Waiting(plat::pnp::Node* child) {
    std::vector<UCHAR> out(CTLPIPE_MAX_MESSAGE);
    size_t information = 0;
    plat::pnp::SendIoControl(child, IOCTL_CTLPIPE_QUERY_MESSAGE, nullptr, 0, out.data(), out.size(), &information);
    return information;
}

}  // namespace qmuxfn
