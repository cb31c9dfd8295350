// fwloader update --quick and fwloader verify, end to end against the simulated converter.
#include "tests/cli/FwloaderRun.h"
#include "tests/support/SimOnPty.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t EraseCode = 1;
constexpr std::uint16_t WriteCode = 2;
constexpr std::uint16_t ReadCode = 3;
constexpr int UsedSectors = 36;
constexpr int UsedPages = 275;

std::string TempPath(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("fwloader-quick-" + std::to_string(getpid()) + "-" + name);
}

std::vector<std::uint16_t> Addresses(const std::vector<sim::LoaderCommand>& log,
                                     std::uint16_t code) {
    std::vector<std::uint16_t> addresses;
    for (const sim::LoaderCommand& command : log) {
        if (command.Code == code) {
            addresses.push_back(command.Address);
        }
    }
    return addresses;
}

TRun QuickUpdate(TSimOnPty& sim, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"update", "--quick", "--port", sim.SlavePath(), "--no-log"};
    args.insert(args.end(), more.begin(), more.end());
    if (std::find(args.begin(), args.end(), "--resume") == args.end()) {
        args.insert(args.end(), {"--address", "1"});
    }
    return Fwloader(args);
}

// A converter with blank flash gets every used sector erased and written, each page
// read back once, and no page read for a blank check; one holding the image but for a page
// gets that page's sector only; a resume erases only what the broken-off download had not
// written.
TEST(Quick, UpdateWritesOnlyTheSectorsThatDiffer) {
    const std::string flash = TempPath("flash.bin");
    const std::string log = TempPath("log.jsonl");
    TSimOnPty old({.Device = {.BlankFlash = true}, .FlashOut = flash});
    const TRun run =
        Fwloader({"update", "--quick", "--port", old.SlavePath(), "--address", "1", "--log", log});
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_NE(run.Out.find("17540 bytes of firmware in 275 pages, 0 sectors kept, 36 erased"),
              std::string::npos)
        << run.Out;
    old.Stop();
    const sim::Counters counters = old.Counters();
    EXPECT_EQ(counters.Erases, UsedSectors);
    EXPECT_EQ(counters.PagesWritten, UsedPages);
    // One read of each sector's first page finds it differs, then one read back of each page.
    EXPECT_EQ(counters.Reads, 1u + UsedSectors + UsedPages); // the activation's read first
    EXPECT_TRUE(FlashHoldsTheFirmware(flash));
    const std::vector<std::string> lines = LogLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"mode\":\"normal-quick\""), std::string::npos) << lines[0];
    std::filesystem::remove(log);

    TSimOnPty onePage({.Device = {.Preload = FWL_FIRMWARE_HEX}});
    const std::vector<std::uint16_t> image = onePage.FlashWords(0x6046, 1);
    onePage.WithDevice([&](sim::Device& device) {
        const std::uint16_t word = image[0] ^ 0x0101;
        device.Memory().Load(0x6046, std::span(&word, 1));
    });
    EXPECT_EQ(QuickUpdate(onePage).Code, 0);
    EXPECT_EQ(onePage.FlashWords(0x6046, 1), image);
    const auto written = Addresses(onePage.LoaderLog(), WriteCode);
    EXPECT_EQ(Addresses(onePage.LoaderLog(), EraseCode), std::vector<std::uint16_t>{0x6000});
    EXPECT_FALSE(written.empty());
    EXPECT_TRUE(std::all_of(written.begin(), written.end(),
                            [](std::uint16_t at) { return at >= 0x6000 && at < 0x6200; }));

    // Broken off after 30 of 36 sectors: 0x5000 to 0x8A00 hold the image.
    TSimOnPty resumed(
        {.Device = {.InLoader = true, .Preload = FWL_FIRMWARE_HEX, .PreloadEnd = 0x8C00}});
    const TRun resume = QuickUpdate(resumed, {"--resume", "--address", "1"});
    EXPECT_EQ(resume.Code, 0) << resume.Err;
    EXPECT_NE(resume.Out.find("30 sectors kept, 6 erased"), std::string::npos) << resume.Out;
    EXPECT_EQ(Addresses(resumed.LoaderLog(), EraseCode),
              (std::vector<std::uint16_t>{0x8C00, 0x8E00, 0x9000, 0x9200, 0x9400, 0xFE00}));
}

