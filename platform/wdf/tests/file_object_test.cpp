// File objects: each open (a program's or a driver's) gets its own object
// and context; a handle's close cancels what it left pending, then cleans up,
// then closes; a failed create leaves nothing; a request without a file
// object is refused unless the class makes file objects optional.
#include "framework_fixture.h"

#include "../../pnp/tests/call_log.h"

#include <plat/pnp_device.h>
#include <win32/windows.h>


namespace {

using Calls = std::vector<std::string>;

constexpr ULONG IOCTL_FT_ID = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x821, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_FT_KEEP = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x822, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr char kLink[] = "\\\\.\\FileTest";

// Holds the number of the open, counted from 1, which the log entries and IOCTL_FT_ID report.
struct HANDLE_CONTEXT {
    int id;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(HANDLE_CONTEXT, HandleGetContext)

struct Log : CallLog {
    int opens = 0;
    bool refuseNextCreate = false;
};
Log& L() {
    static Log log;
    return log;
}

std::string Id(WDFFILEOBJECT file) { return std::to_string(HandleGetContext(file)->id); }

// Numbers are given out even to creates that are then refused, so a refused fourth open still uses
// up 4. The refusal flag is cleared as it is read and affects one create.
void EvtCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT file) {
    const int id = ++L().opens;
    if (file != nullptr) HandleGetContext(file)->id = id;
    L().Add("create(" + std::to_string(id) + (WdfRequestGetRequestorMode(request) == UserMode ? ",user)" : ",kernel)"));
    WdfRequestComplete(request, std::exchange(L().refuseNextCreate, false) ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
}
void EvtCleanup(WDFFILEOBJECT file) { L().Add("cleanup(" + Id(file) + ")"); }
void EvtClose(WDFFILEOBJECT file) { L().Add("close(" + Id(file) + ")"); }
// Set as the cleanup callback of the file object's attributes, so it shows when the object itself
// goes, apart from the handle's cleanup and close. The context can still be read at this point.
void EvtContextGone(WDFOBJECT file) { L().Add("gone(" + Id(static_cast<WDFFILEOBJECT>(file)) + ")"); }

// Once the framework calls this, the request is for this function to complete.
void EvtCancel(WDFREQUEST request) {
    L().Add("cancel(" + Id(WdfRequestGetFileObject(request)) + ")");
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void EvtIoDeviceControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    if (code == IOCTL_FT_KEEP) {
        L().Add("keep(" + Id(file) + ")");
        // Marking fails when the request has already been cancelled. EvtCancel will not run then,
        // so the request has to be completed here.
        if (!NT_SUCCESS(WdfRequestMarkCancelableEx(request, EvtCancel))) WdfRequestComplete(request, STATUS_CANCELLED);
        return;
    }
    PVOID out = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 1, &out, nullptr);
    // Opens are numbered from 1, so an answer of 0 can only mean that the request came without a
    // file object.
    if (NT_SUCCESS(status)) *static_cast<char*>(out) = static_cast<char>(file ? HandleGetContext(file)->id : 0);
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? 1 : 0);
}

class FileObjectTest : public FrameworkTest {
protected:
    // The log is shared by all tests in the program, so it is emptied and the numbering restarted
    // before each device. The class is passed as a ULONG because a case may combine it with the
    // WdfFileObjectCanBeOptional flag.
    void StartWith(ULONG fileObjectClass) {
        L().Take();
        L().opens = 0;
        L().refuseNextCreate = false;
        Driver().onInit = [fileObjectClass](PWDFDEVICE_INIT init) {
            WDF_FILEOBJECT_CONFIG config;
            WDF_FILEOBJECT_CONFIG_INIT(&config, EvtCreate, EvtClose, EvtCleanup);
            config.FileObjectClass = static_cast<WDF_FILEOBJECT_CLASS>(fileObjectClass);
            WDF_OBJECT_ATTRIBUTES attributes;
            WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, HANDLE_CONTEXT);
            attributes.EvtCleanupCallback = EvtContextGone;
            WdfDeviceInitSetFileObjectConfig(init, &config, &attributes);
        };
        Driver().onAdd = [](WDFDEVICE device) {
            WDF_IO_QUEUE_CONFIG queue;
            WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
            queue.EvtIoDeviceControl = EvtIoDeviceControl;
            UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\FileTest");
            NTSTATUS status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
            return NT_SUCCESS(status) ? WdfDeviceCreateSymbolicLink(device, &link) : status;
        };
        Start();
    }

    static HANDLE Open(DWORD flags = 0) {
        return CreateFileA(kLink, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }
    // Works whether the request completes at once or pends; in the second case it waits on the
    // event. A result of -1 means that no answer was written.
    static int IdOf(HANDLE h) {
        char id = -1;
        DWORD bytes = 0;
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!DeviceIoControl(h, IOCTL_FT_ID, nullptr, 0, &id, 1, &bytes, &ov) && GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(h, &ov, &bytes, TRUE);
        CloseHandle(ov.hEvent);
        return id;
    }
};

