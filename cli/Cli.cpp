/*
 * The command-line front end of the firmware loader: RunCommandLine declares the subcommands with
 * CLI11, parses argv and hands the filled option structs to one Run function, whose int result is
 * the process exit code listed in ExitCodesText. Update and verify first turn every --port into a
 * line job, and RunUpdateCommand and RunVerifyCommand pick the one-port path or a run over several
 * lines. In a several-line run each line gets its own thread, console and device objects, all
 * writing into one shared board owned by TLinesRun. Port names as typed are mapped to the names
 * the link opens (PortNameOf, MapPort) before anything is opened, while messages name the port as
 * the user gave it (PortLabelOf). Update and verify attempts are appended to a JSON-lines service
 * log unless --no-log is given; before a run that log is also read to name a converter whose
 * download broke off.
 */
#include "cli/Cli.h"

#include "app/Json.h"
#include "app/LineSearch.h"
#include "app/LineUpdate.h"
#include "app/Platform.h"
#include "app/ServiceLog.h"
#include "app/Session.h"
#include "app/Settings.h"
#include "app/Update.h"
#include "app/Verify.h"
#include "app/Wizard.h"
#include "cli/Board.h"
#include "cli/Console.h"
#include "cli/Interrupt.h"
#include "cli/Ports.h"
#include "converter/Converter.h"
#include "link/Serialport.h"
#include "loader/Loader.h"
#include "loader/Resource.h"
#include "loader/Sha256.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// Highest COM number ComNameOf accepts. It is also the upper bound of --address and --addresses,
// and the first number LineJobs hands to a device path, counting down from there.
constexpr int LastComNumber = 255;
// Hexadecimal digits of the firmware's SHA-256 that a line of text shows.
constexpr std::size_t ShortDigest = 12;
// The default of --baud. RunScan also passes it to PreparePort, where the rate plays no part in
// naming the port.
constexpr int DefaultBaudrate = 19200;

// Set as the main app's footer, so it shows under fwloader --help. The numbers must match what the
// Run functions return: the TUpdateResult values are returned as they are, cast to int.
constexpr const char* ExitCodesText = R"(Exit codes:
  0   success
  1   image: the firmware does not fit the processor's memory
  2   bad arguments, or entries the window would refuse
  3   unexpected fault (its text is on stderr)
  11  error in the hex file
  12  no connection to the converter (port not opened, or no answer); identify, history too;
      scan: nothing answers at any address and baud rate
  13  converter version too old for an update
  14  converter type not accepted
  15  boot loader not activated
  16  port cannot be opened for the boot loader
  17  download failed; verify: a page could not be read
  18  the boot loader did not start the application
  19  the new application does not answer, or the download record was not written
  20  history: the records could not be read
  21  identify: no application answers, but the boot loader waits (finish with --resume)
  22  update --all: not every converter found was updated; several ports: not every line's
      converters were written
  23  another converter's boot loader already waits on the line: nothing was activated
  24  verify: the converter does not hold the carried firmware (--all: not every one does)
  130 a second Ctrl-C ended a run while converters were being written
Every failure prints its message on stderr.)";
// The footer of each subcommand's help, in place of the whole table.
constexpr const char* ExitCodesPointer = "Exit codes: see fwloader --help.";

// The options that reach one line and one converter, shared by update, verify, identify and
// history.
struct TLineOptions {
    std::string Port;
    int Baudrate = DefaultBaudrate;
    // AddLineOptions checks --address against the range 1 to 255, so 0 can only mean the option
    // was absent.
    int Address = 0; // 0: not given
    // Empty means no settings file. PreparePort and LineJobs load the file's port map only when
    // this is not empty.
    std::string Settings;
};

// What the update subcommand fills in. TakeLines overwrites Line.Port and Line.Baudrate from the
// first --port, with any @BAUD split off.
struct TUpdateOptions {
    TLineOptions Line;
    std::vector<std::string> Ports; // --port, each maybe PORT@BAUD; Line.Port is the first
    // An index into ProcessorNames; AddProcessorOption range-checks it.
    int Processor = 0;
    bool FirstTime = false;
    bool Resume = false;
    // CheckDeviceEntries trims and upper-cases this in place. RestCommand repeats --user only when
    // the result differs from DefaultUser.
    std::string User = DefaultUser;
    // Both IDs need --first-time. With several ports, Id2 may be a comma list that Id2Sequence
    // splits.
    std::string Id1;
    std::string Id2;
    bool Verbose = false;
    std::string Log; // empty: beside the settings file
    bool NoLog = false;
    bool All = false;           // every converter on the line at --baud
    std::vector<int> Addresses; // --all: only these
    // Passed on to the update, and repeated in every resume or rest command the run prints.
    bool Quick = false;
};

// What the verify subcommand fills in; the fields mean what they mean for update.
struct TVerifyOptions {
    TLineOptions Line;
    std::vector<std::string> Ports;
    int Processor = 0;
    bool Json = false;
    bool All = false;
    std::vector<int> Addresses;
    bool Verbose = false;
    std::string Log;
    bool NoLog = false;
};

// What the scan subcommand fills in. Port is the name as given; PreparePort maps it.
struct TScanOptions {
    std::string Port;
    std::vector<int> Baudrates; // empty: the window's list
    std::string Settings;
    bool Json = false;
};

// What the log subcommand fills in; Log and Settings feed ServiceLogPath as they do for update.
struct TLogOptions {
    std::string Log;
    std::string Settings;
    bool Json = false;
};

// Works byte by byte. The cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// "COM1" to "COM255" in any case, written "COMn"; empty for anything else.
std::string ComNameOf(const std::string& given) {
    // Compares case-insensitively, e.g. "com3" is taken as "COM3".
    const std::string upper = Upper(given);
    if (upper.size() > 3 && upper.compare(0, 3, "COM") == 0) {
        int number = 0;
        const char* last = upper.data() + upper.size();
        // from_chars reads the number after "COM" and reports where it stopped, so trailing text
        // can be caught.
        const auto [end, error] = std::from_chars(upper.data() + 3, last, number);
        // The digits must run to the end and give 1 to 255. So "COM3x", "COM0" and "COM256" give
        // an empty result, and "COM007" comes back as "COM7".
        if (error == std::errc() && end == last && number >= 1 && number <= LastComNumber) {
            return "COM" + std::to_string(number);
        }
    }
    return {};
}

// The ID fields take digits only, as many as the label's line has.
CLI::Validator Digits(std::size_t most) {
    // The CLI11 validator convention: an empty string passes and any other text is the error
    // shown. An empty value passes here, because all_of is true on an empty range and its size 0
    // is within the limit.
    return CLI::Validator(
        [most](std::string& text) -> std::string {
            const bool digits = std::all_of(text.begin(), text.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) != 0;
            });
            return digits && text.size() <= most
                       ? std::string()
                       : "up to " + std::to_string(most) + " digits expected";
        },
        "DIGITS");
}

// Digits as above, or several such, separated by commas.
CLI::Validator DigitsList(std::size_t most) {
    // An empty value passes. Otherwise each part between commas must be non-empty and pass Digits,
    // so "1,,2" and "1," are refused while "3,7,9" passes.
    return CLI::Validator(
        [most](std::string& text) -> std::string {
            if (text.empty()) {
                return {};
            }
            std::string::size_type start = 0;
            for (;;) {
                const auto comma = text.find(',', start);
                // When no comma is left, comma is npos, so comma - start wraps around and substr
                // takes the whole remaining text.
                std::string part = text.substr(start, comma - start);
                // Builds a Digits validator for each part and runs it on that part; a non-empty
                // reply means the part failed.
                if (part.empty() || !Digits(most)(part).empty()) {
                    return "up to " + std::to_string(most) + " digits expected (A or A,B,C)";
                }
                if (comma == std::string::npos) {
                    return {};
                }
                start = comma + 1;
            }
        },
        "DIGITS");
}

// A rate no serial line runs at is refused before any port is opened.
CLI::Validator LineBaudrate() {
    // Text that is not a number reads as 0 through atoi and goes to IsLineBaudrate as such. The
    // rates after PORT@ are checked later, by LineJobs.
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            return IsLineBaudrate(std::atoi(text.c_str()))
                       ? std::string()
                       : "no serial line runs at " + text + " baud";
        },
        "RATE");
}

// Adds --processor and writes every index with its name into the help text, as in "processor: 0 =
// first, 1 = second". The accepted range follows the length of ProcessorNames.
void AddProcessorOption(CLI::App& command, int& processor) {
    std::string help = "processor:";
    for (std::size_t i = 0; i < ProcessorNames.size(); ++i) {
        help += (i == 0 ? " " : ", ") + std::to_string(i) + " = " + ProcessorNames[i];
    }
    // capture_default_str makes the help show the current value of processor as the default.
    command.add_option("--processor", processor, help)
        ->check(CLI::Range(0, static_cast<int>(ProcessorNames.size()) - 1))
        ->capture_default_str();
}

constexpr const char* PortHelp =
    "COM1 to COM255, a device path (named COM255), or a port on a device server: "
    "rfc2217://HOST:PORT or socket://HOST:PORT";

// ports: the command takes several lines at once (--port again for each; PORT@BAUD gives one
// its own baud rate).
CLI::Option* AddLineOptions(CLI::App& command, TLineOptions& line,
                            std::vector<std::string>* ports = nullptr) {
    // Without a ports vector, the single --port goes straight into line.Port. With one, every
    // --port given is collected and TakeLines later picks the first for line.
    if (ports == nullptr) {
        command.add_option("--port", line.Port, PortHelp)->required();
    } else {
        command
            .add_option("--port", *ports,
                        std::string(PortHelp) +
                            "; again for each further line (with --all, or update's "
                            "--first-time), which run at once; PORT@BAUD: that line's baud rate")
            ->required();
    }
    // Checked while parsing, so an impossible rate is refused before any port is opened.
    command.add_option("--baud", line.Baudrate, "baud rate")
        ->check(LineBaudrate())
        ->capture_default_str();
    // CLI::ExistingFile refuses a path that is not an existing file while parsing.
    command
        .add_option("--settings", line.Settings,
                    "settings file whose section Ports maps COM names to device paths, "
                    "e.g. COM3=/dev/ttyUSB0")
        ->check(CLI::ExistingFile);
    // Returns the --address option. identify and history make it required; update and verify set
    // it against --first-time and --all.
    return command.add_option("--address", line.Address, "Modbus address of the converter")
        ->check(CLI::Range(1, LastComNumber));
}

// The port map from the settings file, if one was given, then the name for --port.
std::string PreparePort(const TLineOptions& line) {
    // The map must be loaded before naming, because PortNameOf and the later device lookups read
    // it.
    if (!line.Settings.empty()) {
        LoadPortMap(line.Settings);
    }
    return PortNameOf(line.Port);
}

