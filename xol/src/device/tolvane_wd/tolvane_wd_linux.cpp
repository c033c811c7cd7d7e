// Linux start-up: libusb found by file name through the dynamic loader, and one libusb hot-plug
// registration per supported product.
#include "tolvane_wd.h"

#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_set>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "exceptions.h"
#include "status_codes.h"

using tolvane::hexText;
using tolvane::libusbStatus;

namespace {
constexpr int supportedVendor = 0x7A3C;
constexpr int supportedProducts[] = {0x3C11, 0x3C17, 0x3C13, 0x3C15, 0x3C19};
// Deprecated in libusb's header, still exported; bound by its plain signature.
using SetDebug = void LIBUSB_CALL(libusb_context*, int);

// The folder of the file this code was loaded from, as the loader's $ORIGIN names it (the
// program's own when the code is linked into a program); empty when it cannot be told. Taken at
// load: a file found through a relative path is relative to the working folder of that moment.
std::string loadedFrom()
{
    static const char marker = 0;
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(&marker, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr || map->l_name == nullptr)
        return std::string();
    std::string file = map->l_name;
    if (file.empty()) {
        char program[PATH_MAX];
        const ssize_t length = readlink("/proc/self/exe", program, sizeof program);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof program)
            return std::string();
        file.assign(program, static_cast<size_t>(length));
    }
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    std::string folder = file.substr(0, slash);
    if (file[0] != '/') {
        char working[PATH_MAX];
        if (getcwd(working, sizeof working) == nullptr)
            return std::string();
        folder = std::string(working) + "/" + folder;
    }
    return folder.empty() ? std::string("/") : folder;
}

const std::string libraryFolder = loadedFrom();

// The plain name comes with libusb's development files; a machine with only the run-time
// package has just the versioned one.
constexpr const char* libusbNames[] = {"libusb-1.0.so", "libusb-1.0.so.0"};
} // namespace

void TolvaneWdAPI::TolvaneWd::LoadLibusb()
{
    // The vemoapi folder beside the library first, by whole path: the loader would search the
    // library's run path only after LD_LIBRARY_PATH, and a libusb placed there must not be
    // passed over for another one the environment names. Then the loader's search path.
    if (!libraryFolder.empty())
        for (const char* name : libusbNames) {
            libHandle = dlopen((libraryFolder + "/vemoapi/" + name).c_str(), RTLD_LAZY);
            if (libHandle != nullptr)
                return;
        }
    for (const char* name : libusbNames) {
        libHandle = dlopen(name, RTLD_LAZY);
        if (libHandle != nullptr)
            return;
    }
    WD_LOG(error) << "dlopen/load of libusb failed, exiting constructor without calling DriverInit";
    throw status::libusbNotFound();
}

void TolvaneWdAPI::TolvaneWd::UnloadLibusb()
{
    if (libHandle != nullptr)
        dlclose(libHandle);
    libHandle = nullptr;
    bulkTransfer.store(nullptr);
}

void TolvaneWdAPI::TolvaneWd::StopPlatformThreads() {}

void* TolvaneWdAPI::TolvaneWd::FindSymbol(const char* name) { return dlsym(libHandle, name); }

void TolvaneWdAPI::TolvaneWd::DriverInit()
{
    BOOST_LOG_FUNCTION();
    EnterLive();
    InitLibusb();
    int result;

    auto setDebug = Bind<SetDebug>("libusb_set_debug");
    auto registerCallback =
        Bind<decltype(libusb_hotplug_register_callback)>("libusb_hotplug_register_callback");
    auto hasCapability = Bind<decltype(libusb_has_capability)>("libusb_has_capability");
    Bind<decltype(libusb_hotplug_deregister_callback)>("libusb_hotplug_deregister_callback");
    if (hasCapability(LIBUSB_CAP_HAS_HOTPLUG) == 0)
        WD_LOG(fatal) << "libusb_has_capability_cb failed, error code: " << 0;
    setDebug(nullptr, 3);

    for (int product : supportedProducts) {
        WD_LOG(trace) << "Calling libusb_hotplug_register_callback with product ID: " << std::hex
                      << product;
        // Devices already attached are reported inside this call, on this thread.
        libusb_hotplug_callback_handle handle = 0;
        result = registerCallback(nullptr,
                                  LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                  LIBUSB_HOTPLUG_ENUMERATE, supportedVendor, product,
                                  LIBUSB_HOTPLUG_MATCH_ANY, TolvaneHotplugCallback, this, &handle);
        if (result >= 0)
            hotplugHandles.push_back(handle);
        if (result < 0) {
            WD_LOG(fatal) << "libusb_hotplug_register_callback" << " failed, error code: "
                          << hexText(result);
            throw VemoException(libusbStatus(result), GetLibusbError(result));
        }
    }

    // The event thread has nobody to report to: a libusb without the event pump fails here.
    Bind<decltype(libusb_handle_events_timeout_completed)>("libusb_handle_events_timeout_completed");
    running.store(true);
    eventThread = std::thread(&TolvaneWd::HandleLibusbEvents, this);
    WD_LOG(debug) << "libusb initialization succeeded.";
}

void TolvaneWdAPI::TolvaneWd::EndHotplug()
{
    if (!hotplugHandles.empty()) {
        try {
            auto deregister = Bind<decltype(libusb_hotplug_deregister_callback)>(
                "libusb_hotplug_deregister_callback");
            for (libusb_hotplug_callback_handle handle : hotplugHandles)
                deregister(nullptr, handle);
        } catch (const std::exception& e) {
            WD_LOG(error) << "Caught an exception: " << e.what();
        }
        hotplugHandles.clear();
    }
    // libusb may still be running a callback of ours on another thread that handles the shared
    // context's events; once this returns, none runs or starts.
    std::lock_guard<std::mutex> lock(liveMutex());
    liveTransports().erase(this);
}

std::mutex& TolvaneWdAPI::TolvaneWd::liveMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unordered_set<TolvaneWdAPI::TolvaneWd*>& TolvaneWdAPI::TolvaneWd::liveTransports()
{
    static std::unordered_set<TolvaneWd*> live;
    return live;
}

void TolvaneWdAPI::TolvaneWd::EnterLive()
{
    std::lock_guard<std::mutex> lock(liveMutex());
    liveTransports().insert(this);
}

int LIBUSB_CALL TolvaneHotplugCallback(libusb_context*, libusb_device* device,
                                       libusb_hotplug_event event, void* user)
{
    auto* wd = static_cast<TolvaneWdAPI::TolvaneWd*>(user);
    // Held while the transport handles the event, so its shutdown waits for it.
    std::lock_guard<std::mutex> lock(TolvaneWdAPI::TolvaneWd::liveMutex());
    if (TolvaneWdAPI::TolvaneWd::liveTransports().count(wd) != 0)
        wd->Hotplug(device, event);
    return 0;
}
