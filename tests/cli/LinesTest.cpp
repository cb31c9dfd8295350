// fwloader over several lines at once, end to end against a simulated line on each port.
#include "tests/cli/FwloaderRun.h"
#include "tests/support/SimOnPty.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int Fast = 57600;
constexpr int Slow = 38400;
// A readiness wait; never reached when things work.
constexpr auto DownloadStart = 60s;

std::string TempPath(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("fwloader-lines-" + std::to_string(getpid()) + "-" + name);
}

// A converter with blank flash, so that afterwards all of it can be compared with the firmware.
sim::DeviceOptions At(std::uint8_t address, int baud) {
    return {.Address = address, .Baud = baud, .BlankFlash = true};
}

// Converters at 3 and 7 on a line at the baud rate; each one's flash into a file of its own.
TSimOnPtyOptions Bus(int baud, const std::string& name) {
    return {.Bus = {At(3, baud), At(7, baud)},
            .BusFlashOut = {TempPath(name + "-3.bin"), TempPath(name + "-7.bin")}};
}

bool WaitUntil(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + DownloadStart;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The words of a command as printed, without the program's name.
std::vector<std::string> Arguments(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    words.erase(words.begin());
    return words;
}

// The run's table at the end of stdout, one row per converter, each beginning with its port
// padded to the longest; what comes before it are the lines' events, each one whole line
// beginning with its port.
class TTable {
public:
    TTable(const std::string& out, const std::vector<std::string>& ports, std::size_t rows) {
        for (const std::string& port : ports) {
            Width = std::max(Width, port.size());
        }
        std::vector<std::string> lines = Lines(out);
        if (lines.size() < rows) {
            ADD_FAILURE() << "no table of " << rows << " rows:\n" << out;
            return;
        }
        Rows.assign(lines.end() - static_cast<std::ptrdiff_t>(rows), lines.end());
        lines.resize(lines.size() - rows);
        for (const std::string& event : lines) {
            EXPECT_TRUE(std::any_of(ports.begin(), ports.end(), [&event](const std::string& port) {
                return event.starts_with(port + ": ");
            })) << event;
        }
    }

    // Row `row` is the port's, with the text and then the seconds it took.
    void Expect(std::size_t row, const std::string& port, const std::string& text) const {
        ASSERT_LT(row, Rows.size());
        const std::string start = port + std::string(Width - port.size(), ' ') + "  " + text + "  ";
        EXPECT_TRUE(
            Rows[row].starts_with(start) &&
            std::regex_match(Rows[row].substr(start.size()), std::regex("[0-9]+\\.[0-9] s")))
            << Rows[row] << "\nnot\n"
            << start << "N.N s";
    }

private:
    std::size_t Width = 0;
    std::vector<std::string> Rows;
};

const std::string Updated = "2.1.5 -> 2.1.5  Firmware loaded successfully!";

// Three lines, one at its own rate: each is searched at its rate only (the simulators lose
// traffic at any other), every converter is written, logged and recorded once, and verify
// then finds the firmware on each, where before it found it on none.
TEST(Lines, UpdateAllWritesEveryLineAtItsOwnRate) {
    TSimOnPty first(Bus(Fast, "first"));
    TSimOnPty slow(Bus(Slow, "slow"));
    TSimOnPty last(Bus(Fast, "last"));
    TSimOnPty* sims[] = {&first, &slow, &last};
    const std::vector<std::string> ports{first.SlavePath(), slow.SlavePath(), last.SlavePath()};
    const std::vector<std::string> lines{
        "--port",      ports[0], "--port", ports[1] + "@" + std::to_string(Slow),
        "--port",      ports[2], "--baud", std::to_string(Fast),
        "--addresses", "3,7"};
    const auto with = [&lines](std::vector<std::string> args) {
        args.insert(args.end(), lines.begin(), lines.end());
        return args;
    };
    const std::string log = TempPath("update.jsonl");

    const TRun blank = Fwloader(with({"verify", "--all", "--no-log"}));
    EXPECT_EQ(blank.Code, 24) << blank.Err;

    const TRun run = Fwloader(with({"update", "--all", "--log", log}));
    EXPECT_EQ(run.Code, 0) << run.Out << run.Err;
    EXPECT_TRUE(run.Err.starts_with("6 of 6 converters on 3 lines updated in ")) << run.Err;
    const TTable table(run.Out, ports, 6);
    for (std::size_t line = 0; line < 3; ++line) {
        table.Expect(2 * line, ports[line], "address 3  " + Updated);
        table.Expect(2 * line + 1, ports[line], "address 7  " + Updated);
    }
    const std::vector<std::string> entries = LogLines(log);
    std::filesystem::remove(log);
    EXPECT_EQ(entries.size(), 6u);
    for (std::size_t line = 0; line < 3; ++line) {
        const int baud = line == 1 ? Slow : Fast;
        for (const int address : {3, 7}) {
            const auto count = std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
                return e.find("\"port\":\"" + ports[line] + "\",") != std::string::npos &&
                       e.find("\"baud\":" + std::to_string(baud) + ",\"address\":" +
                              std::to_string(address) + ",") != std::string::npos &&
                       e.find("\"result\":0,") != std::string::npos;
            });
            EXPECT_EQ(count, 1) << ports[line] << " address " << address;
        }
    }

    const TRun holds = Fwloader(with({"verify", "--all", "--no-log"}));
    EXPECT_EQ(holds.Code, 0) << holds.Out << holds.Err;

    for (TSimOnPty* sim : sims) {
        EXPECT_EQ(sim->RecordCount(0), 1u);
        EXPECT_EQ(sim->RecordCount(1), 1u);
        sim->Stop();
    }
    for (const std::string name : {"first", "slow", "last"}) {
        for (const std::string address : {"-3.bin", "-7.bin"}) {
            EXPECT_TRUE(FlashHoldsTheFirmware(TempPath(name + address))) << name << address;
        }
    }
}

