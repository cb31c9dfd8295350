#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// fwloader itself, run as a child process by the tests of the command line.

struct TRun {
    int Code = -1;
    std::string Out;
    std::string Err;
};

// Runs fwloader with the arguments and collects both streams until it ends. With a user id
// the child gives up its rights first, as a technician's own account would run it, and runs a
// copy that user can reach.
TRun Fwloader(const std::vector<std::string>& args, std::optional<uid_t> user = std::nullopt);

// fwloader started as a child that the test may signal while it runs, as a terminal's Ctrl-C
// would; its streams are collected meanwhile. A child still running at the end is killed by
// its pid.
//
//     TFwloaderChild child({"update", "--all", "--port", ...});
//     ... wait until the simulators show the download under way ...
//     child.Signal(SIGINT);
//     const TRun run = child.Wait();
class TFwloaderChild {
public:
    explicit TFwloaderChild(const std::vector<std::string>& args);
    ~TFwloaderChild();
    TFwloaderChild(const TFwloaderChild&) = delete;
    TFwloaderChild& operator=(const TFwloaderChild&) = delete;

    // Sends the signal and returns once the child has taken it (it is no longer pending) or
    // has ended, so that a second one is not merged with it; false when neither happened.
    bool Signal(int signal);
    // The child's end: its code, or -1 when a signal ended it; both streams.
    TRun Wait();

private:
    struct TState; // FwloaderRun.cpp
    std::shared_ptr<TState> State;
};

// The flash file a simulator wrote at its end holds, from 0x4000 on, srecord's image of the
// carried firmware; the file is removed.
bool FlashHoldsTheFirmware(const std::string& flashFile);

// The lines of a service log.
std::vector<std::string> LogLines(const std::string& log);
