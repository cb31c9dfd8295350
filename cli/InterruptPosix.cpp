// Requests to stop on POSIX systems: SIGINT and SIGTERM, taken by a thread of their own with
// sigwait, so that what they do may lock, allocate and print.

#include "cli/Interrupt.h"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

// How often the waiting thread looks whether the run has ended.
constexpr std::chrono::milliseconds WatchPass{50};

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

struct TInterrupt::TPlatform {
    sigset_t Previous{};
    std::atomic<bool> Ended{false};
    std::thread Watcher;
};

TInterrupt::TInterrupt(std::function<void()> hurry)
    : Hurry(std::move(hurry)), Platform(std::make_unique<TPlatform>()) {
    // Blocked here, before the run starts its threads, so that they inherit the mask and only
    // the watcher takes the signals.
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &Platform->Previous);
    Platform->Watcher = std::thread([this, set] {
        const timespec pass{0, std::chrono::nanoseconds(WatchPass).count()};
        while (!Platform->Ended.load()) {
            if (sigtimedwait(&set, nullptr, &pass) > 0) {
                Request();
            }
        }
    });
}

TInterrupt::~TInterrupt() {
    Platform->Ended = true;
    Platform->Watcher.join();
    // A request that came after the watcher's last look is taken as the shell would.
    pthread_sigmask(SIG_SETMASK, &Platform->Previous, nullptr);
}
