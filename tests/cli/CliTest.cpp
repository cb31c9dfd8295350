// fwloader end to end: the program itself, run as a child process against the simulated
// converter on a pseudo-terminal.
#include "tests/cli/FwloaderRun.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SimOnPty.h"
#include "tests/support/TodayText.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Runs one update against a converter at address 1, then the history command. The table the update
// ends with must be exactly what history prints afterwards, so both checks share one string.
TEST(Cli, UpdateWritesTheFirmwareAndEndsWithTheHistory) {
    // The device version 0x2105 comes out as 2.1.5 in the history row below.
    TSimOnPty sim({.Device = {.Version = 0x2105}});
    // The returned run is read through its Code, Out and Err. The error stream is checked for
    // emptiness too, so a warning alone fails the test.
    const TRun run = Fwloader({"update", "--port", sim.SlavePath(), "--address", "1"});
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    // Not a terminal: plain lines. 275 used pages of 64 bytes go over the line.
    EXPECT_NE(run.Out.find("Activating Loader...\nLoading Firmware...\n"
                           "Memory section 1: 96/96 sectors, 17600 bytes in "),
              std::string::npos)
        << run.Out;
    // A header and one row. The date comes from TodayText, so the expected text holds on any day
    // the test runs. User QX is what the program records here.
    const std::string history = "Nr  Date        User  ID   Version\n"
                                "1   " +
                                TodayText() + "  QX    0-0  2.1.5\n";
    // ends_with pins that the history table follows the success line directly and that nothing is
    // printed after it.
    EXPECT_TRUE(run.Out.ends_with("Firmware loaded successfully!\n" + history)) << run.Out;

    // A second fwloader process reads the record back from the same simulated converter, which
    // stays up between the two runs.
    const TRun listed = Fwloader({"history", "--port", sim.SlavePath(), "--address", "1"});
    EXPECT_EQ(listed.Code, 0) << listed.Err;
    EXPECT_EQ(listed.Out, history);

    sim.Stop();
    // The erase count is pinned exactly, so one erase more or less during a single download fails
    // the test. One record shows the history was written once, not twice.
    EXPECT_EQ(sim.Counters().Erases, 36u);
    EXPECT_EQ(sim.RecordCount(), 1u);
}

// An old-generation simulator must be told apart by its register map alone. Its version 0x2013 is
// printed both decoded, as 2.0.19, and raw.
TEST(Cli, IdentifyTellsTheOldGenerationByItsRegisterMap) {
    TSimOnPty sim({.Device = {.Gen = sim::Generation::Old, .Version = 0x2013}});
    const TRun run = Fwloader({"identify", "--port", sim.SlavePath(), "--address", "1"});
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(run.Out, "Type:       0\nSubtype:    0\nVersion:    2.0.19 (0x2013)\n"
                       "Generation: old\n");
}

// The settings file maps com7, written in lower case, to the pseudo-terminal while the runs name
// COM7. The port is then opened, as "Activating Loader..." shows, yet address 2 gets no answer
// because the simulator listens only at 1.
TEST(Cli, SilentConverterEndsWithTheConnectTextNamingThePortOfTheSettingsFile) {
    TSimOnPty sim; // listens at address 1 only
    // The pid in the name keeps concurrent test processes from sharing one settings file.
    const auto settings = std::filesystem::temp_directory_path() /
                          ("fwloader-test-" + std::to_string(getpid()) + ".ini");
    // The temporary stream is flushed and closed at the end of this statement, before either run
    // reads the file.
    std::ofstream(settings) << "[Ports]\ncom7=" << sim.SlavePath() << "\n";
    const std::vector<std::string> line{"--port", "COM7",       "--address",
                                        "2",      "--settings", settings.string()};
    // Takes the command by value and appends the shared options after it, so update and identify
    // differ only in their first word.
    const auto with = [&line](std::vector<std::string> args) {
        args.insert(args.end(), line.begin(), line.end());
        return args;
    };
    const TRun run = Fwloader(with({"update"}));
    const TRun identify = Fwloader(with({"identify"}));
    // Removed only after both runs, since each of them reads the settings file.
    std::filesystem::remove(settings);
    // No boot loader waits either: the search is the next thing to try.
    const std::string failed = "Couldn't connect to converter via COM7!\nProgram terminated!\n"
                               "fwloader scan --port COM7 searches every address and baud rate.\n";
    // Update and identify both end with code 12 and the same text. Update has already printed its
    // first progress line before giving up.
    EXPECT_EQ(run.Code, 12);
    EXPECT_EQ(run.Err, failed);
    EXPECT_EQ(run.Out, "Activating Loader...\n");
    EXPECT_EQ(identify.Code, 12);
    EXPECT_EQ(identify.Err, failed);
}