// A download broken off on one line stops that line only. Its commands, run as printed,
// finish the converter and then the rest of the line.
TEST(Lines, FailedDownloadStopsOnlyItsLineAndItsCommandsFinishIt) {
    TSimOnPtyOptions brokenBus = Bus(Fast, "broken");
    // Three bad replies in a row to one boot loader frame break the download off midway.
    brokenBus.Bus[0].Defect = {
        .Kind = sim::FaultKind::BadCrc, .Nth = 300, .Times = 3, .Where = sim::Side::Loader};
    TSimOnPty good(Bus(Fast, "good"));
    TSimOnPty broken(brokenBus);
    TSimOnPty alsoGood(Bus(Fast, "also-good"));
    const std::vector<std::string> ports{good.SlavePath(), broken.SlavePath(),
                                         alsoGood.SlavePath()};
    const std::string& port = ports[1];
    const std::string log = TempPath("broken.jsonl");

    const TRun run = Fwloader({"update", "--all", "--port", ports[0], "--port", ports[1], "--port",
                               ports[2], "--baud", "57600", "--addresses", "3,7", "--log", log});
    EXPECT_EQ(run.Code, 22) << run.Out << run.Err;
    const std::string finish =
        "fwloader update --resume --port " + port + " --address 3 --baud 57600";
    const std::string rest = "fwloader update --all --port " + port + " --baud 57600 --addresses 7";
    EXPECT_TRUE(run.Err.starts_with("4 of 6 converters on 3 lines updated in ")) << run.Err;
    EXPECT_EQ(run.Err.substr(run.Err.find('\n') + 1),
              "Finish address 3 on " + port + " with: " + finish + "\nThen the rest of " + port +
                  " with: " + rest + "\n");
    const TTable table(run.Out, ports, 6);
    table.Expect(0, ports[0], "address 3  " + Updated);
    table.Expect(1, ports[0], "address 7  " + Updated);
    table.Expect(3, port, "address 7  2.1.5 -> ?  not started");
    table.Expect(4, ports[2], "address 3  " + Updated);
    table.Expect(5, ports[2], "address 7  " + Updated);
    EXPECT_EQ(broken.Mode(0), sim::Mode::Loader);
    EXPECT_EQ(broken.Counters(1).Activations, 0u);
    for (TSimOnPty* sim : {&good, &alsoGood}) {
        for (const std::size_t device : {0u, 1u}) {
            EXPECT_EQ(sim->RecordCount(device), 1u);
            EXPECT_EQ(sim->Mode(device), sim::Mode::Application);
        }
    }

    std::vector<std::string> finishing = Arguments(finish);
    finishing.insert(finishing.end(), {"--log", log});
    const TRun finished = Fwloader(finishing);
    EXPECT_EQ(finished.Code, 0) << finished.Err;
    std::vector<std::string> resting = Arguments(rest);
    resting.insert(resting.end(), {"--log", log});
    const TRun rested = Fwloader(resting);
    EXPECT_EQ(rested.Code, 0) << rested.Err;
    std::filesystem::remove(log);
    EXPECT_EQ(broken.RecordCount(0), 1u);
    EXPECT_EQ(broken.RecordCount(1), 1u);
    for (TSimOnPty* sim : {&good, &broken, &alsoGood}) {
        sim->Stop();
    }
    for (const std::string name : {"good", "broken", "also-good"}) {
        EXPECT_TRUE(FlashHoldsTheFirmware(TempPath(name + "-3.bin"))) << name;
        EXPECT_TRUE(FlashHoldsTheFirmware(TempPath(name + "-7.bin"))) << name;
    }
}