// Messages name the port as the user gave it: a device path rather than the name it is
// reached under.
std::string PortLabelOf(const std::string& port, const std::string& given) {
    // Only a device path reached under PathPortName is shown as typed. For example, "/dev/ttyUSB0"
    // maps to PathPortName and is labelled "/dev/ttyUSB0", while "com3" is labelled "COM3". A user
    // who typed PathPortName itself sees that name.
    return port == PathPortName && Upper(given) != PathPortName ? given : port;
}

// One "Reason:" sentence for each kind of open failure; None gives an empty text. baudrate is used
// only in the sentence about an unsupported rate.
std::string ReasonOf(const TOpenError& error, std::int32_t baudrate) {
    switch (error.Kind) {
    case TOpenFailure::None:
        break;
    case TOpenFailure::NotComName:
    case TOpenFailure::NoDevice:
        return "Reason: no such device (fwloader ports lists the serial devices present).";
    case TOpenFailure::PermissionDenied:
        if (error.Detail.empty()) {
            return "Reason: permission denied.";
        }
        // Detail holds the group that owns the device. The text builds the usermod command that
        // adds the user to it.
        return "Reason: permission denied; the device belongs to the group " + error.Detail +
               ": sudo usermod -aG " + error.Detail + " $USER, then log in again.";
    case TOpenFailure::InUse:
        return "Reason: in use by another program.";
    case TOpenFailure::NotSerial:
        return "Reason: not a serial device.";
    case TOpenFailure::Baudrate:
        return "Reason: baud rate " + std::to_string(baudrate) + " not supported by the device.";
    case TOpenFailure::Network:
    case TOpenFailure::Other:
        return "Reason: " + error.Detail + ".";
    }
    return {};
}

// After a text that says the port could not be used: which device the name led to and, when it
// would not open, why.
void ExplainOpen(TConsole& console, const TOpenError& error, const std::string& port,
                 std::int32_t baudrate, const std::string& given) {
    // None means the port opened, so the failure lies in the conversation and there is no open
    // failure to explain.
    if (error.Kind == TOpenFailure::None) {
        return;
    }
    // Printed only when the user gave the COM name itself and the map leads somewhere else. With
    // COM3=/dev/ttyUSB0 in the settings, --port COM3 prints "(COM3 is /dev/ttyUSB0)". When a path
    // was given, the label already is the path.
    if (PortLabelOf(port, given) == port && DevicePathOf(port) != port) {
        console.Error("(" + port + " is " + DevicePathOf(port) + ")");
    }
    console.Error(ReasonOf(error, baudrate));
}

// The same explanation, with the open error, name and rate read from a port object that tried to
// open.
void ExplainOpen(TConsole& console, const TSerialPort& port, const std::string& given) {
    ExplainOpen(console, port.GetOpenError(), port.GetPort(), port.GetBaudrate(), given);
}

// A device that refused the identification with a Modbus exception: it is there, and no
// converter. True when it was one.
bool SayWhatAnswered(TConsole& console, TConverter& converter) {
    // An exception code of 0 means the device gave no exception answer.
    if (converter.LastException() == 0) {
        return false;
    }
    console.Error(TUpdate::NotAConverterText(converter.GetAddress(), converter.LastException()));
    return true;
}

// Gives the resume command with --address and --baud; the line's --port is not part of this text.
std::string LoaderHint(int address, std::int32_t baudrate) {
    return "The converter's boot loader is waiting (no application runs). Finish the update "
           "with: fwloader update --resume --address " +
           std::to_string(address) + " --baud " + std::to_string(baudrate);
}

// Uses the port as the user typed it, so the printed command can be run again as it stands.
std::string ScanHint(const std::string& given) {
    return "fwloader scan --port " + given + " searches every address and baud rate.";
}

// When the application stays silent: whether the boot loader is what waits on the line, and
// if nothing does, where to look next.
bool HintAtWaitingLoader(TConsole& console, const std::string& port, const TLineOptions& line) {
    // BootLoaderWaits probes the line at its baud rate. A true result is what callers turn into
    // ExitLoaderWaits; a false one gets the scan hint instead.
    if (!BootLoaderWaits(port, line.Baudrate)) {
        console.Error(ScanHint(line.Port));
        return false;
    }
    console.Error(LoaderHint(line.Address, line.Baudrate));
    return true;
}

// The attempts that activate nothing tell nothing about a boot loader left waiting.
bool ActivatedNothing(int result) {
    // BrokenOffUpdate skips log entries with these results and looks further back, because such an
    // attempt ended before any boot loader was activated.
    for (const TUpdateResult quiet :
         {TUpdateResult::HexFile, TUpdateResult::Connect, TUpdateResult::VersionTooOld,
          TUpdateResult::WrongType, TUpdateResult::LoaderWaiting}) {
        if (result == static_cast<int>(quiet)) {
            return true;
        }
    }
    return false;
}

// The service log's newest attempt on the port, when it is a download or start that failed:
// that converter's boot loader is the one waiting.
std::optional<TLogEntry> BrokenOffUpdate(const std::string& log, const std::string& port) {
    // Returns nothing when the log cannot be read, since the caller's hint can do without it.
    std::vector<std::string> lines;
    try {
        lines = ReadServiceLog(log);
    } catch (const std::runtime_error&) {
        return std::nullopt; // the hint does without it
    }
    // Walks from the newest line back. Lines that do not parse, belong to another port or
    // activated nothing are skipped.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        TLogEntry entry;
        if (!FromJsonLine(*line, entry) || entry.Port != port || ActivatedNothing(entry.Result)) {
            continue;
        }
        // The first entry left decides. A failed download or start names the converter whose
        // loader waits; any other result, success included, ends the search with nothing.
        if (entry.Result == static_cast<int>(TUpdateResult::Download) ||
            entry.Result == static_cast<int>(TUpdateResult::StartApplication)) {
            return entry;
        }
        break;
    }
    return std::nullopt;
}

// address is text so that callers can put the placeholder "N" in place of a number.
std::string ResumeCommand(const std::string& given, const std::string& address,
                          std::int32_t baudrate, bool quick) {
    return "fwloader update --resume --port " + given + " --address " + address + " --baud " +
           std::to_string(baudrate) + (quick ? " --quick" : "");
}

// After a refused activation: how to finish the converter whose boot loader waits.
void PrintSecondLoader(TConsole& console, const std::string& label, const std::string& given,
                       std::int32_t baudrate, const std::optional<TLogEntry>& broken, bool quick) {
    // Prints the refusal text first. With a broken-off log entry, the command names that entry's
    // address and time; without one, N stands for the address and the user is told how to find it.
    console.Error(TUpdate::FailureText(TUpdateResult::LoaderWaiting, label));
    if (broken) {
        console.Error("Finish it first: " +
                      ResumeCommand(given, std::to_string(broken->Address), baudrate, quick) +
                      " (the service log's newest entry for " + given + ": the update of address " +
                      std::to_string(broken->Address) + " failed at " + broken->Time + ").");
        return;
    }
    console.Error("Finish it first: " + ResumeCommand(given, "N", baudrate, quick) +
                  ", N being the converter that no longer answers (fwloader scan --port " + given +
                  " lists those that do).");
}