// A Modbus device of another kind at the address is told as one at once; no boot loader is
// looked for there, and nothing is written to it.
TEST(Cli, DeviceThatIsNoConverterIsToldAsOne) {
    // A device of another kind at address 11 and 57600 baud. The texts below show it answers with
    // exception 2.
    TSimOnPty foreign({.Device = {.Address = 11, .Baud = 57600, .Foreign = true}});
    const std::string port = foreign.SlavePath();
    // The pid in the name keeps the log apart from other test processes in the shared temporary
    // folder.
    const std::string log =
        ::testing::TempDir() + "cli-foreign-" + std::to_string(getpid()) + ".jsonl";
    const std::vector<std::string> line{"--port", port, "--address", "11", "--baud", "57600"};
    const auto with = [&line](std::vector<std::string> args) {
        args.insert(args.end(), line.begin(), line.end());
        return args;
    };
    // Identify stops at this text. Update, checked below, adds the scan hint line after it.
    const std::string failed = "Couldn't connect to converter via " + port +
                               "!\nProgram terminated!\nA Modbus device answers at address 11, "
                               "but it is not a converter (exception 2: illegal data address).\n";
    const TRun identify = Fwloader(with({"identify"}));
    EXPECT_EQ(identify.Code, 12);
    EXPECT_EQ(identify.Err, failed);
    // Only the update writes to the log, so its failure entry is the first line.
    const TRun update = Fwloader(with({"update", "--log", log}));
    EXPECT_EQ(update.Code, 12);
    EXPECT_EQ(update.Err,
              failed + "fwloader scan --port " + port + " searches every address and baud rate.\n");
    // Only the first line is read. The file is removed before the check, so a failing check leaves
    // nothing behind.
    std::ifstream logIn(log);
    std::string entry;
    std::getline(logIn, entry);
    std::filesystem::remove(log);
    EXPECT_NE(entry.find("\"detail\":\"A Modbus device answers at address 11, but it is not a "
                         "converter (exception 2: illegal data address).\""),
              std::string::npos)
        << entry;
    EXPECT_EQ(foreign.Counters().Rejected, 0u); // no boot loader's frame so far
    // The search lists it, and never as a converter.
    const TRun scan = Fwloader({"scan", "--port", port, "--baud", "57600"});
    // The same search with --json. Both runs add one exception each to the count below.
    const TRun json = Fwloader({"scan", "--port", port, "--baud", "57600", "--json"});
    EXPECT_EQ(scan.Code, 0) << scan.Err;
    EXPECT_EQ(scan.Out, "address 11  57600 baud  a Modbus device that is not a converter "
                        "(exception 2: illegal data address)\n");
    // An entry for a non-converter carries the exception number instead of type, subtype and
    // version.
    EXPECT_EQ(json.Out, "[\n  {\"address\": 11, \"baud\": 57600, \"exception\": 2}\n]\n");
    foreign.Stop();
    const sim::Counters counters = foreign.Counters();
    EXPECT_EQ(counters.Exceptions, 6u); // two tries each, identify and update; one each scan
    // A zero sum means that none of the five runs activated, wrote a record to or sent a command
    // to the device.
    EXPECT_EQ(counters.Activations + counters.RecordWrites + counters.CommandWrites, 0u);
}