// The image in place: nothing erased or written, and the download record follows the usual
// rule (written, since no record names the version yet). verify then finds every page equal.
TEST(Quick, ConverterHoldingTheImageIsOnlyReadAndVerifyTellsSo) {
    const std::string log = TempPath("verify.jsonl");
    TSimOnPty sim({.Device = {.Preload = FWL_FIRMWARE_HEX}});
    const TRun run = QuickUpdate(sim);
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_NE(run.Out.find("275 pages, 36 sectors kept, 0 erased"), std::string::npos) << run.Out;
    EXPECT_EQ(sim.Counters().Erases + sim.Counters().PagesWritten, 0u);
    EXPECT_EQ(sim.RecordCount(), 1u);

    const TRun holds =
        Fwloader({"verify", "--port", sim.SlavePath(), "--address", "1", "--log", log});
    EXPECT_EQ(holds.Code, 0) << holds.Err;
    EXPECT_EQ(holds.Out, "Address 1 holds the carried firmware: 275 of 275 pages equal (17540 "
                         "bytes, SHA-256 " +
                             std::string(FWL_FIRMWARE_SHA256).substr(0, 12) + ").\n");
    // The application runs again and nothing was written.
    EXPECT_EQ(sim.Mode(), sim::Mode::Application);
    EXPECT_EQ(sim.Counters().Erases + sim.Counters().PagesWritten, 0u);
    EXPECT_EQ(sim.Counters().Starts, 2u);
    const std::vector<std::string> lines = LogLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"mode\":\"verify\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"result\":0"), std::string::npos) << lines[0];
    std::filesystem::remove(log);
}

// Replies lost three times over end no download while the boot loader answers: the sector is
// written again and the count is printed. A word that never programs fails after the bounded
// restarts; a boot loader that falls silent for good fails at once.
TEST(Quick, TroubleIsHealedWhileTheBootLoaderAnswersAndBoundedOtherwise) {
    const std::string flash = TempPath("healed.bin");
    TSimOnPty lossy({.Device = {.BlankFlash = true,
                                .Defect = {.Kind = sim::FaultKind::BadCrc,
                                           .Nth = 40,
                                           .Times = 3,
                                           .Where = sim::Side::Loader}},
                     .FlashOut = flash});
    const TRun healed = QuickUpdate(lossy);
    EXPECT_EQ(healed.Code, 0) << healed.Err;
    // Reply 40 of the boot loader answers the read of the sector at 0x5400 that decides it.
    EXPECT_NE(healed.Out.find("Line trouble at 0x5400: the sector at 0x5400 is written again "
                              "(1 of 3).\n"),
              std::string::npos)
        << healed.Out;
    lossy.Stop();
    EXPECT_TRUE(FlashHoldsTheFirmware(flash));

    TSimOnPty stuck({.Device = {.Defect = {.Kind = sim::FaultKind::StuckWord, .Address = 0x5042}}});
    const TRun wrong = QuickUpdate(stuck);
    EXPECT_EQ(wrong.Code, 17);
    EXPECT_NE(wrong.Out.find("Page at 0x5040 read back wrong: the sector at 0x5000 is written "
                             "again (3 of 3).\n"),
              std::string::npos)
        << wrong.Out;
    EXPECT_EQ(wrong.Err, "Download failed!\nProgram terminated!\nThe converter's boot loader "
                         "waits. Finish the update with: fwloader update --resume --port " +
                             stuck.SlavePath() + " --address 1 --baud 19200 --quick\n");
    EXPECT_EQ(stuck.Counters().Erases, 4u);

    TSimOnPty silent({.Device = {.Defect = {.Kind = sim::FaultKind::BadCrc,
                                            .Nth = 60,
                                            .Times = 0,
                                            .Where = sim::Side::Loader}}});
    const TRun gone = QuickUpdate(silent);
    EXPECT_EQ(gone.Code, 17);
    EXPECT_EQ(gone.Out.find("written again"), std::string::npos) << gone.Out;
}

