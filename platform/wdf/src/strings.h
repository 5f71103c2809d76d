// WDFSTRING: a counted UTF-16 string owned by the framework.
#pragma once

#include "object.h"

#include <mutex>
#include <string>

namespace fx {

class String : public Object {
public:
    static constexpr Kind kKind = Kind::String;
    String() : Object(kKind) {}
    WDFSTRING H() { return HandleAs<WDFSTRING>(); }
    // False when the text does not fit a UNICODE_STRING.
    bool Assign(std::u16string value);
    std::u16string Value();
    void View(PUNICODE_STRING out);

private:
    std::mutex lock_;
    std::u16string value_;
};

}  // namespace fx