// Four converters (one of the old generation) and a meter on one line: the run finds them at
// the one baud rate, updates each in address order with its own record and log line, and
// never writes to the meter.
TEST(Cli, UpdateAllUpdatesEveryConverterOnTheLine) {
    // One stem names both the per-device flash files and the log, all in the test temporary
    // folder.
    const std::string stem = ::testing::TempDir() + "cli-all-" + std::to_string(getpid());
    // Holds one flash output file per bus device, in bus order. The empty string at index 3 is the
    // meter's slot, which the final loop skips.
    const std::vector<std::string> flash{stem + "-3.bin", stem + "-5.bin", stem + "-7.bin", "",
                                         stem + "-12.bin"};
    // Every converter listens at 57600 with blank flash. The at lambda copies this and sets only
    // the address.
    const sim::DeviceOptions converter{.Baud = 57600, .BlankFlash = true};
    const auto at = [&converter](std::uint8_t address) {
        sim::DeviceOptions device = converter;
        device.Address = address;
        return device;
    };
    // Address 5 differs from the others only in being of the old generation.
    sim::DeviceOptions old = at(5);
    old.Gen = sim::Generation::Old;
    TSimOnPty line(
        {.Bus = {at(3), old, at(7), {.Address = 11, .Baud = 57600, .Foreign = true}, at(12)},
         .BusFlashOut = flash});
    const std::string log = stem + ".jsonl";
    // The addresses are given out of order, with 1 matching no device, 11 the meter and 3 twice.
    // The checks below expect 3, 5, 7 and 12, each once, in ascending order.
    const TRun run = Fwloader({"update", "--all", "--port", line.SlavePath(), "--baud", "57600",
                               "--addresses", "12,1,3,5,7,11,3", "--log", log});
    EXPECT_EQ(run.Code, 0) << run.Err;
    // The meter is listed during the search, right before the converter at 12, but it is not
    // counted among the converters.
    EXPECT_NE(run.Out.find("address 11  57600 baud  a Modbus device that is not a converter "
                           "(exception 2: illegal data address)\naddress 12  57600 baud  type 0"),
              std::string::npos)
        << run.Out;
    // The first update header follows the last search line, which ends in "generation". It is
    // numbered out of the four converters found.
    EXPECT_NE(run.Out.find(" generation\n== address 3 (1 of 4)\n"), std::string::npos);
    EXPECT_NE(run.Out.find("== address 12 (4 of 4)\n"), std::string::npos);
    // Each converter, the old generation included, reports 2.1.5 before and after and the success
    // text.
    for (const char* address : {"3", "5", "7", "12"}) {
        EXPECT_NE(run.Out.find(std::string("\naddress ") + address +
                               "  2.1.5 -> 2.1.5  Firmware loaded successfully!  "),
                  std::string::npos)
            << address;
    }
    // The run's summary goes to stderr.
    EXPECT_NE(run.Err.find("4 of 4 converters updated in "), std::string::npos) << run.Err;

    // Four entries, one per converter: none for the meter or for address 1, and only one for
    // address 3 though it was asked for twice.
    const std::vector<std::string> entries = LogLines(log);
    std::filesystem::remove(log);
    ASSERT_EQ(entries.size(), 4u);
    // File order follows update order, so the first entry is address 3 and the last is address 12.
    EXPECT_NE(entries[0].find("\"address\":3,\"mode\":\"normal\""), std::string::npos);
    EXPECT_NE(entries[3].find("\"address\":12,\"mode\":\"normal\""), std::string::npos);
    for (const std::string& entry : entries) {
        // Every entry records result 0 with an empty message and detail, and the same byte count.
        EXPECT_NE(entry.find("\"result\":0,\"message\":\"\",\"detail\":\"\","), std::string::npos);
        EXPECT_NE(entry.find(",\"bytes\":17540,"), std::string::npos) << entry;
    }
    // These are indexes into the bus, not addresses. Index 3, the meter, is left out.
    for (const std::size_t device : {0u, 1u, 2u, 4u}) {
        EXPECT_EQ(line.RecordCount(device), 1u) << device;
    }
    line.Stop();
    // Index 3 is the meter. Its zero sum shows the run never wrote to it.
    const sim::Counters meter = line.Counters(3);
    EXPECT_EQ(meter.Activations + meter.RecordWrites + meter.CommandWrites, 0u);
    for (const std::size_t device : {0u, 1u, 2u, 4u}) {
        // No collision was counted on any converter, and each file written from its flash must
        // hold the firmware.
        EXPECT_EQ(line.Counters(device).Collisions, 0u);
        EXPECT_TRUE(FlashHoldsTheFirmware(flash[device])) << flash[device];
    }
}

