#pragma once

#include <atomic>
#include <functional>
#include <memory>

// Ctrl-C during a run that writes converters: the first request (SIGINT, SIGTERM; on Windows
// Ctrl-C, Ctrl-Break and the console's close) lets every converter being written finish and
// starts no other; a second ends the program at once, after Hurry has said what is left in a
// boot loader. The handlers are the object's for its lifetime, which is one run.
class TInterrupt {
public:
    // Exit code of a run ended by the second request, as a shell reports Ctrl-C.
    static constexpr int ExitCode = 130;

    explicit TInterrupt(std::function<void()> hurry);
    ~TInterrupt();
    TInterrupt(const TInterrupt&) = delete;
    TInterrupt& operator=(const TInterrupt&) = delete;

    bool Requested() const { return Count.load() > 0; }

private:
    struct TPlatform; // InterruptPosix.cpp, InterruptWin32.cpp

    // Called by the platform part for each request; the second calls Hurry and ends the program.
    void Request();

    std::function<void()> Hurry;
    std::atomic<int> Count{0};
    std::unique_ptr<TPlatform> Platform;
};