// Lines of a text, the last one counted also without its line end.
std::size_t LineCount(std::string_view text) {
    // Counts line ends, plus one for a last line that has none. "a\nb" gives 2, "a\nb\n" gives 2
    // and "" gives 0.
    const auto ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return ends + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// --log as given; else beside the settings file of --settings, else beside the window's.
std::string ServiceLogPath(const std::string& log, const std::string& settings) {
    // A non-empty --log always wins; the settings file decides only where the default log lies.
    if (!log.empty()) {
        return log;
    }
    return ServiceLogBeside(settings.empty() ? DefaultSettingsFile(ExecutablePath()) : settings);
}

// One decimal place, e.g. 12.345 becomes "12.3 s".
std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// With no line end, find gives npos and the whole text comes back.
std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// One attempt a line: when, where, how it ended.
std::string LogLine(const TLogEntry& e) {
    // A version the entry does not hold prints as "?".
    const auto version = [](const std::optional<std::uint16_t>& word) {
        return word ? FormatVersion(*word) : std::string("?");
    };
    std::string line = e.Time + "  " + e.Frontend + "  " + e.Port + " (" + e.Device + ") " +
                       std::to_string(e.Baud) + " baud, address " + std::to_string(e.Address) +
                       ", " + e.Mode + ", user " + e.User + ", " + version(e.VersionBefore) +
                       " -> " + version(e.VersionAfter) + ", " + std::to_string(e.Bytes) +
                       " bytes, " + SecondsText(e.Seconds) + ": ";
    // Result 0 is the success code; every other value is printed as a failure with its number.
    if (e.Result == 0) {
        return line + "success";
    }
    // Only the message's first line goes into the entry's line, followed by Detail when the entry
    // has one.
    line += "failed (" + std::to_string(e.Result) + ") " + FirstLine(e.Message);
    return e.Detail.empty() ? line : line + " " + e.Detail;
}

// Numbers the lines from 1 so warnings can name the line in the file. ReadServiceLog can throw
// std::runtime_error, as BrokenOffUpdate's catch shows; here it is not caught and reaches
// RunCommandLine's handler.
int RunLog(const TLogOptions& options, TConsole& console) {
    const std::string path = ServiceLogPath(options.Log, options.Settings);
    const std::vector<std::string> lines = ReadServiceLog(path);
    for (std::size_t number = 1; number <= lines.size(); ++number) {
        const std::string& line = lines[number - 1];
        TLogEntry entry;
        // Lines made only of spaces and tabs are skipped without a warning.
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        if (!FromJsonLine(line, entry)) {
            // A last line torn by a power cut, say: the rest of the log still counts.
            console.Error("fwloader: warning: line " + std::to_string(number) + " of " + path +
                          " is no log entry; skipped");
        } else {
            // --json prints the stored line unchanged rather than a re-encoded form of the entry.
            console.Line(options.Json ? line : LogLine(entry));
        }
    }
    return ExitSuccess;
}

int RunImage(int processor, TConsole& console) {
    // What tells one firmware from another, before the reader's verdict on it.
    const std::string_view text = FindResource(FirmwareResource);
    // The digest is taken over the embedded resource text, before the loader reads it.
    console.Line("SHA-256: " + Sha256Hex(text));
    console.Line("Size:    " + std::to_string(text.size()) + " bytes, " +
                 std::to_string(LineCount(text)) + " lines");
    // The loader's messages go to the console. ExitFailure (1 in ExitCodesText) means the image
    // does not fit the selected processor's memory.
    THexLoader loader;
    TConsoleMessageList messages(console);
    loader.SetMessageList(&messages);
    loader.SelectProcessor(processor);
    return loader.LoadHexResource(FirmwareResource) ? ExitSuccess : ExitFailure;
}

// The entries the window checks on its device page, with its texts; empty when they pass. The
// window's field holds at most two characters; a longer text here is refused as the window
// would refuse a short one.
std::string CheckDeviceEntries(TUpdateOptions& options) {
    // Normalises User in place, so InputsOf and RestCommand later see the trimmed, upper-case
    // initials. The length check runs before DevicePageCheck, which never sees an over-long value.
    options.User = Upper(Trimmed(options.User));
    if (options.User.size() > UserLength) {
        return UserCheckText;
    }
    return DevicePageCheck(options.Processor, options.User, options.FirstTime, options.Id1,
                           options.Id2);
}

// Declared ahead because RunUpdate hands --all to it before its definition.
int RunUpdateAll(const TUpdateOptions& options, TConsole& console);

// What the window's pages would hold for these options (--all: each converter's address and
// baud rate come from the search).
TUpdateInputs InputsOf(const TUpdateOptions& options, const std::string& port) {
    TUpdateInputs inputs;
    inputs.PortName = port;
    inputs.PortLabel = PortLabelOf(port, options.Line.Port);
    inputs.BaudText = std::to_string(options.Line.Baudrate);
    inputs.ProcessorIndex = options.Processor;
    inputs.FirstTime = options.FirstTime;
    inputs.Resume = options.Resume;
    inputs.Quick = options.Quick;
    // The index is zero-based: --address 7 gives 6. A first-time run has no address and gets -1.
    inputs.ModbusAddressIndex = options.FirstTime ? -1 : options.Line.Address - 1;
    inputs.User = options.User;
    inputs.Id1Text = options.Id1;
    inputs.Id2Text = options.Id2;
    return inputs;
}

// A log that cannot be written only warns.
void AppendToLog(TConsole& console, const std::string& log, const TLogEntry& entry) {
    if (std::string error; !AppendToServiceLog(log, entry, error)) {
        console.Error("fwloader: warning: the service log " + log + " could not be written (" +
                      error + ")");
    }
}

// Appends each attempt to the service log.
TOutcomeHandler LogWriter(TConsole& console, const std::string& log) {
    // The handler keeps console by reference and log by value, so the console must outlive every
    // run that calls it.
    return [&console, log](const TUpdateInputs& ended, const TUpdateOutcome& outcome) {
        AppendToLog(console, log, LogEntryOf("cli", ended, outcome));
    };
}

// Takes options by value because CheckDeviceEntries rewrites User.
int RunUpdate(TUpdateOptions options, TConsole& console) {
    if (const std::string check = CheckDeviceEntries(options); !check.empty()) {
        console.Error(check);
        return ExitUsage;
    }
    // --all is handed on before the address check, since --all excludes --address and the search
    // finds the addresses.
    if (options.All) {
        return RunUpdateAll(options, console);
    }
    if (!options.FirstTime && options.Line.Address == 0) {
        console.Error("--address is required unless --first-time is given");
        return ExitUsage;
    }
    // The port must be mapped before InputsOf, so that PortName is the name the link opens.
    const std::string port = PreparePort(options.Line);

    TConverter converter;
    THexLoader loader;
    TConsoleProgress progress(console, loader);
    TConsoleMessageList messages(console);
    TConsoleUi ui(console);
    TUpdateSession update(converter, loader, ui);
    // The progress observer is always set; the loader's messages are shown only with --verbose.
    update.SetLoaderObservers(options.Verbose ? &messages : nullptr, &progress);

    const TUpdateInputs inputs = InputsOf(options, port);

    const std::string log = ServiceLogPath(options.Log, options.Line.Settings);
    // Read before this attempt adds its own line.
    const std::optional<TLogEntry> broken = BrokenOffUpdate(log, inputs.PortLabel);
    if (!options.NoLog) {
        update.SetOutcomeHandler(LogWriter(console, log));
    }
    const TUpdateResult result = update.Run(inputs);
    // Another converter's boot loader was found waiting, so nothing was activated; the text says
    // which one to finish first.
    if (result == TUpdateResult::LoaderWaiting) {
        PrintSecondLoader(console, inputs.PortLabel, options.Line.Port, options.Line.Baudrate,
                          broken, options.Quick);
    } else if (result == TUpdateResult::Connect) {
        // The update's own message has given a device server's reason already.
        if (converter.GetOpenError().Kind != TOpenFailure::Network) {
            ExplainOpen(console, converter, options.Line.Port);
        }
        SayWhatAnswered(console, converter);
        // What the window would have asked, as what to do instead.
        for (const TQuestion& question : ui.Asked) {
            console.Error(question.Kind == TQuestionKind::FinishInLoader
                              ? LoaderHint(question.Address, question.Baudrate)
                              : ScanHint(options.Line.Port));
        }
    } else if (result == TUpdateResult::OpenLoaderPort &&
               loader.GetOpenError().Kind != TOpenFailure::Network) {
        ExplainOpen(console, loader, options.Line.Port);
    } else if (result == TUpdateResult::Download && !options.FirstTime) {
        // The boot loader waits with part of the firmware written (a new converter's is simply
        // written again).
        console.Error("The converter's boot loader waits. Finish the update with: " +
                      ResumeCommand(options.Line.Port, std::to_string(options.Line.Address),
                                    options.Line.Baudrate, options.Quick));
    }
    // Every failing TUpdateResult value is itself the exit code.
    if (result != TUpdateResult::Success) {
        return static_cast<int>(result);
    }
    // Printed only on success: the download records the update read back.
    PrintHistory(console, ui.Rows);
    return ExitSuccess;
}

// Connects as the update does; on failure prints the update's connect text and why, and
// tells whether the boot loader waits instead of the application.
bool Connect(TConverter& converter, const TLineOptions& line, TConsole& console,
             bool* loaderWaits = nullptr) {
    // Sets up the converter as the update would. An Address of 0 never gets here, because identify
    // and history require --address and RunVerify refuses it.
    const std::string port = PreparePort(line);
    converter.SetPort(port);
    converter.SetBaudrate(line.Baudrate);
    converter.SetAddress(static_cast<std::uint8_t>(line.Address));
    if (converter.Connect()) {
        return true;
    }
    // The update's generic connect text comes first, then the reasons the following calls can add.
    console.Error(TUpdate::FailureText(TUpdateResult::Connect, PortLabelOf(port, line.Port)));
    ExplainOpen(console, converter, line.Port);
    // A device that answered with an exception is no converter, so no probe for a boot loader
    // follows.
    if (SayWhatAnswered(console, converter)) {
        return false;
    }
    // The probe runs only when the caller wants the answer and the port opened; after an open
    // failure the line cannot be probed.
    if (loaderWaits != nullptr && converter.GetOpenError().Kind == TOpenFailure::None) {
        *loaderWaits = HintAtWaitingLoader(console, port, line);
    }
    return false;
}

// Exit 21 when the boot loader waits instead of the application, 12 otherwise.
int RunIdentify(const TLineOptions& line, TConsole& console) {
    TConverter converter;
    bool loaderWaits = false;
    if (!Connect(converter, line, console, &loaderWaits)) {
        return loaderWaits ? ExitLoaderWaits : ExitNoConverter;
    }
    // The version word is printed both by FormatVersion and as four hex digits; for example 258
    // prints as "(0x0102)".
    const auto version = static_cast<std::uint16_t>(converter.GetVersion());
    char word[8];
    std::snprintf(word, sizeof word, "%04X", static_cast<unsigned>(version));
    console.Line("Type:       " + std::to_string(converter.GetType()));
    console.Line("Subtype:    " + std::to_string(converter.GetSubType()));
    console.Line("Version:    " + FormatVersion(version) + " (0x" + word + ")");
    console.Line(std::string("Generation: ") + (converter.OldGeneration() ? "old" : "new"));
    converter.Close();
    return ExitSuccess;
}

// History asks for no boot-loader probe, so a failed connection is always 12; records that cannot
// be read give 20.
int RunHistory(const TLineOptions& line, TConsole& console) {
    TConverter converter;
    if (!Connect(converter, line, console)) {
        return ExitNoConverter;
    }
    if (!converter.ReadRecords()) {
        console.Error("Couldn't read the download records via " +
                      PortLabelOf(converter.GetPort(), line.Port) + "!");
        return ExitRecords;
    }
    std::vector<std::vector<std::string>> rows;
    // Rows are numbered from 0, in the order the converter returns its records.
    for (std::int32_t i = 0; i < converter.RecordCount(); ++i) {
        rows.push_back(HistoryRow(i, converter.Record(static_cast<std::uint16_t>(i))));
    }
    converter.Close();
    PrintHistory(console, rows);
    return ExitSuccess;
}

// One found converter in scan's line format; the same fields appear in PrintScanJson's objects.
std::string FoundLine(const TFoundConverter& found) {
    return "address " + std::to_string(found.Address) + "  " + std::to_string(found.Baudrate) +
           " baud  type " + std::to_string(found.Type) + "  subtype " +
           std::to_string(found.SubType) + "  version " + FormatVersion(found.Version) + "  " +
           (found.OldGeneration ? "old" : "new") + " generation";
}

// The boot loader carries no address: N is the converter's own, which only the user knows.
std::string WaitingLoaderLine(const std::string& given, std::int32_t baudrate) {
    // The boot loader carries no address, so the command keeps N for the user to fill in.
    const std::string baud = std::to_string(baudrate);
    return "boot loader waiting at " + baud + " baud: fwloader update --resume --port " + given +
           " --address N --baud " + baud;
}

// "9600, 19200 and 38400"
std::string RatesText(const std::vector<std::int32_t>& baudrates) {
    // Commas between the rates and "and" before the last one: {9600} gives "9600" and {9600,
    // 19200} gives "9600 and 19200".
    std::string text;
    for (std::size_t i = 0; i < baudrates.size(); ++i) {
        text += (i == 0                      ? ""
                 : i + 1 == baudrates.size() ? " and "
                                             : ", ") +
                std::to_string(baudrates[i]);
    }
    return text;
}

// Found devices as lines while the search goes on, a bar on a terminal.
class TScanProgress : public TSearchProgress {
public:
    TScanProgress(TConsole& console, const std::string& given, bool json,
                  const TInterrupt* stop = nullptr)
        : Console(console), Given(given), Json(json), Stop(stop) {}
    bool SearchCancelled() override { return Stop != nullptr && Stop->Requested(); }
    // Address 0 stands for the probe for a boot loader. The percentage is integer division, e.g. 3
    // of 8 shows 37%. total must not be 0.
    void SearchStep(int done, int total, std::int32_t baudrate, int address) override {
        const std::string where =
            address == 0 ? "boot loader" : "address " + std::to_string(address);
        Console.Bar("Searching " + Given + ": " + std::to_string(baudrate) + " baud, " + where +
                    "  " + BarText(done, total) + " " + std::to_string(100 * done / total) + "%");
    }
    // With JSON, nothing is printed while the search runs; PrintScanJson prints everything at its
    // end so stdout holds only JSON.
    void Found(const TFoundConverter& found) override {
        if (!Json) {
            Console.Line(FoundLine(found));
        }
    }
    void FoundForeign(const TForeignDevice& device) override {
        if (!Json) {
            Console.Line("address " + std::to_string(device.Address) + "  " +
                         std::to_string(device.Baudrate) + " baud  " +
                         TUpdate::ForeignDeviceText(device.Exception));
        }
    }
    void FoundLoader(std::int32_t baudrate) override {
        if (!Json) {
            Console.Line(WaitingLoaderLine(Given, baudrate));
        }
    }

private:
    TConsole& Console;
    const std::string& Given;
    bool Json;
    const TInterrupt* Stop;
};

// Converters first, then foreign devices, then one object for each rate a boot loader answered at.
// ordered_json keeps the keys in the order written.
void PrintScanJson(TConsole& console, const TSearchResult& result) {
    std::vector<nlohmann::ordered_json> objects;
    for (const TFoundConverter& found : result.Converters) {
        objects.push_back({{"address", found.Address},
                           {"baud", found.Baudrate},
                           {"type", found.Type},
                           {"subtype", found.SubType},
                           {"version", FormatVersion(found.Version)},
                           {"generation", found.OldGeneration ? "old" : "new"}});
    }
    for (const TForeignDevice& device : result.Foreign) {
        objects.push_back({{"address", device.Address},
                           {"baud", device.Baudrate},
                           {"exception", device.Exception}});
    }
    for (const std::int32_t baudrate : result.LoaderBaudrates) {
        objects.push_back({{"bootLoader", true}, {"baud", baudrate}});
    }
    PrintJsonList(console, objects);
}

int RunScan(const TScanOptions& options, TConsole& console) {
    // Builds a TLineOptions just to map the port. The rate given there has no part in naming.
    const std::string port = PreparePort({options.Port, DefaultBaudrate, 0, options.Settings});
    std::vector<std::int32_t> baudrates(options.Baudrates.begin(), options.Baudrates.end());
    // Without --baud the search covers the window's list of rates, parsed from BaudrateItems by
    // atoi.
    if (baudrates.empty()) {
        for (const char* item : BaudrateItems) {
            baudrates.push_back(std::atoi(item));
        }
    }
    // No stop request is passed, so this search is not cancelled through a TInterrupt.
    TScanProgress progress(console, options.Port, options.Json);
    const TSearchResult result = SearchLine(port, baudrates, &progress);
    if (result.OpenFailed) {
        console.Error("Couldn't open " + PortLabelOf(port, options.Port) + "!");
        // The reason is worded with the first rate in the list.
        ExplainOpen(console, result.OpenError, port, baudrates.front(), options.Port);
        return ExitNoConverter;
    }
    if (options.Json) {
        PrintScanJson(console, result);
    }
    // The summary goes to stderr even with --json, so stdout carries only the JSON list.
    char took[64];
    std::snprintf(took, sizeof took, " baud in %.1f s.", result.Took.count());
    console.Error("Searched " + options.Port + " at every address at " + RatesText(baudrates) +
                  took);
    // Foreign devices and waiting boot loaders count as answers too, through AnythingAnswered.
    if (!result.AnythingAnswered()) {
        console.Error("No converter answers on " + options.Port + " at " + RatesText(baudrates) +
                      " baud.");
        return ExitNoConverter;
    }
    return ExitSuccess;
}

// Where one line of the run stands, for the resume commands when a second Ctrl-C ends it.
struct TRunLineState {
    std::mutex Lock;
    // Address and Baudrate are those of the converter being worked on, for the resume command the
    // callback prints.
    int Address = 0;
    std::int32_t Baudrate = 0;
    bool InLoader = false; // its download has begun: the boot loader waits until it ends
};

// The console of one line of the run: the update's ui with the run's stop request, the line's
// state kept up to date.
class TRunLineUi : public TConsoleUi {
public:
    TRunLineUi(TConsole& console, const TInterrupt& interrupt, TRunLineState& state)
        : TConsoleUi(console), Interrupt(interrupt), State(state) {}
    void ShowActivity(const std::string& text) override {
        // The download's start is recognised by this exact activity text; any other text leaves
        // InLoader as it was.
        if (text == "Loading Firmware...") {
            const std::lock_guard guard(State.Lock);
            State.InLoader = true;
        }
        TConsoleUi::ShowActivity(text);
    }
    // The update asks this to learn whether it should end, and it follows the run's interrupt.
    bool EndRequested() override { return Interrupt.Requested(); }

private:
    const TInterrupt& Interrupt;
    TRunLineState& State;
};

// update --all: a header before each converter, a fresh job for the progress, and why a
// converter was not updated as it happens.
class TLineConsole : public TLineView {
public:
    TLineConsole(TConsole& console, TConsoleProgress& progress, TRunLineState& state)
        : Console(console), Progress(progress), State(state) {}
    void ConverterStarting(int number, int count, const TFoundConverter& found) override {
        {
            const std::lock_guard guard(State.Lock);
            State.Address = found.Address;
            State.Baudrate = found.Baudrate;
            State.InLoader = false;
        }
        Progress.Restart();
        Console.Line("== address " + std::to_string(found.Address) + " (" + std::to_string(number) +
                     " of " + std::to_string(count) + ")");
    }
    // Once a converter has ended, its boot loader no longer waits on this run's account, so
    // InLoader is cleared.
    void ConverterEnded(int, int, const TLineConverter& converter) override {
        {
            const std::lock_guard guard(State.Lock);
            State.InLoader = false;
        }
        // The refusal is told once, with what to do, when the run has ended.
        if (converter.State != TLineState::Updated &&
            converter.Result != TUpdateResult::LoaderWaiting) {
            Console.Error(FirstLine(converter.Message) +
                          (converter.State == TLineState::Skipped ? " Skipped." : ""));
        }
    }

private:
    TConsole& Console;
    TConsoleProgress& Progress;
    TRunLineState& State;
};

// {3, 7, 9} gives "3,7,9"; an empty list gives "".
std::string AddressList(const std::vector<int>& addresses) {
    std::string text;
    for (const int address : addresses) {
        text += (text.empty() ? "" : ",") + std::to_string(address);
    }
    return text;
}

// A missing version after the update prints "?"; StateText words how the converter ended.
std::string ConverterLine(const TLineConverter& one) {
    const auto after = one.VersionAfter ? FormatVersion(*one.VersionAfter) : std::string("?");
    return "address " + std::to_string(one.Found.Address) + "  " +
           FormatVersion(one.Found.Version) + " -> " + after + "  " + TLineUpdate::StateText(one) +
           "  " + SecondsText(one.Seconds);
}

// The command that updates the converters of a line that were not started.
std::string RestCommand(const TUpdateOptions& options, const std::string& given,
                        std::int32_t baudrate, const std::vector<int>& rest) {
    // Repeats only the options that differ from their defaults. An empty rest list gives the
    // command for the whole line, with no --addresses.
    std::string command =
        "fwloader update --all --port " + given + " --baud " + std::to_string(baudrate);
    if (options.Processor != 0) {
        command += " --processor " + std::to_string(options.Processor);
    }
    if (options.User != DefaultUser) {
        command += " --user " + options.User;
    }
    if (options.Quick) {
        command += " --quick";
    }
    return rest.empty() ? command : command + " --addresses " + AddressList(rest);
}

// Reached from RunUpdate after the device entries are checked. The search finds each converter's
// address and rate.
int RunUpdateAll(const TUpdateOptions& options, TConsole& console) {
    const std::string port = PreparePort(options.Line);
    const TUpdateInputs inputs = InputsOf(options, port);
    const std::string& label = inputs.PortLabel;
    const std::string& given = options.Line.Port;
    TConverter converter;
    THexLoader loader;
    TConsoleProgress progress(console, loader);
    TConsoleMessageList messages(console);
    TRunLineState state;
    // The interrupt's callback takes the state's lock. When a download has begun, it prints the
    // resume command for the converter being written, from the address and rate the view recorded.
    const TInterrupt interrupt([&] {
        const std::lock_guard guard(state.Lock);
        if (state.InLoader) {
            console.Error(
                "Stopped during the download: finish it with: " +
                ResumeCommand(given, std::to_string(state.Address), state.Baudrate, options.Quick));
        }
    });
    // The ui, view and interrupt share state, so the callback sees what the view last wrote.
    TRunLineUi ui(console, interrupt, state);
    TLineConsole view(console, progress, state);
    TLineUpdate all(converter, loader, ui);
    all.SetLoaderObservers(options.Verbose ? &messages : nullptr, &progress);
    all.SetView(&view);
    // The activity texts leave out the converter's name, because TLineConsole's header already
    // gives it.
    all.SetNameInActivity(false); // the header names the converter

    const std::string log = ServiceLogPath(options.Log, options.Line.Settings);
    // Read before the handler is set, so this run's own entries cannot be taken for the broken-off
    // update.
    const std::optional<TLogEntry> broken = BrokenOffUpdate(log, label);
    if (!options.NoLog) {
        all.SetOutcomeHandler(LogWriter(console, log));
    }

    // The search's progress carries the interrupt, so Ctrl-C during the search cancels it.
    TScanProgress found(console, given, false, &interrupt);
    const TLineRun run = all.Run(inputs, options.Addresses, &found);
    if (run.Search.OpenFailed) {
        console.Error("Couldn't open " + label + "!");
        ExplainOpen(console, run.Search.OpenError, port, options.Line.Baudrate, given);
        return ExitNoConverter;
    }
    // A cancelled search started no converter. The rest command covers the --addresses given,
    // passed through AddressesOnce, or the whole line when none were given.
    if (run.Search.Cancelled) {
        // Ctrl-C during the search: the whole line is still to do.
        console.Error("Not every converter was updated.");
        console.Error("Then the rest with: " + RestCommand(options, given, options.Line.Baudrate,
                                                           AddressesOnce(options.Addresses)));
        return ExitNotEveryConverter;
    }
    // Every converter the search found gets its line, whether it was updated, refused, failed or
    // not started.
    for (const TLineConverter& one : run.Converters) {
        console.Line(ConverterLine(one));
    }
    // A waiting loader is reported before the empty check, since the run then leaves the line to
    // that loader.
    if (run.LoaderWaiting) {
        PrintSecondLoader(console, label, given, run.LoaderBaudrate, broken, options.Quick);
        return ExitSecondLoader;
    }
    if (run.Converters.empty()) {
        console.Error("No converter answers on " + given + " at " +
                      std::to_string(options.Line.Baudrate) + " baud.");
        return ExitNoConverter;
    }
    console.Error(std::to_string(run.Updated()) + " of " + std::to_string(run.Converters.size()) +
                  " converters updated in " + SecondsText(run.Seconds));
    if (run.AllUpdated()) {
        return ExitSuccess;
    }
    console.Error("Not every converter was updated.");
    // Broken names the converter whose download failed, which the run stopped at; it is finished
    // first, then the rest.
    if (const TLineConverter* failed = run.Broken()) {
        console.Error("Finish address " + std::to_string(failed->Found.Address) + " with: " +
                      ResumeCommand(given, std::to_string(failed->Found.Address),
                                    failed->Found.Baudrate, options.Quick));
    }
    // The converters the run never reached get one command for all of them.
    if (const std::vector<int> rest = run.NotStartedAddresses(); !rest.empty()) {
        console.Error("Then the rest with: " +
                      RestCommand(options, given, options.Line.Baudrate, rest));
    }
    return ExitNotEveryConverter;
}

// "0x5000"
std::string FlashAddressText(std::int32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address));
    return text;
}