// A converter whose download fails stops the run: its boot loader waits, so nothing else on
// the line is activated until it is finished, by a later update nor by a later run; what was
// refused by its version is skipped. A meter on the same line is never offered the resume.
TEST(Cli, FailedDownloadStopsTheRunAndNoSecondBootLoaderStarts) {
    // Version 0x2000 is printed as 2.0.0 and refused by its version, so this device is skipped
    // rather than failing the run.
    sim::DeviceOptions tooOld{.Version = 0x2000, .Address = 2, .Baud = 57600};
    sim::DeviceOptions first{.Address = 3, .Baud = 57600};
    // Three bad replies in a row to one boot loader frame break the download off midway.
    sim::DeviceOptions breaks{
        .Address = 4,
        .Baud = 57600,
        .Defect = {
            .Kind = sim::FaultKind::BadCrc, .Nth = 300, .Times = 3, .Where = sim::Side::Loader}};
    sim::DeviceOptions last{.Address = 9, .Baud = 57600};
    TSimOnPty line(
        {.Bus = {tooOld, first, breaks, last, {.Address = 11, .Baud = 57600, .Foreign = true}}});
    const std::string port = line.SlavePath();
    const std::string log =
        ::testing::TempDir() + "cli-all-broken-" + std::to_string(getpid()) + ".jsonl";
    // The vector ends with --addresses, so with() only has to append the list.
    const std::vector<std::string> all{"update", "--all", "--port", port,         "--baud",
                                       "57600",  "--log", log,      "--addresses"};
    const auto with = [](std::vector<std::string> args, const std::string& more) {
        args.push_back(more);
        return args;
    };

    // Code 22 ends a run of several converters stopped by one failed download.
    const TRun run = Fwloader(with(all, "2,3,4,9"));
    EXPECT_EQ(run.Code, 22) << run.Err;
    // Address 2 is skipped, address 4 fails, and address 9 is never begun, which shows as 0.0 s.
    EXPECT_NE(run.Out.find("\naddress 2  2.0.0 -> ?  skipped  "), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("\naddress 4  2.1.5 -> ?  Download failed!  "), std::string::npos);
    EXPECT_NE(run.Out.find("\naddress 9  2.1.5 -> ?  not started  0.0 s\n"), std::string::npos);
    // The version refusal is the first line on stderr, ahead of the download failure.
    EXPECT_EQ(run.Err.substr(0, run.Err.find('\n') + 1),
              "Firmware update is not possible with this converter version! Skipped.\n");
    EXPECT_NE(run.Err.find("\nDownload failed!\n1 of 4 converters updated in "), std::string::npos)
        << run.Err;
    // The hints name the failed address with its baud rate for --resume, then only address 9 as
    // the rest. Address 2, skipped, and address 3, done, are not offered again.
    EXPECT_TRUE(run.Err.ends_with(
        "Not every converter was updated.\nFinish address 4 with: fwloader update --resume "
        "--port " +
        port + " --address 4 --baud 57600\nThen the rest with: fwloader update --all --port " +
        port + " --baud 57600 --addresses 9\n"))
        << run.Err;
    // Index 1, address 3, was updated before the failure. Index 2, address 4, is left in its boot
    // loader.
    EXPECT_EQ(line.RecordCount(1), 1u);
    EXPECT_EQ(line.Mode(2), sim::Mode::Loader);

    // Both later runs that would activate another boot loader end with code 23 and begin with this
    // text.
    const std::string waiting = "A converter's boot loader is already waiting on " + port +
                                " (its update was broken off).\n";
    const TRun one =
        Fwloader({"update", "--port", port, "--address", "9", "--baud", "57600", "--log", log});
    EXPECT_EQ(one.Code, 23);
    // The log's newest entry for this port names address 4 and today's date. starts_with is used
    // because the time follows.
    const std::string named = "Finish it first: fwloader update --resume --port " + port +
                              " --address 4 --baud 57600 (the service log's newest entry for " +
                              port + ": the update of address 4 failed at " + TodayIsoDate();
    EXPECT_TRUE(one.Err.starts_with(waiting + named)) << one.Err;
    const TRun rest = Fwloader(with(all, "9"));
    EXPECT_EQ(rest.Code, 23);
    EXPECT_TRUE(rest.Err.starts_with(waiting + named)) << rest.Err;
    // Without the log's word, the converter to finish is the one that no longer answers.
    const TRun unknown = Fwloader({"update", "--all", "--port", port, "--baud", "57600", "--log",
                                   log + ".none", "--addresses", "9"});
    // The log path given does not exist, so no entry can name the address. The hint falls back to
    // N and points at the search.
    EXPECT_EQ(unknown.Err, waiting + "Finish it first: fwloader update --resume --port " + port +
                               " --address N --baud 57600, N being the converter that no longer "
                               "answers (fwloader scan --port " +
                               port + " lists those that do).\n");
    // A single update aimed at the meter still gets the not-a-converter text and code 12. It is
    // never told to resume, though a boot loader waits on the line.
    const TRun meter =
        Fwloader({"update", "--port", port, "--address", "11", "--baud", "57600", "--no-log"});
    EXPECT_EQ(meter.Code, 12);
    EXPECT_NE(meter.Err.find("A Modbus device answers at address 11, but it is not a converter"),
              std::string::npos);
    EXPECT_EQ(meter.Err.find("--resume"), std::string::npos) << meter.Err;
    // Index 3 is address 9: none of the refused runs activated or erased it.
    const sim::Counters untouched = line.Counters(3);
    EXPECT_EQ(untouched.Activations + untouched.Erases, 0u);

    // Finished as the hint says, the rest of the line follows.
    EXPECT_EQ(Fwloader({"update", "--resume", "--port", port, "--address", "4", "--baud", "57600",
                        "--log", log})
                  .Code,
              0);
    // Once address 4 is finished with --resume, the same --all run for address 9 succeeds.
    const TRun finished = Fwloader(with(all, "9"));
    std::filesystem::remove(log);
    EXPECT_EQ(finished.Code, 0) << finished.Err;
    // Index 3, address 9, now holds its record.
    EXPECT_EQ(line.RecordCount(3), 1u);
    line.Stop();
    // All five bus devices are checked for collisions, the meter included.
    for (std::size_t device = 0; device < 5; ++device) {
        EXPECT_EQ(line.Counters(device).Collisions, 0u) << device;
    }
}

