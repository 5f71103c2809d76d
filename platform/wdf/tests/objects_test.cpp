// The object tree: children go before their parents, cleanup at delete and
// destroy with the last reference; typed contexts; bad handles.
#include "framework_fixture.h"

#include <string>
#include <vector>

namespace {

// Builds small trees of framework objects and records when their cleanup and destroy callbacks
// run, then checks context lookup and the handling of bad handles. Collections serve as the
// objects, each carrying a one-letter name in a typed context. The callbacks read that name back
// and append to one shared log, which a test clears before building its tree and compares
// afterwards.
struct NAMED {
    char name;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NAMED, NamedGet)

struct EXTRA {
    ULONG64 value[4];
};
WDF_DECLARE_CONTEXT_TYPE(EXTRA)

std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
}

void Cleanup(WDFOBJECT o) { Log().push_back(std::string("cleanup ") + NamedGet(o)->name); }
// Reads the name from the context, so the context has to outlive cleanup and last until destroy.
void Destroy(WDFOBJECT o) { Log().push_back(std::string("destroy ") + NamedGet(o)->name); }

class ObjectTest : public FrameworkTest {
protected:
    WDFCOLLECTION Make(char name, WDFOBJECT parent) {
        WDF_OBJECT_ATTRIBUTES a;
        // The init macro resets the whole structure, so the parent and callbacks must be set after
        // it.
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, NAMED);
        a.ParentObject = parent;
        a.EvtCleanupCallback = Cleanup;
        a.EvtDestroyCallback = Destroy;
        WDFCOLLECTION c = nullptr;
        EXPECT_EQ(WdfCollectionCreate(&a, &c), STATUS_SUCCESS);
        NamedGet(c)->name = name;
        return c;
    }
};

TEST_F(ObjectTest, ChildrenGoFirstAndDestroyWaitsForTheLastReference) {
    Start();
    Log().clear();
    // The tree is A under the device, B and C under A, and D under B.
    WDFCOLLECTION a = Make('A', Device());
    WDFCOLLECTION b = Make('B', a);
    Make('C', a);
    Make('D', b);
    // This extra reference delays B's destroy but not its cleanup.
    WdfObjectReference(b);
    WdfObjectDelete(a);
    // C, created after B, goes first and completely. D goes before its parent B. B is cleaned up
    // but still referenced, so neither B nor its parent A is destroyed yet.
    EXPECT_EQ(Log(), (std::vector<std::string>{"cleanup C", "destroy C", "cleanup D", "destroy D", "cleanup B",
                                               "cleanup A"}));
    Log().clear();
    WdfObjectDereference(b);  // B held A alive
    EXPECT_EQ(Log(), (std::vector<std::string>{"destroy B", "destroy A"}));
}

TEST_F(ObjectTest, DeletingTheDeviceTakesItsObjectsAlong) {
    Start();
    Log().clear();
    Make('X', Device());
    plat::pnp::RemoveNode(node_);
    // The log is compared after the removal has settled, so both callbacks have had their chance
    // to run.
    plat::pnp::WaitIdle();
    EXPECT_EQ(Log(), (std::vector<std::string>{"cleanup X", "destroy X"}));
}

TEST_F(ObjectTest, ContextsAreZeroedAndFoundByType) {
    Start();
    WDFCOLLECTION c = Make('c', Device());
    // Asking for a context type the object does not carry yields null, not another type's memory.
    EXPECT_EQ(WdfObjectGet_EXTRA(c), nullptr);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, EXTRA);
    EXTRA* extra = nullptr;
    ASSERT_EQ(WdfObjectAllocateContext(c, &a, reinterpret_cast<PVOID*>(&extra)), STATUS_SUCCESS);
    EXPECT_EQ(WdfObjectGet_EXTRA(c), extra);
    EXPECT_EQ(extra->value[3], 0u);
    EXPECT_NE(static_cast<void*>(extra), static_cast<void*>(NamedGet(c)));
    // Both contexts lead back to the same object, whether attached at creation or added later.
    EXPECT_EQ(WdfObjectContextGetObject(extra), static_cast<WDFOBJECT>(c));
    EXPECT_EQ(WdfObjectContextGetObject(NamedGet(c)), static_cast<WDFOBJECT>(c));
    EXPECT_FALSE(NT_SUCCESS(WdfObjectAllocateContext(c, &a, nullptr)));  // one context per type
    WdfObjectDelete(c);
}

TEST_F(ObjectTest, MisuseIsAFaultNotACrash) {
    Start();
    int notAnObject = 0;
    // The address of a plain int stands in for a handle that the framework never issued.
    WDFOBJECT bogus = &notAnObject;
    const std::function<void()> misuses[] = {
        [&] { WdfObjectDelete(bogus); },
        [&] { WdfObjectDelete(Device()); },  // the framework owns the device's lifetime
        [&] { WdfObjectReference(bogus); },
        [&] { EXPECT_EQ(WdfTimerStart(static_cast<WDFTIMER>(bogus), 0), FALSE); },
        [&] { EXPECT_EQ(WdfIoQueueGetDevice(static_cast<WDFQUEUE>(bogus)), nullptr); },
        [&] { EXPECT_EQ(WdfDeviceStopIdle(static_cast<WDFDEVICE>(bogus), FALSE), STATUS_INVALID_HANDLE); },
        [&] { WdfDeviceResumeIdle(Device()); },  // without StopIdle
    };
    for (const auto& misuse : misuses) {
        misuse();
        // Each misuse must record exactly one fault. Take also has to empty the list, or the
        // second pass would find two.
        EXPECT_EQ(plat::fault::Take().size(), 1u);
    }
    // The refused delete and the unmatched resume must leave the device running.
    EXPECT_TRUE(plat::pnp::IsStarted(node_));
}

}  // namespace