// What verify needs besides the converter: the image read, its digest, and where to log.
struct TVerifyJob {
    const TVerifyOptions& Options;
    std::string Port;
    std::string Label;
    std::string Sha256;
    std::string Log;
};

// One converter, identified and connected: its line (or JSON object) and its log entry; the
// exit code.
int VerifyOne(TConverter& converter, THexLoader& loader, const TVerifyJob& job, TConsole& console,
              std::vector<nlohmann::ordered_json>& objects) {
    const TLineOptions& line = job.Options.Line;
    const int address = converter.GetAddress();
    const TVerifyOutcome verify = VerifyFirmware(converter, loader, job.Label);
    const TUpdateOutcome& outcome = verify.Outcome;
    if (!job.Options.NoLog) {
        TUpdateInputs inputs;
        inputs.PortName = job.Port;
        inputs.PortLabel = job.Label;
        inputs.BaudText = std::to_string(line.Baudrate);
        inputs.ModbusAddressIndex = address - 1;
        TLogEntry entry = LogEntryOf("cli", inputs, outcome);
        entry.Mode = "verify";
        AppendToLog(console, job.Log, entry);
    }
    const TImageComparison& found = verify.Comparison;
    // Only Success and FirmwareDiffers go on to the comparison's report; every other result
    // returns its own code after its message.
    switch (outcome.Result) {
    case TUpdateResult::Success:
    case TUpdateResult::FirmwareDiffers:
        break;
    // The verify found another converter's boot loader waiting. There is no log entry to name it,
    // so the text uses N.
    case TUpdateResult::LoaderWaiting:
        PrintSecondLoader(console, job.Label, line.Port, line.Baudrate, std::nullopt, false);
        return ExitSecondLoader;
    case TUpdateResult::Download:
        console.Error(outcome.Detail);
        return static_cast<int>(outcome.Result);
    // The application did not start again after the read, so this converter's own boot loader
    // waits; the hint gives its resume command.
    case TUpdateResult::StartApplication:
        console.Error(outcome.Message);
        console.Error(LoaderHint(address, line.Baudrate));
        return static_cast<int>(outcome.Result);
    case TUpdateResult::OpenLoaderPort:
        console.Error(outcome.Message);
        ExplainOpen(console, loader, line.Port);
        return static_cast<int>(outcome.Result);
    default:
        console.Error(outcome.Message);
        return static_cast<int>(outcome.Result);
    }
    const bool holds = outcome.Result == TUpdateResult::Success;
    // With --json, the comparison is collected for the caller to print; firstDifference is null
    // when no page differed.
    if (job.Options.Json) {
        objects.push_back({{"address", address},
                           {"baud", line.Baudrate},
                           {"pages", found.Pages},
                           {"equal", found.Equal},
                           {"firstDifference",
                            found.FirstDifference
                                ? nlohmann::ordered_json(FlashAddressText(*found.FirstDifference))
                                : nlohmann::ordered_json(nullptr)},
                           {"sha256", job.Sha256}});
    } else if (holds) {
        console.Line("Address " + std::to_string(address) + " holds the carried firmware: " +
                     std::to_string(found.Equal) + " of " + std::to_string(found.Pages) +
                     " pages equal (" + std::to_string(loader.ByteCount()) + " bytes, SHA-256 " +
                     job.Sha256.substr(0, ShortDigest) + ").");
    } else {
        // value_or(0) keeps the text well formed should the comparison give no first difference.
        console.Line("Address " + std::to_string(address) + " differs from the carried firmware: " +
                     std::to_string(found.Pages - found.Equal) + " of " +
                     std::to_string(found.Pages) + " pages differ, the first at " +
                     FlashAddressText(found.FirstDifference.value_or(0)) + ".");
    }
    // ExitDiffers is 24.
    return holds ? ExitSuccess : ExitDiffers;
}

