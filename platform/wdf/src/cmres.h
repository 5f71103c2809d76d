// WDFCMRESLIST: the raw or translated resources of the current start.
#pragma once

#include "object.h"

#include <vector>

namespace fx {

class CmResList : public Object {
public:
    static constexpr Kind kKind = Kind::CmResList;
    CmResList() : Object(kKind) {}
    WDFCMRESLIST H() { return HandleAs<WDFCMRESLIST>(); }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
};

}  // namespace fx