// One bit in a thousand flipped both ways on a fixed seed: the update ends as on a clean line.
TEST(Quick, NoisyLineEndsWithTheImageInFlash) {
    const std::string flash = TempPath("noisy.bin");
    TSimOnPty noisy(
        {.Device = {.BlankFlash = true}, .Line = {.Noise = 1e-3, .Seed = 7}, .FlashOut = flash});
    const TRun run = QuickUpdate(noisy);
    EXPECT_EQ(run.Code, 0) << run.Out << run.Err;
    noisy.Stop();
    EXPECT_GT(noisy.NoiseFlips(), 0u);
    EXPECT_TRUE(FlashHoldsTheFirmware(flash));
}

// A boot loader that starts slowly is waited for with reads, not with a second write; an
// application that answers the write stays, and the update ends as it always did.
TEST(Quick, ActivationIsConfirmedByTheBootLoaderItself) {
    TSimOnPty slow({.Device = {.LoaderDelay = std::chrono::milliseconds(400)}});
    const TRun run = QuickUpdate(slow);
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(slow.Counters().Activations, 1u);
    EXPECT_GT(slow.Counters().WhileStarting, 0u);

    TSimOnPty stays({.Device = {.Defect = {.Kind = sim::FaultKind::ConfirmActivation}}});
    const TRun stayed = QuickUpdate(stays);
    EXPECT_EQ(stayed.Code, 15);
    EXPECT_EQ(stayed.Err, "Couldn't activate loader!\nApplication terminated!\n");
    EXPECT_EQ(stays.Counters().Activations, 1u);
    EXPECT_EQ(stays.Mode(), sim::Mode::Application);
}

// verify on a converter holding other firmware names the first page that differs and exits
// 24; one that does not answer gets identify's texts; another boot loader waiting on the line
// stops it before anything is activated; --all verifies every converter found.
TEST(Quick, VerifyTellsWhatDiffersAndTouchesNothingElse) {
    TSimOnPty old;
    const TRun differs =
        Fwloader({"verify", "--port", old.SlavePath(), "--address", "1", "--no-log"});
    EXPECT_EQ(differs.Code, 24) << differs.Err;
    EXPECT_EQ(differs.Out, "Address 1 differs from the carried firmware: 275 of 275 pages "
                           "differ, the first at 0x5000.\n");
    const TRun json =
        Fwloader({"verify", "--port", old.SlavePath(), "--address", "1", "--no-log", "--json"});
    EXPECT_EQ(json.Out, "{\"address\": 1, \"baud\": 19200, \"pages\": 275, \"equal\": 0, "
                        "\"firstDifference\": \"0x5000\", \"sha256\": \"" +
                            std::string(FWL_FIRMWARE_SHA256) + "\"}\n");
    EXPECT_EQ(old.Counters().Erases + old.Counters().PagesWritten, 0u);

    const TRun nobody =
        Fwloader({"verify", "--port", old.SlavePath(), "--address", "9", "--no-log"});
    EXPECT_EQ(nobody.Code, 12);
    EXPECT_TRUE(nobody.Err.starts_with("Couldn't connect to converter via " + old.SlavePath()))
        << nobody.Err;

    TSimOnPty line({.Bus = {{.Address = 1, .Preload = FWL_FIRMWARE_HEX},
                            {.Address = 2},
                            {.Address = 5, .Foreign = true}}});
    const TRun all = Fwloader({"verify", "--all", "--port", line.SlavePath(), "--no-log"});
    EXPECT_EQ(all.Code, 24) << all.Err;
    EXPECT_NE(all.Out.find("Address 1 holds the carried firmware: 275 of 275 pages equal"),
              std::string::npos)
        << all.Out;
    EXPECT_NE(all.Out.find("Address 2 differs from the carried firmware: 275 of 275"),
              std::string::npos)
        << all.Out;
    EXPECT_NE(all.Err.find("1 of 2 converters hold the carried firmware."), std::string::npos)
        << all.Err;

    TSimOnPty waiting({.Bus = {{.Address = 1}, {.Address = 2, .InLoader = true}}});
    const TRun refused =
        Fwloader({"verify", "--port", waiting.SlavePath(), "--address", "1", "--no-log"});
    EXPECT_EQ(refused.Code, 23) << refused.Err;
    EXPECT_EQ(waiting.Counters(0).Activations, 0u);
}

} // namespace
