// Requests to stop on Windows: the console's control events, which the system delivers on a
// thread of its own.

#include "cli/Interrupt.h"

#include <chrono>
#include <thread>
#include <windows.h>

namespace {

// The one run whose handler is installed; the console's handler carries no context.
std::atomic<TInterrupt*> Current{nullptr};
std::atomic<bool> RunEnded{false};

constexpr std::chrono::milliseconds WatchPass{50};

} // namespace

struct TInterrupt::TPlatform {
    static BOOL WINAPI Handler(DWORD event) {
        TInterrupt* run = Current.load();
        if (run == nullptr) {
            return FALSE;
        }
        run->Request();
        // The console's close ends the process once the handler returns: the converters being
        // written finish first, as far as the system waits.
        if (event == CTRL_CLOSE_EVENT) {
            while (!RunEnded.load()) {
                std::this_thread::sleep_for(WatchPass);
            }
        }
        return TRUE;
    }
};

TInterrupt::TInterrupt(std::function<void()> hurry) : Hurry(std::move(hurry)) {
    RunEnded = false;
    Current = this;
    ::SetConsoleCtrlHandler(&TPlatform::Handler, TRUE);
}

TInterrupt::~TInterrupt() {
    ::SetConsoleCtrlHandler(&TPlatform::Handler, FALSE);
    Current = nullptr;
    RunEnded = true;
}
