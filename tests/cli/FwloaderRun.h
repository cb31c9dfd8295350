#pragma once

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

// The flash file a simulator wrote at its end holds, from 0x4000 on, srecord's image of the
// carried firmware; the file is removed.
bool FlashHoldsTheFirmware(const std::string& flashFile);

// The lines of a service log.
std::vector<std::string> LogLines(const std::string& log);