// A boot loader already waiting on one line: nothing there is activated or written, the
// refusal says how to finish it, and the other lines are updated.
TEST(Lines, WaitingBootLoaderKeepsItsLineUntouchedWhileTheOthersRun) {
    TSimOnPty good(Bus(Fast, "beside"));
    // On the wire's time: the application at 3 hears the search's read of the boot loader as
    // a torn frame, which it drops only after a pause that an instant reply would not leave.
    TSimOnPty waiting({.Bus = {At(3, Fast), {.Address = 7, .Baud = Fast, .InLoader = true}},
                       .Line = {.WireTime = true}});
    TSimOnPty alsoGood(Bus(Fast, "also-beside"));
    const std::string port = waiting.SlavePath();
    const std::string log = TempPath("waiting.jsonl"); // holds no broken-off update of the port

    const TRun run =
        Fwloader({"update", "--all", "--port", good.SlavePath(), "--port", port, "--port",
                  alsoGood.SlavePath(), "--baud", "57600", "--addresses", "3,7", "--log", log});
    std::filesystem::remove(log);
    EXPECT_EQ(run.Code, 23) << run.Out << run.Err;
    EXPECT_TRUE(run.Err.starts_with("4 of 5 converters on 3 lines updated in ")) << run.Err;
    const TTable table(run.Out, {good.SlavePath(), port, alsoGood.SlavePath()}, 5);
    table.Expect(2, port, "address 3  2.1.5 -> ?  not started");
    EXPECT_NE(run.Err.find("\nA converter's boot loader is already waiting on " + port +
                           " (its update was broken off).\nFinish it first: fwloader update "
                           "--resume --port " +
                           port +
                           " --address N --baud 57600, N being the converter that no longer "
                           "answers (fwloader scan --port " +
                           port + " lists those that do).\n"),
              std::string::npos)
        << run.Err;
    for (const std::size_t device : {0u, 1u}) {
        const sim::Counters counters = waiting.Counters(device);
        EXPECT_EQ(counters.Activations + counters.Erases + counters.PagesWritten, 0u) << device;
        EXPECT_EQ(good.RecordCount(device), 1u);
        EXPECT_EQ(alsoGood.RecordCount(device), 1u);
    }
    EXPECT_EQ(waiting.Mode(0), sim::Mode::Application);
    good.Stop();
    alsoGood.Stop();
    for (const std::string name : {"beside", "also-beside"}) {
        EXPECT_TRUE(FlashHoldsTheFirmware(TempPath(name + "-3.bin")));
        EXPECT_TRUE(FlashHoldsTheFirmware(TempPath(name + "-7.bin")));
    }
}