// The search reads at each baud rate asked for, at every address, and writes nothing. Each
// simulator listens at one speed only: what is sent at another is lost.
TEST(Cli, ScanFindsBothGenerations) {
    // Listens only at 38400, address 57. The search asks at 19200 first, so the bytes it sends at
    // that speed are lost.
    TSimOnPty current({.Device = {.Address = 57, .Baud = 38400}});
    const TRun found =
        Fwloader({"scan", "--port", current.SlavePath(), "--baud", "19200", "--baud", "38400"});
    EXPECT_EQ(found.Code, 0) << found.Err;
    EXPECT_EQ(found.Out,
              "address 57  38400 baud  type 0  subtype 0  version 2.1.5  new generation\n");
    // The summary on stderr names both speeds searched.
    EXPECT_TRUE(found.Err.starts_with("Searched " + current.SlavePath() +
                                      " at every address at 19200 and 38400 baud in "))
        << found.Err;

    const TRun json =
        Fwloader({"scan", "--port", current.SlavePath(), "--baud", "38400", "--json"});
    EXPECT_EQ(json.Code, 0) << json.Err;
    EXPECT_EQ(json.Out, "[\n  {\"address\": 57, \"baud\": 38400, \"type\": 0, \"subtype\": 0, "
                        "\"version\": \"2.1.5\", \"generation\": \"new\"}\n]\n");
    // Two replies from the application, one per search run. The 19200 pass leaves bytes received
    // at the wrong speed.
    current.Stop();
    const sim::Counters counters = current.Counters();
    EXPECT_EQ(counters.ApplicationReplies, 2u);
    EXPECT_GT(counters.WrongSpeedBytes, 0u);
    EXPECT_EQ(counters.Activations + counters.RecordWrites + counters.CommandWrites, 0u);

    // An old-generation device at 9600 and address 3 is found by the same search.
    TSimOnPty old({.Device = {.Gen = sim::Generation::Old, .Address = 3, .Baud = 9600}});
    const TRun oldFound = Fwloader({"scan", "--port", old.SlavePath(), "--baud", "9600"});
    EXPECT_EQ(oldFound.Code, 0) << oldFound.Err;
    EXPECT_EQ(oldFound.Out,
              "address 3  9600 baud  type 0  subtype 0  version 2.1.5  old generation\n");
}