// verify --all: every converter the search finds at --baud, one after another. A verify that
// may have left its boot loader waiting stops the run.
int VerifyLine(THexLoader& loader, const TVerifyJob& job, TConsole& console,
               std::vector<nlohmann::ordered_json>& objects, const TInterrupt* stop = nullptr) {
    const TLineOptions& line = job.Options.Line;
    TScanProgress progress(console, line.Port, job.Options.Json, stop);
    const TSearchResult search =
        SearchLine(job.Port, {line.Baudrate}, &progress, AddressesOnce(job.Options.Addresses));
    if (search.OpenFailed) {
        console.Error("Couldn't open " + job.Label + "!");
        ExplainOpen(console, search.OpenError, job.Port, line.Baudrate, line.Port);
        return ExitNoConverter;
    }
    // A cancelled search verified nothing, and the result counts as not every converter holding
    // the firmware.
    if (search.Cancelled) {
        console.Error("Stopped: " + line.Port + " is not verified.");
        return ExitDiffers;
    }
    // A boot loader answering anywhere on the line stops the run before any converter is read.
    if (!search.LoaderBaudrates.empty()) {
        PrintSecondLoader(console, job.Label, line.Port, line.Baudrate, std::nullopt, false);
        return ExitSecondLoader;
    }
    if (search.Converters.empty()) {
        console.Error("No converter answers on " + line.Port + " at " +
                      std::to_string(line.Baudrate) + " baud.");
        return ExitNoConverter;
    }
    int holding = 0;
    for (const TFoundConverter& found : search.Converters) {
        // The stop request is checked between converters, never in the middle of one.
        if (stop != nullptr && stop->Requested()) {
            console.Error("Stopped: the rest of " + line.Port + " is not verified.");
            break;
        }
        TConverter converter;
        converter.SetPort(job.Port);
        converter.SetBaudrate(found.Baudrate);
        converter.SetAddress(static_cast<std::uint8_t>(found.Address));
        // A converter that answered the search but not the connection counts as not holding the
        // firmware, and the run goes on.
        if (!converter.Connect()) {
            console.Error("Address " + std::to_string(found.Address) + ": " +
                          FirstLine(TUpdate::FailureText(TUpdateResult::Connect, job.Label)));
            continue;
        }
        const int code = VerifyOne(converter, loader, job, console, objects);
        holding += code == ExitSuccess ? 1 : 0;
        // A verify starts the application again even after a failed read; only these may
        // leave a boot loader waiting.
        if (code == static_cast<int>(TUpdateResult::OpenLoaderPort) ||
            code == static_cast<int>(TUpdateResult::StartApplication) || code == ExitSecondLoader) {
            console.Error("The rest of " + line.Port + " is not verified.");
            break;
        }
    }
    console.Error(std::to_string(holding) + " of " + std::to_string(search.Converters.size()) +
                  " converters hold the carried firmware.");
    // Any shortfall, from stops, connection failures or differences, gives 24; 4 of 5 holding,
    // say, gives 24.
    return holding == static_cast<int>(search.Converters.size()) ? ExitSuccess : ExitDiffers;
}

int RunVerify(const TVerifyOptions& options, TConsole& console) {
    // --all takes its addresses from the search, so only a single verify needs --address.
    if (!options.All && options.Line.Address == 0) {
        console.Error("--address is required unless --all is given");
        return ExitUsage;
    }
    // The label, digest and log path are filled in one by one below.
    TVerifyJob job{options, PreparePort(options.Line), {}, {}, {}};
    job.Label = PortLabelOf(job.Port, options.Line.Port);
    job.Sha256 = Sha256Hex(FindResource(FirmwareResource));
    job.Log = ServiceLogPath(options.Log, options.Line.Settings);

    THexLoader loader;
    TConsoleMessageList messages(console);
    loader.SetMessageList(options.Verbose ? &messages : nullptr);
    loader.SelectProcessor(options.Processor);
    // The image is read once, before any port is opened; a hex file that fails gives 11.
    if (!loader.LoadHexResource(FirmwareResource)) {
        console.Error(TUpdate::FailureText(TUpdateResult::HexFile, job.Label));
        return static_cast<int>(TUpdateResult::HexFile);
    }
    std::vector<nlohmann::ordered_json> objects;
    int code = ExitSuccess;
    if (options.All) {
        code = VerifyLine(loader, job, console, objects);
        // With --all, the list is printed even when it is empty.
        if (options.Json) {
            PrintJsonList(console, objects);
        }
        return code;
    }
    TConverter converter;
    bool loaderWaits = false;
    if (!Connect(converter, options.Line, console, &loaderWaits)) {
        return loaderWaits ? ExitLoaderWaits : ExitNoConverter;
    }
    code = VerifyOne(converter, loader, job, console, objects);
    // A single verify prints its object alone rather than a list, and nothing when it failed
    // before building one.
    if (options.Json && !objects.empty()) {
        console.Line(JsonText(objects.front(), true));
    }
    return code;
}

// ---- Several lines at once -------------------------------------------------------------------

// One line of a run over several: the port as the user gave it, the name the link opens, and
// the line's baud rate.
struct TLineJob {
    std::string Given;
    std::string Port;
    std::int32_t Baudrate = DefaultBaudrate;
};

// Where a port name leads, to tell two names of one device apart: a device server's address,
// else the device file with its links followed.
std::string WhereItLeads(const std::string& given) {
    if (IsNetworkPort(given)) {
        std::string lower = given;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower;
    }
    const std::string com = ComNameOf(given);
    const std::string path = com.empty() ? given : DevicePathOf(com);
    // A COM name may be mapped to a device server, which is then compared as a network address.
    if (IsNetworkPort(path)) {
        return WhereItLeads(path);
    }
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    // A path that cannot be made canonical, a missing one say, is compared as written.
    return error ? path : real.string();
}