// Registers 4, 5 and 6 of the first record: ID1, ID2's low and high word.
std::array<std::uint16_t, 3> RecordedIds(TSimOnPty& sim) {
    const auto records = sim.Records();
    return {records[4], records[5], records[6]};
}

// Production: a new converter on each port, the ID2s counted up in the order the ports are
// named (not the order of their names), or one given for each.
TEST(Lines, FirstTimeWritesEachPortsConverterWithItsId) {
    std::vector<std::unique_ptr<TSimOnPty>> sims;
    for (int i = 0; i < 3; ++i) {
        sims.push_back(std::make_unique<TSimOnPty>(TSimOnPtyOptions{
            .Device = {.NewDevice = true}, .FlashOut = TempPath("new-" + std::to_string(i))}));
    }
    // Named last first.
    const std::vector<std::string> ports{sims[2]->SlavePath(), sims[0]->SlavePath(),
                                         sims[1]->SlavePath()};
    const std::string log = TempPath("production.jsonl");
    const TRun run = Fwloader({"update", "--first-time", "--port", ports[0], "--port", ports[1],
                               "--port", ports[2], "--id1", "4711", "--id2", "815", "--log", log});
    EXPECT_EQ(run.Code, 0) << run.Out << run.Err;
    EXPECT_TRUE(run.Err.starts_with("3 of 3 new converters written in ")) << run.Err;
    const TTable table(run.Out, ports, 3);
    table.Expect(0, ports[0], "ID 4711 815  ? -> 2.1.5  Firmware loaded successfully!");
    table.Expect(1, ports[1], "ID 4711 816  ? -> 2.1.5  Firmware loaded successfully!");
    table.Expect(2, ports[2], "ID 4711 817  ? -> 2.1.5  Firmware loaded successfully!");
    EXPECT_EQ(LogLines(log).size(), 3u);
    std::filesystem::remove(log);
    EXPECT_EQ(RecordedIds(*sims[2]), (std::array<std::uint16_t, 3>{4711, 815, 0}));
    EXPECT_EQ(RecordedIds(*sims[0]), (std::array<std::uint16_t, 3>{4711, 816, 0}));
    EXPECT_EQ(RecordedIds(*sims[1]), (std::array<std::uint16_t, 3>{4711, 817, 0}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sims[i]->RecordCount(), 1u);
        EXPECT_EQ(sims[i]->Mode(), sim::Mode::Application);
        sims[i]->Stop();
        EXPECT_TRUE(FlashHoldsTheFirmware(TempPath("new-" + std::to_string(i)))) << i;
    }

    // An ID2 of eight digits takes both of its words.
    TSimOnPty one({.Device = {.NewDevice = true}});
    TSimOnPty other({.Device = {.NewDevice = true}});
    const TRun listed =
        Fwloader({"update", "--first-time", "--port", one.SlavePath(), "--port", other.SlavePath(),
                  "--id1", "4711", "--id2", "90000001,7", "--no-log"});
    EXPECT_EQ(listed.Code, 0) << listed.Out << listed.Err;
    EXPECT_EQ(RecordedIds(one),
              (std::array<std::uint16_t, 3>{4711, 90000001 & 0xFFFF, 90000001 >> 16}));
    EXPECT_EQ(RecordedIds(other), (std::array<std::uint16_t, 3>{4711, 7, 0}));
}