TEST_F(FileObjectTest, EachOpenHasItsObjectAndCloseCancelsThenCleansUpThenCloses) {
    StartWith(WdfFileObjectWdfCannotUseFsContexts);
    HANDLE first = Open(FILE_FLAG_OVERLAPPED);
    HANDLE second = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // Asked in the reverse order of opening, so the answers must follow the handle and not the
    // order of the calls.
    EXPECT_EQ(IdOf(second), 2);
    EXPECT_EQ(IdOf(first), 1);

    // A request left pending on the first handle when it closes.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(first, IOCTL_FT_KEEP, nullptr, 0, nullptr, 0, nullptr, &ov));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    L().WaitFor("keep(1)");
    CloseHandle(first);
    // The second handle is still open, so apart from its create nothing of it may appear. The
    // pending request is cancelled before the cleanup callback runs.
    EXPECT_EQ(L().Take(), (Calls{"create(1,user)", "create(2,user)", "keep(1)", "cancel(1)", "cleanup(1)", "close(1)",
                                 "gone(1)"}));
    // Internal holds the status. The step through ULONG stops sign extension: STATUS_CANCELLED is
    // 0xC0000120, which as a negative NTSTATUS would widen to 0xFFFFFFFFC0000120 on 64 bits.
    EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));
    CloseHandle(ov.hEvent);

    // A driver's open is a kernel-mode one; a refused create leaves nothing to clean up.
    std::shared_ptr<plat::pnp::Handle> handle;
    ASSERT_EQ(plat::pnp::OpenHandle(kLink, GENERIC_READ, 0, &handle), STATUS_SUCCESS);
    handle->Close();
    L().refuseNextCreate = true;
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
    CloseHandle(second);
    // The refused open 4 has neither cleanup nor close, because it never became an open handle;
    // only its object goes away.
    EXPECT_EQ(L().Take(), (Calls{"create(3,kernel)", "cleanup(3)", "close(3)", "gone(3)", "create(4,user)", "gone(4)",
                                 "cleanup(2)", "close(2)", "gone(2)"}));
}

TEST_F(FileObjectTest, RequestWithoutAFileObjectNeedsTheOptionalClass) {
    struct Case {
        ULONG fileObjectClass;
        size_t faults;
    };
    // The request succeeds in each case. What differs is the fault, reported only for the class
    // that needs a file object and lacks the optional flag.
    const Case cases[] = {
        {WdfFileObjectWdfCannotUseFsContexts, 1},
        {WdfFileObjectWdfCannotUseFsContexts | WdfFileObjectCanBeOptional, 0},
        {WdfFileObjectNotRequired, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileObjectClass);
        StartWith(c.fileObjectClass);
        char id = -1;
        // Sent straight to the device node with no handle opened first, so there is no file object
        // and the handler answers 0.
        EXPECT_EQ(plat::pnp::SendIoControl(node_, IOCTL_FT_ID, nullptr, 0, &id, 1, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(id, 0);
        EXPECT_EQ(plat::fault::Take().size(), c.faults);
        // Takes the device down so that the next case can start it again with another class.
        plat::pnp::Shutdown();
    }
}

}  // namespace
