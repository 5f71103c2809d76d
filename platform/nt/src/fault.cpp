#include <plat/fault.h>

#include <cstdio>
#include <mutex>

namespace plat::fault {
namespace {

// A runaway loop of faults must not eat the memory: keep the first ones, count all.
constexpr std::size_t kKept = 1024;

struct Record {
    std::mutex lock;
    std::vector<std::string> faults;
    std::size_t count = 0;
};

Record& R() {
    static auto* r = new Record;  // outlives every thread that may still fault at exit
    return *r;
}

}  // namespace

void Raise(const std::string& what) {
    std::lock_guard lock(R().lock);
    ++R().count;
    if (R().faults.size() < kKept) R().faults.push_back(what);
    std::fprintf(stderr, "[fault] %s\n", what.c_str());
}

std::vector<std::string> Take() {
    std::lock_guard lock(R().lock);
    std::vector<std::string> taken;
    taken.swap(R().faults);
    R().count = 0;
    return taken;
}

std::size_t Count() {
    std::lock_guard lock(R().lock);
    return R().count;
}

}  // namespace plat::fault