// Ctrl-C while two lines download: both downloads finish, no line starts its next converter,
// and the rest is named. The rest, run as printed, is stopped by a second Ctrl-C at once,
// which names the converter each line leaves in its boot loader.
TEST(Lines, CtrlCLetsTheDownloadsUnderWayFinishAndASecondEndsAtOnce) {
    // Replies take their time on the wire: a download lasts about 12 s at 57600 baud.
    TSimOnPtyOptions timed = Bus(Fast, "timed-a");
    timed.Line = {.WireTime = true};
    TSimOnPty a(timed);
    timed.BusFlashOut = {TempPath("timed-b-3.bin"), TempPath("timed-b-7.bin")};
    TSimOnPty b(timed);
    const std::vector<std::string> ports{a.SlavePath(), b.SlavePath()};
    const auto downloading = [&a, &b](std::size_t device) {
        return WaitUntil([&a, &b, device] {
            return a.Counters(device).PagesWritten > 0 && b.Counters(device).PagesWritten > 0;
        });
    };

    TFwloaderChild update({"update", "--all", "--port", ports[0], "--port", ports[1], "--baud",
                           "57600", "--addresses", "3,7", "--no-log"});
    ASSERT_TRUE(downloading(0));
    ASSERT_TRUE(update.Signal(SIGINT));
    const TRun run = update.Wait();
    EXPECT_EQ(run.Code, 22) << run.Out << run.Err;
    EXPECT_TRUE(run.Err.starts_with("2 of 4 converters on 2 lines updated in ")) << run.Err;
    const auto restOf = [](const std::string& port) {
        return "fwloader update --all --port " + port + " --baud 57600 --addresses 7";
    };
    for (const std::string& port : ports) {
        EXPECT_NE(run.Err.find("\nThen the rest of " + port + " with: " + restOf(port) + "\n"),
                  std::string::npos)
            << run.Err;
    }
    const TTable table(run.Out, ports, 4);
    for (std::size_t line = 0; line < 2; ++line) {
        table.Expect(2 * line, ports[line], "address 3  " + Updated);
        table.Expect(2 * line + 1, ports[line], "address 7  2.1.5 -> ?  not started");
    }
    for (TSimOnPty* sim : {&a, &b}) {
        EXPECT_EQ(sim->RecordCount(0), 1u);
        EXPECT_EQ(sim->Counters(1).Activations, 0u);
        EXPECT_EQ(sim->Mode(0), sim::Mode::Application);
        EXPECT_EQ(sim->Mode(1), sim::Mode::Application);
    }

    // Both rests at once: each names the same address.
    std::vector<std::string> rests = Arguments(restOf(ports[0]));
    rests.insert(rests.begin() + 4, {"--port", ports[1]});
    rests.push_back("--no-log");
    TFwloaderChild rest(rests);
    ASSERT_TRUE(downloading(1));
    ASSERT_TRUE(rest.Signal(SIGINT));
    rest.Signal(SIGINT);
    const TRun stopped = rest.Wait();
    EXPECT_EQ(stopped.Code, 130) << stopped.Out << stopped.Err;
    for (std::size_t line = 0; line < 2; ++line) {
        EXPECT_NE(stopped.Err.find("Stopped during the download on " + ports[line] +
                                   ": finish it with: fwloader update --resume --port " +
                                   ports[line] + " --address 7 --baud 57600\n"),
                  std::string::npos)
            << stopped.Err;
    }
    for (TSimOnPty* sim : {&a, &b}) {
        EXPECT_EQ(sim->Mode(1), sim::Mode::Loader);
        sim->Stop();
    }
    EXPECT_TRUE(FlashHoldsTheFirmware(TempPath("timed-a-3.bin")));
    EXPECT_TRUE(FlashHoldsTheFirmware(TempPath("timed-b-3.bin")));
    std::filesystem::remove(TempPath("timed-a-7.bin"));
    std::filesystem::remove(TempPath("timed-b-7.bin"));
}