TEST(Cli, ScanTellsAWaitingBootLoaderAndWhenNothingAnswers) {
    // The simulator starts with its boot loader waiting at address 7.
    TSimOnPty loader({.Device = {.Address = 7, .Baud = 19200, .InLoader = true}});
    const std::string port = loader.SlavePath();
    const TRun waiting = Fwloader({"scan", "--port", port, "--baud", "19200"});
    EXPECT_EQ(waiting.Code, 0) << waiting.Err;
    // The search can report only the speed, not the address, so the resume hint says N.
    EXPECT_EQ(waiting.Out, "boot loader waiting at 19200 baud: fwloader update --resume --port " +
                               port + " --address N --baud 19200\n");
    const TRun json = Fwloader({"scan", "--port", port, "--baud", "19200", "--json"});
    EXPECT_EQ(json.Out, "[\n  {\"bootLoader\": true, \"baud\": 19200}\n]\n");
    // The search leaves the boot loader waiting: no erase and no page written.
    EXPECT_EQ(loader.Mode(), sim::Mode::Loader);
    EXPECT_EQ(loader.Counters().Erases + loader.Counters().PagesWritten, 0u);

    // The device listens at 1200, while the search asks only at 57600 and 38400.
    TSimOnPty elsewhere({.Device = {.Baud = 1200}});
    const TRun nothing = Fwloader(
        {"scan", "--port", elsewhere.SlavePath(), "--baud", "57600", "--baud", "38400", "--json"});
    // Finding nothing ends with code 12. The JSON output is still a valid empty array.
    EXPECT_EQ(nothing.Code, 12);
    EXPECT_EQ(nothing.Out, "[]\n");
    EXPECT_TRUE(nothing.Err.ends_with("No converter answers on " + elsewhere.SlavePath() +
                                      " at 57600 and 38400 baud.\n"))
        << nothing.Err;
}

TEST(Cli, OldVersionEndsWithItsTextAndLeavesTheFlashAlone) {
    // Version 0x20FF is refused by the update, so the flash must stay untouched.
    TSimOnPty sim({.Device = {.Version = 0x20FF}});
    // A service log that cannot be written costs a warning, not the result.
    const std::string log = "/no-such-folder/firmware-loader-log.jsonl";
    const TRun run =
        Fwloader({"update", "--port", sim.SlavePath(), "--address", "1", "--log", log});
    EXPECT_EQ(run.Code, 13);
    // The log warning comes first and the version refusal keeps its own code 13. No activation or
    // erase reaches the device.
    EXPECT_EQ(run.Err, "fwloader: warning: the service log " + log +
                           " could not be written (No such file or directory)\n"
                           "Firmware update is not possible with this converter version!\n"
                           "Application terminated!\n");
    sim.Stop();
    EXPECT_EQ(sim.Counters().Activations, 0u);
    EXPECT_EQ(sim.Counters().Erases, 0u);
}

