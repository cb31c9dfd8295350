// fwloader across the network: the converter's line behind Debian's ser2net, as a plant's
// device server serves it.
#include "tests/cli/FwloaderRun.h"
#include "tests/support/Ser2net.h"
#include "tests/support/SimOnPty.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int LineBaudrate = 57600;
// The download is well under way after this many pages, and far from its end (275).
constexpr std::uint64_t PagesBeforeTheDrop = 40;
constexpr auto DownloadStart = 60s; // a readiness wait; never reached when things work

std::string TempPath(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("fwloader-network-" + std::to_string(getpid()) + "-" + name);
}

// A converter at 57600 baud whose replies take their time on the line, and whose speed is
// checked: traffic at any other rate is lost.
TSimOnPtyOptions LineConverter(const std::string& flashOut, sim::DeviceOptions device = {}) {
    device.Baud = LineBaudrate;
    device.BlankFlash = true; // so that all of it can be compared with the firmware
    return {.Device = device, .Line = {.WireTime = true, .CheckSpeed = true}, .FlashOut = flashOut};
}

// ser2net's own line runs at 9600 baud: the converter hears only what RFC 2217 set, 57600.
// Raw TCP sets nothing, so there the server's line has the converter's rate. The port is named
// as given everywhere, the service log too.
TEST(Network, UpdateThroughADeviceServer) {
    const std::string flash = TempPath("rfc2217.bin");
    const std::string log = TempPath("log.jsonl");
    TSimOnPty converter(LineConverter(flash));
    TSer2net server({{.Device = converter.SlavePath()}});
    const std::string url = server.Url();
    const TRun run = Fwloader({"update", "--port", url, "--address", "1", "--baud", "57600",
                               "--user", "QX", "--log", log});
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_NE(run.Out.find("Firmware loaded successfully!"), std::string::npos) << run.Out;
    EXPECT_EQ(converter.RecordCount(), 1u);
    converter.Stop();
    EXPECT_TRUE(FlashHoldsTheFirmware(flash));
    const std::vector<std::string> lines = LogLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"port\":\"" + url + "\""), std::string::npos) << lines[0];
    std::filesystem::remove(log);

    const std::string rawFlash = TempPath("socket.bin");
    TSimOnPty raw(LineConverter(rawFlash));
    TSer2net rawServer({{.Device = raw.SlavePath(), .Rfc2217 = false, .Line = "57600n81"}});
    const TRun quick = Fwloader({"update", "--quick", "--port", rawServer.Url(), "--address", "1",
                                 "--baud", "57600", "--no-log"});
    EXPECT_EQ(quick.Code, 0) << quick.Err;
    raw.Stop();
    EXPECT_TRUE(FlashHoldsTheFirmware(rawFlash));
}

TEST(Network, ScanFindsTheConverterBehindADeviceServer) {
    TSimOnPty converter({.Device = {.Address = 57, .Baud = 38400}});
    TSer2net server({{.Device = converter.SlavePath()}});
    const TRun run = Fwloader(
        {"scan", "--port", server.Url(), "--baud", "19200", "--baud", "38400", "--baud", "57600"});
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_NE(run.Out.find("address 57  38400 baud  type 0  subtype 0  version 2.1.5"),
              std::string::npos)
        << run.Out;
}

// The server gone mid-download is a line that stopped answering: the download fails with the
// command that finishes it, which does so once the server is back.
TEST(Network, DroppedConnectionIsFinishedWithResume) {
    const std::string flash = TempPath("dropped.bin");
    TSimOnPty converter({.Device = {.Baud = LineBaudrate, .BlankFlash = true}, .FlashOut = flash});
    TSer2net server({{.Device = converter.SlavePath()}});
    const std::string url = server.Url();
    auto update = std::async(std::launch::async, [&url] {
        return Fwloader({"update", "--port", url, "--address", "1", "--baud", "57600", "--no-log"});
    });
    const auto deadline = std::chrono::steady_clock::now() + DownloadStart;
    while (converter.Counters().PagesWritten < PagesBeforeTheDrop &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    server.Stop();
    const TRun broken = update.get();
    EXPECT_EQ(broken.Code, 17) << broken.Err;
    const std::string resume =
        "fwloader update --resume --port " + url + " --address 1 --baud 57600";
    EXPECT_EQ(broken.Err, "Download failed!\nProgram terminated!\nThe converter's boot loader "
                          "waits. Finish the update with: " +
                              resume + "\n");

    server.Start();
    const TRun finished = Fwloader(
        {"update", "--resume", "--port", url, "--address", "1", "--baud", "57600", "--no-log"});
    EXPECT_EQ(finished.Code, 0) << finished.Err;
    converter.Stop();
    EXPECT_TRUE(FlashHoldsTheFirmware(flash));
}

// A reason a technician can act on, after the command's own first lines.
TEST(Network, RefusedConnectionSaysSo) {
    const std::string closed = "rfc2217://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const TRun refused = Fwloader({"identify", "--port", closed, "--address", "1"});
    EXPECT_EQ(refused.Code, 12);
    EXPECT_EQ(refused.Err, "Couldn't connect to converter via " + closed +
                               "!\nProgram terminated!\nReason: connection refused.\n");
}

} // namespace