// Ctrl-C while one line still searches and the other is done: that line's search stops, and
// its whole update is what is left to do.
TEST(Lines, CtrlCDuringASearchLeavesThatWholeLineToDo) {
    TSimOnPty done({.Device = At(3, Fast)});
    // At 1200 baud on the wire's time each address asked waits out a reply's timeout: this
    // search lasts many times as long as the whole of the other line.
    constexpr int Crawl = 1200;
    TSimOnPty searching({.Device = At(7, Crawl), .Line = {.WireTime = true}});
    std::string addresses = "3,7";
    for (int address = 100; address < 160; ++address) {
        addresses += "," + std::to_string(address);
    }
    const std::string port = searching.SlavePath();
    TFwloaderChild update({"update", "--all", "--port", done.SlavePath(), "--port",
                           port + "@" + std::to_string(Crawl), "--baud", std::to_string(Fast),
                           "--addresses", addresses, "--no-log"});
    ASSERT_TRUE(WaitUntil([&done] { return done.RecordCount() == 1; }));
    ASSERT_TRUE(update.Signal(SIGINT));
    const TRun run = update.Wait();
    EXPECT_EQ(searching.Counters().Activations, 0u); // the search had not ended
    EXPECT_EQ(run.Code, 22) << run.Out << run.Err;
    EXPECT_NE(run.Err.find("\nThen the rest of " + port + " with: fwloader update --all --port " +
                           port + " --baud 1200 --addresses " + addresses + "\n"),
              std::string::npos)
        << run.Err;
}

// Ports that cannot run together are refused before any is opened: one named twice (with
// another rate too), two names of one device (a link, a COM name of the settings file),
// several without a run over lines, and IDs that do not fit the ports.
TEST(Lines, PortsThatCannotRunTogetherAreRefusedBeforeAnyIsOpened) {
    const std::string link = TempPath("link");
    TSimOnPty linked({.Link = link});
    TSimOnPty other;
    const std::string port = linked.SlavePath();
    const std::string second = other.SlavePath();
    const auto settings = TempPath("ports.ini");
    std::ofstream(settings) << "[Ports]\nCOM7=" << port << "\n";

    struct TRefusal {
        std::vector<std::string> Args;
        std::vector<std::string> Named; // what the refusal names
    };
    const std::vector<TRefusal> refusals{
        {{"update", "--all", "--port", port, "--port", second, "--port", port}, {port}},
        {{"update", "--all", "--port", port + "@38400", "--port", port}, {port}},
        {{"update", "--all", "--port", port, "--port", link}, {port, link}},
        {{"verify", "--all", "--port", second, "--port", link, "--port", port}, {link, port}},
        {{"update", "--all", "--port", "COM7", "--port", port, "--settings", settings},
         {"COM7", port}},
        {{"update", "--all", "--port", second, "--port", port + "@12345"}, {"12345"}},
        {{"update", "--port", port, "--port", second, "--address", "1"}, {"--all", "--first-time"}},
        {{"verify", "--port", port, "--port", second, "--address", "1"}, {"--all"}},
        {{"update", "--first-time", "--port", port, "--port", second, "--port", link, "--id1",
          "4711", "--id2", "815"},
         {port, link}},
        {{"update", "--first-time", "--port", port, "--port", second, "--id1", "4711", "--id2",
          "1,2,3"},
         {"--id2"}},
        // The second port's ID2 would have nine digits.
        {{"update", "--first-time", "--port", port, "--port", second, "--id1", "4711", "--id2",
          "99999999"},
         {"--id2"}},
    };
    for (const TRefusal& refusal : refusals) {
        std::vector<std::string> args = refusal.Args;
        args.push_back("--no-log");
        const TRun run = Fwloader(args);
        std::string command;
        for (const std::string& arg : args) {
            command += " " + arg;
        }
        EXPECT_EQ(run.Code, 2) << command << "\n" << run.Err;
        EXPECT_EQ(run.Out, "") << command;
        for (const std::string& named : refusal.Named) {
            EXPECT_NE(run.Err.find(named), std::string::npos) << command << "\n" << run.Err;
        }
    }
    std::filesystem::remove(settings);
    for (TSimOnPty* sim : {&linked, &other}) {
        const sim::Counters counters = sim->Counters();
        EXPECT_EQ(counters.Handled + counters.Rejected + counters.WrongSpeedBytes, 0u);
    }
    linked.Stop();
    std::filesystem::remove(link);
}

} // namespace