TEST(Cli, BrokenOffDownloadIsFoundAndFinishedWithResume) {
    // Receives the simulator's flash when it stops, for the comparison at the end.
    const std::string flashFile =
        ::testing::TempDir() + "cli-resume-flash-" + std::to_string(getpid()) + ".bin";
    // Three bad replies in a row to one boot loader frame break the download off midway. The
    // flash starts blank, so that afterwards all of it can be compared with the firmware.
    TSimOnPty sim({.Device = {.Address = 7,
                              .Baud = 38400,
                              .BlankFlash = true,
                              .Defect = {.Kind = sim::FaultKind::BadCrc,
                                         .Nth = 300,
                                         .Times = 3,
                                         .Where = sim::Side::Loader}},
                   .FlashOut = flashFile});
    const std::string port = sim.SlavePath();
    const std::string log =
        ::testing::TempDir() + "cli-resume-" + std::to_string(getpid()) + ".jsonl";
    const std::vector<std::string> line{"--port", port, "--address", "7", "--baud", "38400"};
    const auto with = [&line](std::vector<std::string> args) {
        args.insert(args.end(), line.begin(), line.end());
        return args;
    };
    // Code 17 marks the broken download. The hint repeats the port, address and baud needed to
    // resume.
    const TRun broken = Fwloader(with({"update", "--log", log}));
    ASSERT_EQ(broken.Code, 17) << broken.Err;
    EXPECT_EQ(broken.Err, "Download failed!\nProgram terminated!\nThe converter's boot loader "
                          "waits. Finish the update with: fwloader update --resume --port " +
                              port + " --address 7 --baud 38400\n");

    // With the boot loader waiting, identify ends with code 21 and a plain update with 12, both
    // with this same text.
    const std::string waiting =
        "Couldn't connect to converter via " + port +
        "!\nProgram terminated!\nThe converter's boot loader is waiting (no application "
        "runs). Finish the update with: fwloader update --resume --address 7 --baud 38400\n";
    const TRun identify = Fwloader(with({"identify"}));
    EXPECT_EQ(identify.Code, 21);
    EXPECT_EQ(identify.Err, waiting);
    const TRun update = Fwloader(with({"update", "--log", log}));
    EXPECT_EQ(update.Code, 12);
    EXPECT_EQ(update.Err, waiting);

    // The boot loader already waits, so the resumed update never prints "Activating Loader...".
    const TRun resumed = Fwloader(with({"update", "--resume", "--log", log}));
    EXPECT_EQ(resumed.Code, 0) << resumed.Err;
    EXPECT_EQ(resumed.Out.find("Activating Loader..."), std::string::npos);
    EXPECT_TRUE(resumed.Out.ends_with("1   " + TodayText() + "  QX    0-0  2.1.5\n"))
        << resumed.Out;
    // --resume together with --first-time ends with code 2, the code the unsupported baud rate
    // gets at the end of this file.
    EXPECT_EQ(Fwloader({"update", "--resume", "--first-time", "--port", port}).Code, 2);

    // The record went to the application at the converter's own address and speed, and the
    // flash holds srecord's reading of the carried firmware.
    EXPECT_EQ(sim.RecordCount(), 1u);
    // After the resume the converter runs its application again.
    EXPECT_EQ(sim.Mode(), sim::Mode::Application);
    sim.Stop();
    EXPECT_TRUE(FlashHoldsTheFirmware(flashFile));

    // The service log holds every attempt of the update, the failures with their texts, each
    // line a JSON object to a reader nobody here wrote.
    EXPECT_EQ(
        std::system(
            ("python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' " + log)
                .c_str()),
        0);
    // Three entries: the broken download, the refused plain update and the resume. Identify added
    // none.
    const std::vector<std::string> entries = LogLines(log);
    const TRun listed = Fwloader({"log", "--log", log});
    std::filesystem::remove(log);
    ASSERT_EQ(entries.size(), 3u);
    // Read back, newest last.
    EXPECT_EQ(listed.Code, 0);
    EXPECT_NE(listed.Out.find(", normal, user QX, 2.1.5 -> ?, "), std::string::npos) << listed.Out;
    EXPECT_NE(listed.Out.find(": failed (17) Download failed! Failed to "), std::string::npos);
    // Searches back from before the final newline, so this is the last printed line, the resume.
    const std::string last = listed.Out.substr(listed.Out.rfind('\n', listed.Out.size() - 2) + 1);
    EXPECT_NE(last.find(", resume, user QX, ? -> 2.1.5, 17540 bytes, "), std::string::npos);
    EXPECT_TRUE(last.ends_with(": success\n")) << last;
    // Every entry starts with this prefix. Port and device are both the pty path because the port
    // was given as a path.
    const std::string where = "\"frontend\":\"cli\",\"port\":\"" + port + "\",\"device\":\"" +
                              port + "\",\"baud\":38400,\"address\":7,";
    // The failed attempt knows type, subtype and the version before, but has no version after.
    EXPECT_NE(entries[0].find(where + "\"mode\":\"normal\",\"type\":0,\"subtype\":0,"
                                      "\"version_before\":\"2.1.5\",\"version_after\":null,"
                                      "\"result\":17,\"message\":\"Download failed!\\nProgram "
                                      "terminated!\",\"detail\":\"Failed to "),
              std::string::npos)
        << entries[0];
    // The refused update read nothing from the device, so all of its identity fields are null.
    EXPECT_NE(entries[1].find(where + "\"mode\":\"normal\",\"type\":null,\"subtype\":null,"
                                      "\"version_before\":null,\"version_after\":null,"
                                      "\"result\":12,"),
              std::string::npos)
        << entries[1];
    // The resume never read the application before, so only the version after is known.
    EXPECT_NE(entries[2].find(where + "\"mode\":\"resume\",\"type\":null,\"subtype\":null,"
                                      "\"version_before\":null,\"version_after\":\"2.1.5\","
                                      "\"result\":0,\"message\":\"\",\"detail\":\"\","),
              std::string::npos)
        << entries[2];
    EXPECT_NE(entries[2].find(",\"bytes\":17540,\"user\":\"QX\"}"), std::string::npos);
    EXPECT_TRUE(entries[2].starts_with("{\"time\":\"" + TodayIsoDate()));
}

