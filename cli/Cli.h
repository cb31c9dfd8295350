#pragma once

#include "cli/ExitCodes.h"

#include <iosfwd>
#include <string>

// The serial link reaches ports by "COM" name. A device path given to --port is entered in
// the port map under this name, the last of the window's list, and messages name it.
inline constexpr const char* PathPortName = "COM255";

// The "COM" name to use for what --port gave: "COM1" to "COM255" (any case) as it is, anything
// else a device path, mapped to PathPortName.
std::string PortNameOf(const std::string& given);

// Parses the arguments, runs the chosen command and gives its exit code. On a terminal the
// download draws progress bars; otherwise it prints plain lines.
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   bool terminal = false);