// The lines --port named, each at its PORT@BAUD rate or --baud; the settings file's map is
// loaded first. Empty with the reason when a port is named twice, two names lead to one device,
// or a rate is none a line runs at.
std::vector<TLineJob> LineJobs(const std::vector<std::string>& ports, std::int32_t baudrate,
                               const std::string& settings, std::string& error) {
    if (!settings.empty()) {
        LoadPortMap(settings);
    }
    std::vector<TLineJob> jobs;
    std::vector<std::string> places;
    // The next COM number to hand to a device path, counting down from 255.
    int pathNumber = LastComNumber;
    for (const std::string& port : ports) {
        // Given starts as the whole text and the rate as --baud; PORT@BAUD replaces both below.
        TLineJob job{port, {}, baudrate};
        // Only digits after the last '@' make a rate: "COM3@9600" gives COM3 at 9600, while
        // "COM3@" and "COM3@x" stay whole, as given.
        if (const auto at = port.rfind('@');
            at != std::string::npos && at + 1 < port.size() &&
            std::all_of(port.begin() + at + 1, port.end(),
                        [](unsigned char c) { return std::isdigit(c) != 0; })) {
            job.Given = port.substr(0, at);
            job.Baudrate = std::atoi(port.c_str() + at + 1);
            if (!IsLineBaudrate(job.Baudrate)) {
                error =
                    "--port " + port + ": no serial line runs at " + port.substr(at + 1) + " baud";
                return {};
            }
        }
        const std::string place = WhereItLeads(job.Given);
        // Places are kept in the same order as jobs, so the index found names the earlier job.
        if (const auto same = std::find(places.begin(), places.end(), place);
            same != places.end()) {
            const std::string& other = jobs[static_cast<std::size_t>(same - places.begin())].Given;
            error = other == job.Given
                        ? "--port " + job.Given + " is named twice"
                        : "--port " + other + " and " + job.Given + " lead to the same device";
            return {};
        }
        places.push_back(place);
        // A device path takes a COM name of its own, counted down from the last.
        const bool named = IsNetworkPort(job.Given) || !ComNameOf(job.Given).empty();
        job.Port = named ? PortNameOf(job.Given) : PathPortName;
        if (!named) {
            while (std::any_of(ports.begin(), ports.end(), [pathNumber](const std::string& p) {
                return ComNameOf(p.substr(0, p.rfind('@'))) == "COM" + std::to_string(pathNumber);
            })) {
                --pathNumber;
            }
            job.Port = "COM" + std::to_string(pathNumber--);
            // Maps the chosen COM name to the path, so the link opens the device under that name.
            MapPort(job.Port, job.Given);
        }
        jobs.push_back(job);
    }
    return jobs;
}

// One line's converters on the board, and the share of each download.
class TRunLineView : public TLineView, public TDownloadSteps {
public:
    TRunLineView(TLineBoard& board, std::size_t line, TConsoleProgress& progress,
                 TRunLineState& state, TConsole& console)
        : Board(board), Line(line), Progress(progress), State(state), Console(console) {}
    void ConverterStarting(int number, int count, const TFoundConverter& found) override {
        Progress.Restart();
        {
            const std::lock_guard guard(State.Lock);
            State.Address = found.Address;
            State.Baudrate = found.Baudrate;
            State.InLoader = false;
        }
        Board.Converter(Line, number, count, found.Address);
    }
    void ConverterEnded(int, int, const TLineConverter& converter) override {
        {
            const std::lock_guard guard(State.Lock);
            State.InLoader = false;
        }
        // The ended converter's share and time left are cleared from the board.
        Board.Progress(Line, std::nullopt, std::nullopt);
        if (converter.State != TLineState::Updated &&
            converter.Result != TUpdateResult::LoaderWaiting) {
            Console.Error(FirstLine(converter.Message) +
                          (converter.State == TLineState::Skipped ? " Skipped." : ""));
        }
    }
    // Each download step goes to the console progress first, so the share and time left read from
    // it are current.
    void Step(TDownloadStep kind, std::int32_t address, std::int32_t words) override {
        Progress.Step(kind, address, words);
        Board.Progress(Line, Progress.DoneShare(), Progress.TimeLeft());
    }
    void SectorAgain(std::int32_t sector, const std::string& text) override {
        Progress.SectorAgain(sector, text);
    }

private:
    TLineBoard& Board;
    std::size_t Line;
    TConsoleProgress& Progress;
    TRunLineState& State;
    TConsole& Console;
};

// What each line of the run ended with.
struct TLineResult {
    TLineRun Run;
    // The run's outcome and, read before the run started, the log entry that names this port's
    // broken-off update.
    std::optional<TLogEntry> Broken; // the log's broken-off update on this port, read before
};

// The lines' outputs on one board, the stop request, and the threads.
class TLinesRun {
public:
    TLinesRun(TConsole& console, const std::vector<TLineJob>& jobs)
        : Console(console), Jobs(jobs),
          Board(console.OutStream(), console.Terminal(), Givens(jobs)), States(jobs.size()),
          Interrupt([this] { Hurry(); }) {}

    // The accessors hand the line threads the shared board, their line's state and the run's stop
    // request.
    TLineBoard& GetBoard() { return Board; }
    TRunLineState& State(std::size_t line) { return States[line]; }
    const TInterrupt& Stop() const { return Interrupt; }