// Lines of another writer (keys sorted, blanks, \u escapes, raw UTF-8) read as ours; a line
// torn by a power cut costs a warning naming it, and the rest is still shown.
TEST(Cli, LogReadsAnyWritersObjectsAndSkipsATornLine) {
    const std::string log =
        ::testing::TempDir() + "cli-foreign-log-" + std::to_string(getpid()) + ".jsonl";
    std::ofstream(log, std::ios::binary)
        << R"({"address": 7, "baud": 57600, "bytes": 17540, "detail": "", "device": )"
           R"("/dev/ttyUSB0", "frontend": "cli", "message": "", "mode": "resume", "port": )"
           R"("COM3", "result": 0, "seconds": 12.8, "subtype": null, "time": )"
           R"("2026-12-09T22:35:49+00:00", "type": null, "user": "\u00c4B", )"
           R"("version_after": "2.1.5", "version_before": null})"
           "\n\n"
        << "{ \"time\" : \"2026-12-10T08:00:00+01:00\", \"user\" : \"\xC3\x96Z\", \"result\" : 17,"
           " \"message\" : \"Download failed!\\nProgram terminated!\" }\n"
        << R"({"time":"2026-12-10T09:00:00+01:00","frontend":"window","po)";
    const TRun run = Fwloader({"log", "--log", log});
    const TRun json = Fwloader({"log", "--log", log, "--json"});
    std::filesystem::remove(log);
    EXPECT_EQ(run.Code, 0);
    // Missing fields print as empty text, 0 or 0.0. Both spellings of the user come out as UTF-8.
    EXPECT_EQ(run.Out, "2026-12-09T22:35:49+00:00  cli  COM3 (/dev/ttyUSB0) 57600 baud, address 7, "
                       "resume, user \xC3\x84"
                       "B, ? -> 2.1.5, 17540 bytes, 12.8 s: success\n"
                       "2026-12-10T08:00:00+01:00     () 0 baud, address 0, , user \xC3\x96Z, ? "
                       "-> ?, 0 bytes, 0.0 s: failed (17) Download failed!\n");
    const std::string warning =
        "fwloader: warning: line 4 of " + log + " is no log entry; skipped\n";
    EXPECT_EQ(run.Err, warning);
    EXPECT_EQ(json.Err, warning);
    // In --json output each of the two good entries is one line.
    EXPECT_EQ(std::count(json.Out.begin(), json.Out.end(), '\n'), 2);
}

TEST(Cli, RefusedOpenSaysWhy) {
    const auto settings = std::filesystem::temp_directory_path() /
                          ("fwloader-open-" + std::to_string(getpid()) + ".ini");
    // COM7 maps to a device path that does not exist.
    std::ofstream(settings) << "[Ports]\nCOM7=/dev/no-such-tty\n";
    const TRun missing =
        Fwloader({"identify", "--port", "COM7", "--address", "1", "--settings", settings.string()});
    std::filesystem::remove(settings);
    EXPECT_EQ(missing.Code, 12);
    // An open that fails by a missing device adds the mapping and the reason to the connect text.
    EXPECT_EQ(missing.Err, "Couldn't connect to converter via COM7!\nProgram terminated!\n"
                           "(COM7 is /dev/no-such-tty)\n"
                           "Reason: no such device (fwloader ports lists the serial devices "
                           "present).\n");

    // A line that only its owner may open, tried by another user (root gives its rights up;
    // anyone else finds even the owner's rights gone).
    TPtyPair pty;
    // Root would open the device even at mode 0000, so as root the mode stays 0600 and the run
    // gets another uid below.
    const bool root = geteuid() == 0;
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), root ? 0600 : 0000), 0);
    struct stat status {};
    ASSERT_EQ(stat(pty.SlavePath().c_str(), &status), 0);
    // The group shown in the advice is the device's own group, read back with stat.
    const std::string group = getgrgid(status.st_gid)->gr_name;
    constexpr uid_t Nobody = 65534;
    // The optional uid is passed only when running as root.
    const TRun refused = Fwloader({"update", "--port", pty.SlavePath(), "--first-time", "--id1",
                                   "1234", "--id2", "5", "--no-log"},
                                  root ? std::optional<uid_t>(Nobody) : std::nullopt);
    // A refused open has its own code 16. The text names the device's group and the command to
    // join it.
    EXPECT_EQ(refused.Code, 16);
    EXPECT_EQ(refused.Err, "Couldn't open " + pty.SlavePath() +
                               "!\nProgram terminated!\nReason: permission denied; the device "
                               "belongs to the group " +
                               group + ": sudo usermod -aG " + group +
                               " $USER, then log in again.\n");

    // No line runs at this speed: refused before any port is opened.
    const TRun speed =
        Fwloader({"identify", "--port", "/dev/no-such-tty", "--address", "1", "--baud", "12345"});
    // The path does not exist either, so code 2 and the baud text show the speed was checked
    // before any open.
    EXPECT_EQ(speed.Code, 2);
    EXPECT_NE(speed.Err.find("no serial line runs at 12345 baud"), std::string::npos);
}

} // namespace
