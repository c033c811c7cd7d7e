// Windows only: finds this process's device-change window, the one the transport makes. Wine
// shows every process of its prefix one desktop, and the suites that run side by side (xolcli
// among them) have windows of the same class.
#ifndef XOL_TEST_STANDIN_DEVICE_WINDOW_H
#define XOL_TEST_STANDIN_DEVICE_WINDOW_H

#include <chrono>
#include <thread>

#include <windows.h>

inline HWND ownDeviceWindow()
{
    HWND window = nullptr;
    while ((window = FindWindowExA(nullptr, window, "xol_device", nullptr)) != nullptr) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == GetCurrentProcessId())
            return window;
    }
    return nullptr;
}

// How long a test waits for what a healthy run does in well under a second: far longer than a
// loaded machine takes (a fresh Wine prefix under a load of 40 once took over 10 s to show a
// window), within the test's own time limit.
constexpr auto deviceWindowWaitLimit = std::chrono::minutes(5);

// A transport just started may not have made its window yet: null when none comes in time.
inline HWND waitForDeviceWindow()
{
    const auto until = std::chrono::steady_clock::now() + deviceWindowWaitLimit;
    HWND window = nullptr;
    while ((window = ownDeviceWindow()) == nullptr && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return window;
}

#endif