    // Runs work(line, console) for every line at once, each with its own console on the board.
    void ForEachLine(const std::function<void(std::size_t, TConsole&)>& work) {
        std::vector<std::thread> threads;
        for (std::size_t line = 0; line < Jobs.size(); ++line) {
            threads.emplace_back([this, line, &work] {
                TBoardStream out(Board, line);
                TBoardStream err(Board, line);
                // terminal is false: the board, not the line's console, draws on the terminal.
                TConsole console(out, err, false);
                work(line, console);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        Board.Close();
    }

private:
    // The ports as typed, in line order, which the board uses to head its lines.
    static std::vector<std::string> Givens(const std::vector<TLineJob>& jobs) {
        std::vector<std::string> givens;
        for (const TLineJob& job : jobs) {
            givens.push_back(job.Given);
        }
        return givens;
    }

    // The second Ctrl-C: the program ends now; what it leaves in a boot loader is named.
    void Hurry() {
        Board.Close();
        for (std::size_t line = 0; line < Jobs.size(); ++line) {
            TRunLineState& state = States[line];
            const std::lock_guard guard(state.Lock);
            if (state.InLoader && FinishCommand) {
                Console.ErrStream()
                    << "Stopped during the download on " << Jobs[line].Given << ": finish it with: "
                    << FinishCommand(Jobs[line], state.Address, state.Baudrate) << '\n';
            }
        }
        // Both streams are flushed here, since the program ends right after this callback.
        Console.ErrStream() << std::flush;
        Console.OutStream() << std::flush;
    }

public:
    // The command that finishes a converter the second Ctrl-C left in its boot loader.
    std::function<std::string(const TLineJob&, int address, std::int32_t baudrate)> FinishCommand;

private:
    TConsole& Console;
    const std::vector<TLineJob>& Jobs;
    TLineBoard Board;
    std::vector<TRunLineState> States;
    TInterrupt Interrupt;
};

// One line's device objects and what the run shows of them, made on the line's thread.
struct TRunLine {
    TRunLine(TLinesRun& run, std::size_t line, TConsole& console)
        : Progress(console, Loader), Messages(console), Ui(console, run.Stop(), run.State(line)),
          View(run.GetBoard(), line, Progress, run.State(line), console) {}

    TConverter Converter;
    THexLoader Loader;
    TConsoleProgress Progress;
    TConsoleMessageList Messages;
    TRunLineUi Ui;
    TRunLineView View;
};

// The width of the table's port column.
std::size_t PortWidth(const std::vector<TLineJob>& jobs) {
    std::size_t width = 0;
    for (const TLineJob& job : jobs) {
        width = std::max(width, job.Given.size());
    }
    return width;
}

// The table's line of one converter: port first, then as update --all prints it.
std::string TableLine(const std::string& port, std::size_t width, const std::string& rest) {
    // Pads the port to the column's width; the min keeps a longer port from underflowing. With
    // width 12, "COM3" gets 8 spaces and then two more before the rest.
    return port + std::string(width - std::min(width, port.size()), ' ') + "  " + rest;
}

// update --all over several lines: each line searched and updated as on one port, all at once.
int RunUpdateLines(const TUpdateOptions& options, const std::vector<TLineJob>& jobs,
                   TConsole& console) {
    const auto started = std::chrono::steady_clock::now();
    const std::string log = ServiceLogPath(options.Log, options.Line.Settings);
    std::vector<TLineResult> results(jobs.size());
    // Every line's broken-off entry is read before any thread starts, so no line's new entries are
    // read. It is keyed by Given, which is also what inputs.PortLabel gets below.
    for (std::size_t line = 0; line < jobs.size(); ++line) {
        results[line].Broken = BrokenOffUpdate(log, jobs[line].Given);
    }
    TLinesRun run(console, jobs);
    run.FinishCommand = [&options](const TLineJob& job, int address, std::int32_t baudrate) {
        return ResumeCommand(job.Given, std::to_string(address), baudrate, options.Quick);
    };
    // Runs on the line's own thread; results[line] is the only slot of the shared vector it
    // writes.
    run.ForEachLine([&](std::size_t line, TConsole& lineConsole) {
        const TLineJob& job = jobs[line];
        TRunLine one(run, line, lineConsole);
        TLineUpdate all(one.Converter, one.Loader, one.Ui);
        // View stands in as the download observer, so each step also updates the line's share on
        // the board.
        all.SetLoaderObservers(options.Verbose ? &one.Messages : nullptr, &one.View);
        all.SetView(&one.View);
        all.SetNameInActivity(false);
        if (!options.NoLog) {
            all.SetOutcomeHandler(LogWriter(lineConsole, log));
        }
        // PortLabel and the baud text are replaced by the line's own, since InputsOf used --port's
        // first entry and --baud.
        TUpdateInputs inputs = InputsOf(options, job.Port);
        inputs.PortLabel = job.Given;
        inputs.BaudText = std::to_string(job.Baudrate);
        TScanProgress found(lineConsole, job.Given, false, &run.Stop());
        results[line].Run = all.Run(inputs, options.Addresses, &found);
        const TSearchResult& search = results[line].Run.Search;
        // Inside a line, only the reason follows the open failure; no device path line is printed
        // here.
        if (search.OpenFailed) {
            lineConsole.Error("Couldn't open " + job.Given + "!");
            lineConsole.Error(ReasonOf(search.OpenError, job.Baudrate));
        } else if (search.LoaderBaudrates.empty() && search.Converters.empty() &&
                   !search.Cancelled) {
            lineConsole.Error("No converter answers on " + job.Given + " at " +
                              std::to_string(job.Baudrate) + " baud.");
        }
    });

    const std::size_t width = PortWidth(jobs);
    int found = 0;
    int updated = 0;
    bool loaderWaiting = false;
    bool openFailed = false;
    bool cancelled = false; // a search stopped by Ctrl-C: its line's converters are not known
    for (std::size_t line = 0; line < jobs.size(); ++line) {
        const TLineRun& one = results[line].Run;
        // A cancelled search leaves its line's converters unknown, so the run cannot be counted as
        // a success.
        cancelled = cancelled || one.Search.Cancelled;
        if (one.Search.OpenFailed) {
            openFailed = true;
            console.Line(TableLine(jobs[line].Given, width,
                                   "Couldn't open " + jobs[line].Given + "! " +
                                       ReasonOf(one.Search.OpenError, jobs[line].Baudrate)));
            continue;
        }
        for (const TLineConverter& converter : one.Converters) {
            console.Line(TableLine(jobs[line].Given, width, ConverterLine(converter)));
        }
        found += static_cast<int>(one.Converters.size());
        updated += one.Updated();
        loaderWaiting = loaderWaiting || one.LoaderWaiting;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    console.Error(std::to_string(updated) + " of " + std::to_string(found) + " converters on " +
                  std::to_string(jobs.size()) + " lines updated in " + SecondsText(seconds));
    // "No converter" is only the verdict when nothing else went wrong: no open failure, no waiting
    // loader and no cancelled search.
    if (found == 0 && !loaderWaiting && !openFailed && !cancelled) {
        console.Error("No converter answers on any line.");
        return ExitNoConverter;
    }
    if (updated == found && !loaderWaiting && !openFailed && !cancelled) {
        return ExitSuccess;
    }
    // Each line's own commands: what finishes its broken-off converter, then the rest.
    for (std::size_t line = 0; line < jobs.size(); ++line) {
        const TLineJob& job = jobs[line];
        const TLineRun& one = results[line].Run;
        if (one.LoaderWaiting) {
            PrintSecondLoader(console, job.Given, job.Given, one.LoaderBaudrate,
                              results[line].Broken, options.Quick);
            continue;
        }
        if (one.Search.Cancelled) {
            // Nothing on it was started: the rest is the whole line.
            console.Error(
                "Then the rest of " + job.Given + " with: " +
                RestCommand(options, job.Given, job.Baudrate, AddressesOnce(options.Addresses)));
            continue;
        }
        if (const TLineConverter* failed = one.Broken()) {
            console.Error("Finish address " + std::to_string(failed->Found.Address) + " on " +
                          job.Given + " with: " +
                          ResumeCommand(job.Given, std::to_string(failed->Found.Address),
                                        failed->Found.Baudrate, options.Quick));
        }
        if (const std::vector<int> rest = one.NotStartedAddresses(); !rest.empty()) {
            console.Error("Then the rest of " + job.Given +
                          " with: " + RestCommand(options, job.Given, job.Baudrate, rest));
        }
    }
    // A waiting loader on any line gives 23; every other shortfall gives 22.
    return loaderWaiting ? ExitSecondLoader : ExitNotEveryConverter;
}

// The ID2s of a production run: one given per port, or the first and each next one more.
std::vector<std::string> Id2Sequence(const std::string& id2, std::size_t ports,
                                     std::string& error) {
    std::vector<std::string> ids;
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = id2.find(',', start);
        ids.push_back(id2.substr(start, comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (ids.size() == 1) {
        const long long first = std::atoll(ids.front().c_str());
        ids.clear();
        for (std::size_t i = 0; i < ports; ++i) {
            ids.push_back(std::to_string(first + static_cast<long long>(i)));
        }
        // Only the last ID can be the longest, since the count goes up; if it has more digits than
        // Id2MaxDigits, the whole sequence is refused.
        if (ids.back().size() > Id2MaxDigits) {
            error = "--id2 " + id2 + ": the last port's would have more than " +
                    std::to_string(Id2MaxDigits) + " digits";
            return {};
        }
    } else if (ids.size() != ports) {
        error = "--id2 gives " + std::to_string(ids.size()) + " IDs for " + std::to_string(ports) +
                " ports";
        return {};
    }
    return ids;
}

std::string FirstTimeCommand(const TUpdateOptions& options, const std::string& given,
                             const std::string& id2) {
    return "fwloader update --first-time --port " + given + " --id1 " + options.Id1 + " --id2 " +
           id2 + (options.Quick ? " --quick" : "");
}

// Production: one new converter on each port, all written at once, the ID2s in port order.
int RunFirstTimeLines(TUpdateOptions options, const std::vector<TLineJob>& jobs,
                      TConsole& console) {
    std::string error;
    const std::vector<std::string> ids = Id2Sequence(options.Id2, jobs.size(), error);
    if (ids.empty()) {
        console.Error(error);
        return ExitUsage;
    }
    // Every port's ID passes the window's device-page check before any port is opened; one failure
    // refuses the whole run.
    for (const std::string& id : ids) {
        options.Id2 = id;
        if (const std::string check = CheckDeviceEntries(options); !check.empty()) {
            console.Error(check);
            return ExitUsage;
        }
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string log = ServiceLogPath(options.Log, options.Line.Settings);
    // One line's outcome, filled by the outcome handler and read only after the threads are
    // joined.
    struct TWritten {
        TUpdateResult Result = TUpdateResult::Success;
        std::string Message;
        std::optional<std::uint16_t> Version;
        double Seconds = 0;
    };
    std::vector<TWritten> written(jobs.size());
    TLinesRun run(console, jobs);
    // Finds the line's index from the job's place in jobs, which holds because TLinesRun hands
    // Hurry elements of this same vector.
    run.FinishCommand = [&options, &ids, &jobs](const TLineJob& job, int, std::int32_t) {
        const auto line = static_cast<std::size_t>(&job - jobs.data());
        return FirstTimeCommand(options, job.Given, ids[line]);
    };
    run.ForEachLine([&](std::size_t line, TConsole& lineConsole) {
        const TLineJob& job = jobs[line];
        TRunLine one(run, line, lineConsole);
        TUpdate update(one.Converter, one.Loader, one.Ui);
        update.SetLoaderObservers(options.Verbose ? &one.Messages : nullptr, &one.View);
        // The handler fills this line's slot, then appends to the log unless --no-log.
        update.SetOutcomeHandler([&](const TUpdateInputs& ended, const TUpdateOutcome& outcome) {
            written[line].Version = outcome.VersionAfter;
            written[line].Message = outcome.Message;
            written[line].Seconds = outcome.Seconds;
            if (!options.NoLog) {
                AppendToLog(lineConsole, log, LogEntryOf("cli", ended, outcome));
            }
        });
        TUpdateInputs inputs = InputsOf(options, job.Port);
        inputs.PortLabel = job.Given;
        inputs.Id2Text = ids[line];
        // A new converter is reached at FirstTimeAddress, so the board shows it as the line's only
        // converter.
        run.GetBoard().Converter(line, 1, 1, FirstTimeAddress);
        {
            // Recorded for the interrupt's callback, although this run's FinishCommand words its
            // command from the ID alone.
            const std::lock_guard guard(run.State(line).Lock);
            run.State(line).Address = FirstTimeAddress;
            run.State(line).Baudrate = FirstTimeBaudrate;
        }
        written[line].Result = update.Run(inputs);
    });

    const std::size_t width = PortWidth(jobs);
    int done = 0;
    for (std::size_t line = 0; line < jobs.size(); ++line) {
        const TWritten& one = written[line];
        const bool ok = one.Result == TUpdateResult::Success;
        done += ok ? 1 : 0;
        // The version before is unknown for a new converter and printed as "?".
        console.Line(TableLine(
            jobs[line].Given, width,
            "ID " + options.Id1 + " " + ids[line] + "  ? -> " +
                (one.Version ? FormatVersion(*one.Version) : std::string("?")) + "  " +
                (ok ? std::string("Firmware loaded successfully!") : FirstLine(one.Message)) +
                "  " + SecondsText(one.Seconds)));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    console.Error(std::to_string(done) + " of " + std::to_string(jobs.size()) +
                  " new converters written in " + SecondsText(seconds));
    if (done == static_cast<int>(jobs.size())) {
        return ExitSuccess;
    }
    // Each line that failed gets its own first-time command with its own ID2.
    for (std::size_t line = 0; line < jobs.size(); ++line) {
        if (written[line].Result != TUpdateResult::Success) {
            console.Error("Write " + jobs[line].Given +
                          " again with: " + FirstTimeCommand(options, jobs[line].Given, ids[line]));
        }
    }
    return ExitNotEveryConverter;
}

// Several --port for verify --all: each line verified as on one port, all at once; one list of
// JSON objects, each with its port.
int RunVerifyLines(const TVerifyOptions& options, const std::vector<TLineJob>& jobs,
                   TConsole& console) {
    const std::string sha256 = Sha256Hex(FindResource(FirmwareResource));
    const std::string log = ServiceLogPath(options.Log, options.Line.Settings);
    std::vector<int> codes(jobs.size(), ExitSuccess);
    std::vector<std::vector<nlohmann::ordered_json>> objects(jobs.size());
    TLinesRun run(console, jobs);
    run.ForEachLine([&](std::size_t line, TConsole& lineConsole) {
        TVerifyOptions one = options;
        one.Line.Port = jobs[line].Given;
        one.Line.Baudrate = jobs[line].Baudrate;
        // The job keeps a reference to one, which lives for the whole body of the lambda.
        const TVerifyJob job{one, jobs[line].Port, jobs[line].Given, sha256, log};
        THexLoader loader;
        TConsoleMessageList messages(lineConsole);
        loader.SetMessageList(options.Verbose ? &messages : nullptr);
        loader.SelectProcessor(options.Processor);
        // Every line reads the image for itself; a line whose read fails gives 11 and never
        // touches its port.
        if (!loader.LoadHexResource(FirmwareResource)) {
            lineConsole.Error(TUpdate::FailureText(TUpdateResult::HexFile, job.Label));
            codes[line] = static_cast<int>(TUpdateResult::HexFile);
            return;
        }
        codes[line] = VerifyLine(loader, job, lineConsole, objects[line], &run.Stop());
    });
    if (options.Json) {
        std::vector<nlohmann::ordered_json> all;
        for (std::size_t line = 0; line < jobs.size(); ++line) {
            for (const nlohmann::ordered_json& object : objects[line]) {
                // The port comes first in each object, and the verify's own keys follow in their
                // order.
                nlohmann::ordered_json withPort = {{"port", jobs[line].Given}};
                withPort.update(object);
                all.push_back(withPort);
            }
        }
        PrintJsonList(console, all);
    }
    if (std::all_of(codes.begin(), codes.end(), [](int code) { return code == ExitSuccess; })) {
        return ExitSuccess;
    }
    if (std::all_of(codes.begin(), codes.end(), [](int code) { return code == ExitNoConverter; })) {
        return ExitNoConverter;
    }
    if (std::find(codes.begin(), codes.end(), ExitSecondLoader) != codes.end()) {
        return ExitSecondLoader;
    }
    return ExitDiffers;
}

// The lines --port named; the first is the line of a command on one port. None, with the
// reason told, when they cannot be taken.
std::vector<TLineJob> TakeLines(const std::vector<std::string>& ports, TLineOptions& line,
                                TConsole& console) {
    std::string error;
    std::vector<TLineJob> jobs = LineJobs(ports, line.Baudrate, line.Settings, error);
    if (jobs.empty()) {
        console.Error(error);
        return jobs;
    }
    line.Port = jobs.front().Given;
    line.Baudrate = jobs.front().Baudrate;
    return jobs;
}

// The lines --port named; with several, the run over all of them at once.
int RunUpdateCommand(TUpdateOptions options, TConsole& console) {
    const std::vector<TLineJob> jobs = TakeLines(options.Ports, options.Line, console);
    if (jobs.empty()) {
        return ExitUsage;
    }
    if (jobs.size() > 1) {
        if (options.FirstTime) {
            return RunFirstTimeLines(options, jobs, console);
        }
        if (!options.All) {
            console.Error("Several --port need --all, or --first-time.");
            return ExitUsage;
        }
        // RunUpdate, which would check the entries, is not reached on this path, so the check is
        // done here.
        if (const std::string check = CheckDeviceEntries(options); !check.empty()) {
            console.Error(check);
            return ExitUsage;
        }
        return RunUpdateLines(options, jobs, console);
    }
    // An ID list is only split across several ports; for a single one it is refused.
    if (options.Id2.find(',') != std::string::npos) {
        console.Error("--id2 takes one ID for one port.");
        return ExitUsage;
    }
    return RunUpdate(options, console);
}

// Several ports need --all; one port goes to RunVerify.
int RunVerifyCommand(TVerifyOptions options, TConsole& console) {
    const std::vector<TLineJob> jobs = TakeLines(options.Ports, options.Line, console);
    if (jobs.empty()) {
        return ExitUsage;
    }
    if (jobs.size() > 1) {
        if (!options.All) {
            console.Error("Several --port need --all.");
            return ExitUsage;
        }
        return RunVerifyLines(options, jobs, console);
    }
    return RunVerify(options, console);
}

} // namespace

// Network ports are kept as typed and COM names normalised. Anything else is taken as a device
// path and mapped under PathPortName, so this way can name only one path at a time; LineJobs gives
// each path a COM number of its own.
std::string PortNameOf(const std::string& given) {
    if (IsNetworkPort(given)) {
        return given;
    }
    if (std::string com = ComNameOf(given); !com.empty()) {
        return com;
    }
    MapPort(PathPortName, given);
    return PathPortName;
}

// Builds the options into local structs, parses argv, and runs the one subcommand given. Its
// result is the exit code.
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   bool terminal) {
    CLI::App app{"Writes the converter's firmware over a serial line.", "fwloader"};
    // Exactly one subcommand: none, or a second one, is a parse error.
    app.require_subcommand(1);
    app.footer(ExitCodesText);

    int imageProcessor = 0;
    CLI::App* image =
        app.add_subcommand("image", "Read the carried firmware into a processor's memory");
    AddProcessorOption(*image, imageProcessor);

    TUpdateOptions update;
    CLI::App* updateCommand = app.add_subcommand(
        "update", "Write the carried firmware into the converter and record the download");
    CLI::Option* address = AddLineOptions(*updateCommand, update.Line, &update.Ports);
    AddProcessorOption(*updateCommand, update.Processor);
    CLI::Option* firstTime = updateCommand->add_flag(
        "--first-time", update.FirstTime,
        "a new device: its boot loader already runs; afterwards its application is reached at "
        "address 255, 19200 baud");
    // --first-time reaches the converter at a fixed address, so --address is refused with it.
    address->excludes(firstTime);
    CLI::Option* resume =
        updateCommand
            ->add_flag("--resume", update.Resume,
                       "finish a converter whose boot loader already waits (after a broken-off "
                       "download): no Modbus before the download, the record at --address and "
                       "--baud")
            ->excludes(firstTime);
    updateCommand->add_option("--user", update.User, "the user's initials, 2 characters")
        ->capture_default_str();
    // Both IDs need --first-time; their digit limits come from Id1MaxDigits and Id2MaxDigits.
    updateCommand
        ->add_option("--id1", update.Id1, "1. line of the device's ID label (4 to 6 digits)")
        ->check(Digits(Id1MaxDigits))
        ->needs(firstTime);
    updateCommand
        ->add_option("--id2", update.Id2,
                     "2. line of the device's ID label (1 to 8 digits); with several ports the "
                     "first, the next port's one more, or one per port: A,B,C")
        ->check(DigitsList(Id2MaxDigits))
        ->needs(firstTime);
    updateCommand->add_flag("-v,--verbose", update.Verbose, "print the loader's messages");
    CLI::Option* logFile = updateCommand->add_option(
        "--log", update.Log,
        "service log to append this attempt to (default: firmware-loader-log.jsonl beside the "
        "settings file, or beside fwloader)");
    updateCommand->add_flag("--no-log", update.NoLog, "keep no service log of this attempt")
        ->excludes(logFile);
    CLI::Option* all = updateCommand->add_flag(
        "--all", update.All,
        "every converter on the line at --baud, one after another in address order (a search "
        "finds them; refused types and versions are skipped; a failed download stops the run)");
    // --all finds its own addresses, and first-time and resume work on one known converter, so
    // neither goes with it.
    all->excludes(address)->excludes(firstTime)->excludes(resume);
    // A comma-separated list, each address within 1 to 255; the option needs --all.
    updateCommand
        ->add_option("--addresses", update.Addresses,
                     "with --all: only these addresses, e.g. 3,7,9")
        ->delimiter(',')
        ->check(CLI::Range(1, LastComNumber))
        ->needs(all);
    updateCommand->footer(ExitCodesPointer);

    updateCommand->add_flag(
        "--quick", update.Quick,
        "quick download: sectors that already hold the firmware are kept, no blank check (every "
        "page written is read back), the boot loader's start confirmed by its own answer, a "
        "sector written again after trouble on the line");

    TVerifyOptions verify;
    CLI::App* verifyCommand = app.add_subcommand(
        "verify", "Tell whether the converter holds the carried firmware (reads only; the "
                  "converter's application is started again)");
    CLI::Option* verifyAddress = AddLineOptions(*verifyCommand, verify.Line, &verify.Ports);
    AddProcessorOption(*verifyCommand, verify.Processor);
    verifyCommand->add_flag("--json", verify.Json, "the result as JSON, for scripts");
    CLI::Option* verifyAll = verifyCommand->add_flag(
        "--all", verify.All, "every converter on the line at --baud, one after another");
    verifyAll->excludes(verifyAddress);
    verifyCommand
        ->add_option("--addresses", verify.Addresses,
                     "with --all: only these addresses, e.g. 3,7,9")
        ->delimiter(',')
        ->check(CLI::Range(1, LastComNumber))
        ->needs(verifyAll);
    verifyCommand->add_flag("-v,--verbose", verify.Verbose, "print the loader's messages");
    CLI::Option* verifyLog =
        verifyCommand->add_option("--log", verify.Log, "service log (default: as for update)");
    verifyCommand->add_flag("--no-log", verify.NoLog, "keep no service log of this verify")
        ->excludes(verifyLog);
    verifyCommand->footer(ExitCodesPointer);

    TLineOptions identify;
    CLI::App* identifyCommand = app.add_subcommand(
        "identify", "Print the converter's type, subtype, version and generation");
    // identify and history work on one converter, so --address is required for them.
    AddLineOptions(*identifyCommand, identify)->required();
    identifyCommand->footer(ExitCodesPointer);

    TLineOptions history;
    CLI::App* historyCommand =
        app.add_subcommand("history", "Print the download records kept in the converter");
    AddLineOptions(*historyCommand, history)->required();
    historyCommand->footer(ExitCodesPointer);

    TLogOptions log;
    CLI::App* logCommand =
        app.add_subcommand("log", "Print the service log of the updates, newest last");
    logCommand->add_option("--log", log.Log, "the service log (default: as for update)");
    logCommand->add_option("--settings", log.Settings, "the settings file the log lies beside");
    logCommand->add_flag("--json", log.Json, "the log's own JSON lines");

    TPortsOptions ports;
    // The ports subcommand's options and command come from AddPortsCommand.
    CLI::App* portsCommand = AddPortsCommand(app, ports);

    TScanOptions scan;
    CLI::App* scanCommand = app.add_subcommand(
        "scan", "Search the line for converters at every address and baud rate (reads only)");
    scanCommand
        ->add_option("--port", scan.Port,
                     "COM1 to COM255, a device path, or rfc2217://HOST:PORT or socket://HOST:PORT")
        ->required();
    // Repeating --baud collects several rates; each passes LineBaudrate.
    scanCommand->add_option("--baud", scan.Baudrates, "search only at this baud rate (repeatable)")
        ->check(LineBaudrate());
    scanCommand
        ->add_option("--settings", scan.Settings,
                     "settings file whose section Ports maps COM names to device paths")
        ->check(CLI::ExistingFile);
    scanCommand->add_flag("--json", scan.Json, "a JSON list of what answered, for scripts");
    scanCommand->footer(ExitCodesPointer);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints help or the parse error. It returns 0 only for help requests, so --help
        // exits 0 and a parse error exits 2.
        return app.exit(e, out, err) == 0 ? ExitSuccess : ExitUsage;
    }

    // The console is built only after parsing, so parse output goes through app.exit rather than
    // the console.
    TConsole console(out, err, terminal);
    // Only one subcommand is parsed, so exactly one of these branches runs.
    try {
        if (image->parsed()) {
            return RunImage(imageProcessor, console);
        }
        if (updateCommand->parsed()) {
            return RunUpdateCommand(update, console);
        }
        if (verifyCommand->parsed()) {
            return RunVerifyCommand(verify, console);
        }
        if (identifyCommand->parsed()) {
            return RunIdentify(identify, console);
        }
        if (historyCommand->parsed()) {
            return RunHistory(history, console);
        }
        if (logCommand->parsed()) {
            return RunLog(log, console);
        }
        if (portsCommand->parsed()) {
            return RunPorts(ports, console);
        }
        if (scanCommand->parsed()) {
            return RunScan(scan, console);
        }
    } catch (const std::exception& e) {
        console.Error(std::string("fwloader: ") + e.what());
        return ExitInternal;
    }
    // Reached only when none of the checked subcommands was parsed.
    return ExitUsage;
}
