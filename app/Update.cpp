/*
 * Runs one converter's firmware update. It loads the hex resource, checks the converter over
 * Modbus and activates its boot loader, then downloads, starts the application, writes a history
 * record and fills the history list. Run drives these steps in order. When the converter does not
 * answer, Run hands its working copy of the inputs to the no-answer handler, which may switch the
 * address or baud rate, make the update a resumed one, or end it. Most failures go through Fail,
 * which reports the outcome, shows the text, terminates the front end and closes both device
 * objects. While Run runs, a local recorder sits between the loader and the front end's observers
 * and collects the last loader message and the verified byte count for the outcome.
 */
#include "app/Update.h"

#include "app/Activation.h"
#include "app/LineSearch.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace {

// Used by BaudrateOf whenever the baud text is not a whole decimal number that fits 32 bits.
constexpr std::int32_t DefaultBaudrate = 19200;
// Run accepts list indexes 0..254 only; for example, index 254 becomes address 255, and index 255
// throws.
constexpr int AddressListSize = 255; // slave addresses 1..255
// The recorder compares every loader line with this text, and a line equal to it never replaces
// LastLoaderMessage.
constexpr const char* DownloadAbortedText = "Download aborted!";

// A whole decimal number with an optional sign that fits 32 bits, else the fallback.
std::int32_t DecimalOr(const std::string& text, std::int32_t fallback) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars accepts a leading '-' but not '+', so a '+' is skipped by hand; "+-5" would
    // then parse as -5, so it is refused instead. Examples: "+42" gives 42, "-7" gives -7, "+-5"
    // gives the fallback.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return fallback;
        }
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // Trailing characters ("19200 ", "12abc") leave end short of last, and overflow
    // ("99999999999") sets an error, so both give the fallback; first == last catches empty text
    // and a lone "+".
    if (error != std::errc{} || end != last || first == last) {
        return fallback;
    }
    return value;
}

} // namespace

// Only references are held, so the converter, the loader and the front end must outlive this
// object.
TUpdate::TUpdate(TConverter& converter, THexLoader& loader, TUpdateUi& ui)
    : FConverter(converter), FLoader(loader), Ui(ui) {}

// Stored so the recorder can restore them when Run ends, and handed to the loader at once so they
// are in place outside Run as well.
void TUpdate::SetLoaderObservers(TMessageList* messages, TDownloadSteps* steps) {
    Messages = messages;
    Steps = steps;
    FLoader.SetMessageList(messages);
    FLoader.SetDownloadSteps(steps);
}

// Detail keeps the loader's last message for Download; for Connect it keeps whatever Run set
// earlier (the NotAConverterText); for every other result it is cleared. Seconds count from
// Started, which Run sets.
void TUpdate::Report(TUpdateResult result, const std::string& portName) {
    Outcome.Result = result;
    Outcome.Message = FailureText(result, portName);
    if (result == TUpdateResult::Download) {
        Outcome.Detail = LastLoaderMessage;
    } else if (result != TUpdateResult::Connect) {
        Outcome.Detail.clear();
    }
    Outcome.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    // On success the whole image's byte count; otherwise only the bytes the recorder counted from
    // Verify and Keep steps.
    Outcome.Bytes = result == TUpdateResult::Success ? FLoader.ByteCount() : VerifiedBytes;
    if (OnOutcome) {
        OnOutcome(Line, Outcome);
    }
}

void TUpdate::Show(const std::string& activity) {
    Ui.ShowActivity(activity);
    Ui.ProcessMessages();
}

// Report comes first, so the outcome handler is told before the modal box blocks.
TUpdateResult TUpdate::Fail(TUpdateResult result, const std::string& portName) {
    Report(result, portName);
    std::string text = FailureText(result, portName);
    // A device server that could not be reached says why: the network, not the converter.
    const TOpenError& open = result == TUpdateResult::OpenLoaderPort ? FLoader.GetOpenError()
                                                                     : FConverter.GetOpenError();
    // The network reason is added only to connect and loader-port failures, taken from the
    // loader's open error for the latter and the converter's otherwise.
    if ((result == TUpdateResult::Connect || result == TUpdateResult::OpenLoaderPort) &&
        open.Kind == TOpenFailure::Network) {
        text += "\nReason: " + open.Detail + ".";
    }
    Ui.ShowMessage(text);
    Ui.Terminate();
    // The program ends after this anyway; releasing the line now also frees it for a front
    // end that lives on (tests, a bench script driving several devices in one process).
    FConverter.Close();
    FLoader.Close();
    return result;
}

TUpdateResult TUpdate::Run(const TUpdateInputs& inputs) {
    // A first-time update never uses the index (it takes FirstTimeAddress), so only other updates
    // are checked; the throw comes before any state is reset or reported.
    if (!inputs.FirstTime &&
        (inputs.ModbusAddressIndex < 0 || inputs.ModbusAddressIndex >= AddressListSize)) {
        // Index + 1 must be a slave address 1..255; anything else would go out as a
        // broadcast or a wrapped address.
        throw std::out_of_range("TUpdate: Modbus address index out of range!");
    }
    // Per-run state is reset here, so a second Run on the same object starts from zero.
    Started = std::chrono::steady_clock::now();
    Outcome = {};
    Line = inputs;
    LastLoaderMessage.clear();
    VerifiedBytes = 0;
    // Between the loader and the front end's observers while this runs; the front end's own
    // come back whatever way it ends.
    struct TRecorder : TMessageList, TDownloadSteps {
        TUpdate& Update;
        explicit TRecorder(TUpdate& update) : Update(update) {
            Update.FLoader.SetMessageList(this);
            Update.FLoader.SetDownloadSteps(this);
        }
        ~TRecorder() override {
            Update.FLoader.SetMessageList(Update.Messages);
            Update.FLoader.SetDownloadSteps(Update.Steps);
        }
        TRecorder(const TRecorder&) = delete;
        TRecorder& operator=(const TRecorder&) = delete;
        // Every line is still forwarded to the front end's list, including the aborted text.
        void Append(const std::string& line) override {
            // The loader closes a failure with this line; the one before says what failed.
            if (line != DownloadAbortedText) {
                Update.LastLoaderMessage = line;
            }
            if (Update.Messages != nullptr) {
                Update.Messages->Append(line);
            }
        }
        void Step(TDownloadStep kind, std::int32_t address, std::int32_t words) override {
            if (kind == TDownloadStep::Verify || kind == TDownloadStep::Keep) {
                // Words are 16 bits, so a Verify step of 128 words adds 256 bytes; the 64-bit sum
                // cannot overflow for any image.
                Update.VerifiedBytes += 2 * std::int64_t{words};
            }
            if (Update.Steps != nullptr) {
                Update.Steps->Step(kind, address, words);
            }
        }
        // Repeated sectors are only forwarded and count nothing.
        void SectorAgain(std::int32_t sector, const std::string& text) override {
            if (Update.Steps != nullptr) {
                Update.Steps->SectorAgain(sector, text);
            }
        }
    } recorder(*this);

    const std::string& port = inputs.PortName;
    // Failure texts name the port by its label when there is one, else by its name.
    const std::string& label = inputs.PortLabel.empty() ? port : inputs.PortLabel;
    const std::int32_t baudrate = BaudrateOf(inputs.BaudText);

    // Both buttons stay disabled during the run; only success re-enables the exit button.
    Ui.EnableButtons(false, false);

    FLoader.SetPort(port);
    FLoader.SetBaudrate(baudrate);
    FLoader.SetQuick(inputs.Quick);
    FConverter.SetQuick(inputs.Quick);
    FLoader.SelectProcessor(inputs.ProcessorIndex);
    // The hex resource is loaded before the converter is configured, so a bad image fails without
    // touching the line.
    if (!FLoader.LoadHexResource(FirmwareResource)) {
        return Fail(TUpdateResult::HexFile, label);
    }

    FConverter.SetPort(port);
    FConverter.SetBaudrate(baudrate);

    // A first-time update skips Connect and activation entirely and goes straight to the download;
    // the converter gets the factory speed, while the loader keeps the page's baud rate.
    if (inputs.FirstTime) {
        // A new device: its boot loader already listens, and its application will come up
        // at the factory address and speed.
        FConverter.SetAddress(FirstTimeAddress);
        FConverter.SetBaudrate(FirstTimeBaudrate);
    } else if (inputs.Resume) {
        FConverter.SetAddress(static_cast<std::uint8_t>(inputs.ModbusAddressIndex + 1));
    } else {
        FConverter.SetAddress(static_cast<std::uint8_t>(inputs.ModbusAddressIndex + 1));
        Show("Activating Loader...");
        bool connected = FConverter.Connect();
        if (!connected) {
            // A device that answered is there: what it is goes with the failure.
            if (const std::uint8_t exception = FConverter.LastException(); exception != 0) {
                Outcome.Detail = NotAConverterText(Line.ModbusAddressIndex + 1, exception);
            }
            // A port that would not open has nothing to ask about.
            const bool opened = FConverter.GetOpenError().Kind == TOpenFailure::None;
            const TAfterNoAnswer next = opened && NoAnswerHandler != nullptr
                                            ? NoAnswerHandler->NoAnswer(Line, label)
                                            : TAfterNoAnswer{};
            // The handler may have changed Line, so its address and baud rate are applied to both
            // devices again. For Resume, connected stays false, so CheckAndActivate is skipped and
            // the download follows.
            if (next.Step == TNextStep::Connect || next.Step == TNextStep::Resume) {
                SwitchLine(Line.ModbusAddressIndex + 1, BaudrateOf(Line.BaudText));
            }
            if (next.Step == TNextStep::Connect) {
                Show("Activating Loader...");
                connected = FConverter.Connect();
            }
            if (next.Step == TNextStep::Back) {
                Ui.BackToSettings();
                return EndQuietly(label);
            }
            if (next.Step == TNextStep::End) {
                Ui.Terminate();
                return EndQuietly(label);
            }
            // The handler has run its own updates, so nothing is reported here; only the devices
            // are closed and its result returned.
            if (next.Step == TNextStep::Ended) {
                FConverter.Close();
                FLoader.Close();
                return next.Result;
            }
            // This covers a Fail step and a second Connect that also failed.
            if (next.Step != TNextStep::Resume && !connected) {
                return Fail(TUpdateResult::Connect, label);
            }
        }
        // A resumed update finds the boot loader already running.
        if (connected) {
            if (const TUpdateResult activated = CheckAndActivate(label);
                activated != TUpdateResult::Success) {
                return activated;
            }
        }
    }

    Show("Loading Firmware...");
    if (!FLoader.Open()) {
        return Fail(TUpdateResult::OpenLoaderPort, label);
    }
    if (!FLoader.Download()) {
        return Fail(TUpdateResult::Download, label);
    }
    Show("Starting Application...");
    if (!FLoader.StartApplication()) {
        return Fail(TUpdateResult::StartApplication, label);
    }
    // The loader's port is released, then StartPause (200 ms) passes before WriteDownloadRecord
    // connects over Modbus to the started application.
    FLoader.Close();
    std::this_thread::sleep_for(StartPause);

    // A record failure gets its own result code, but the same text as a start failure.
    if (!WriteDownloadRecord(Line)) {
        return Fail(TUpdateResult::WriteRecord, label);
    }
    // The history shows the records that WriteDownloadRecord just read.
    FillInfoList();
    FConverter.WriteCommand();
    FConverter.Close();
    Report(TUpdateResult::Success, label);
    Ui.EnableButtons(false, true);
    Show("Firmware loaded successfully!");
    return TUpdateResult::Success;
}

// Type, subtype and version go into the outcome before the check, so a refused converter's outcome
// still carries them.
TUpdateResult TUpdate::CheckAndActivate(const std::string& label) {
    const std::int32_t type = FConverter.GetType();
    const std::int32_t subType = FConverter.GetSubType();
    Outcome.Type = static_cast<std::uint16_t>(type);
    Outcome.SubType = static_cast<std::uint16_t>(subType);
    Outcome.VersionBefore = static_cast<std::uint16_t>(FConverter.GetVersion());
    if (const TUpdateResult refused = ConverterCheck(type, subType, FConverter.GetVersion());
        refused != TUpdateResult::Success) {
        return Fail(refused, label);
    }
    // The boot loader's frames carry no address: with one already waiting, a second would
    // answer every frame with it and leave both unusable.
    FConverter.Close();
    if (BootLoaderWaits(Line.PortName, BaudrateOf(Line.BaudText))) {
        return RefuseSecondLoader(label);
    }
    if (Line.Quick) {
        // A boot loader that stays silent is the download's to tell, as after the two writes.
        if (ActivateQuickly(FConverter, FLoader) == TActivation::Stayed) {
            return Fail(TUpdateResult::ActivateLoader, label);
        }
        return TUpdateResult::Success;
    }
    // Open and ActivateLoader short-circuit; the port is closed afterwards so the loader can open
    // it in Run.
    if (!FConverter.Open() || !FConverter.ActivateLoader()) {
        return Fail(TUpdateResult::ActivateLoader, label);
    }
    FConverter.Close();
    return TUpdateResult::Success;
}

// Line is updated too, so the outcome handler and the record see the switched line: address 17 at
// 9600 gives index 16 and BaudText "9600".
void TUpdate::SwitchLine(int address, std::int32_t baudrate) {
    Line.ModbusAddressIndex = address - 1;
    Line.BaudText = std::to_string(baudrate);
    FConverter.SetAddress(static_cast<std::uint8_t>(address));
    FConverter.SetBaudrate(baudrate);
    FLoader.SetBaudrate(baudrate);
}

// Reports Connect without a box or Terminate; the callers have already chosen BackToSettings or
// Terminate.
TUpdateResult TUpdate::EndQuietly(const std::string& label) {
    Report(TUpdateResult::Connect, label);
    FConverter.Close();
    FLoader.Close();
    return TUpdateResult::Connect;
}

// Reported and closed before the front end is told, so the default RefuseSecondLoader's modal box
// finds the line released.
TUpdateResult TUpdate::RefuseSecondLoader(const std::string& label) {
    Report(TUpdateResult::LoaderWaiting, label);
    FConverter.Close();
    FLoader.Close();
    Ui.RefuseSecondLoader(SecondLoaderText(label));
    return TUpdateResult::LoaderWaiting;
}

// The records form a ring of RecordCapacity slots; the next slot is the count modulo the capacity,
// so a full ring wraps to slot 0.
bool TUpdate::WriteDownloadRecord(const TUpdateInputs& inputs) {
    if (!FConverter.Connect()) {
        return false;
    }
    Outcome.VersionAfter = static_cast<std::uint16_t>(FConverter.GetVersion());
    if (!FConverter.ReadRecords()) {
        return false;
    }
    const auto slot =
        static_cast<std::uint16_t>(FConverter.RecordCount() % TConverter::RecordCapacity);
    TConvInfoItem& record = FConverter.Record(slot);
    // Only the first record of a first-time update takes the IDs from the label entries; every
    // other record copies them from the slot before, and a first-time update at slot 0 skips the
    // version comparison.
    if (slot == 0 && inputs.FirstTime) {
        record.SetId1(Id1Of(inputs.Id1Text));
        record.SetId2(Id2Of(inputs.Id2Text));
    } else {
        // Adding the capacity before the modulo makes slot 0's predecessor the last slot instead
        // of a negative index.
        const TConvInfoItem& previous = FConverter.Record(static_cast<std::uint16_t>(
            (slot + TConverter::RecordCapacity - 1) % TConverter::RecordCapacity));
        // The same version as the previous record adds no record and still counts as success.
        if (previous.Version == FConverter.GetVersion()) {
            return true;
        }
        record.SetId1(previous.Id1);
        record.SetId2(previous.Id2);
    }
    record.SetDate(Today());
    record.SetUser(inputs.User);
    record.SetVersion(static_cast<std::uint16_t>(FConverter.GetVersion()));
    return FConverter.WriteRecord(slot);
}

void TUpdate::FillInfoList() {
    // The list is emptied and repainting stops until ResumeHistory, so the rows appear at once.
    Ui.SuspendHistory();
    // The count is asked again for every row: it is the converter object's answer, not ours.
    for (std::int32_t i = 0; i < FConverter.RecordCount(); ++i) {
        Ui.AddHistoryRow(HistoryRow(i, FConverter.Record(static_cast<std::uint16_t>(i))));
    }
    Ui.ResumeHistory();
    Ui.ProcessMessages();
}

std::string TUpdate::FailureText(TUpdateResult result, const std::string& portName) {
    switch (result) {
    case TUpdateResult::Success:
        return {};
    case TUpdateResult::HexFile:
        return "Error in hex file.\nProgramm terminated!";
    case TUpdateResult::Connect:
        return "Couldn't connect to converter via " + portName + "!\nProgram terminated!";
    case TUpdateResult::VersionTooOld:
        return "Firmware update is not possible with this converter version!\n"
               "Application terminated!";
    case TUpdateResult::WrongType:
        return "Application can't be loaded into this converter type!\nApplication terminated!";
    case TUpdateResult::ActivateLoader:
        return "Couldn't activate loader!\nApplication terminated!";
    case TUpdateResult::OpenLoaderPort:
        return "Couldn't open " + portName + "!\nProgram terminated!";
    case TUpdateResult::Download:
        return "Download failed!\nProgram terminated!";
    case TUpdateResult::StartApplication:
    case TUpdateResult::WriteRecord:
        // A record-writing failure shares the start-failure text.
        return "Starting Application failed!\nProgram terminated!";
    case TUpdateResult::LoaderWaiting:
        return "A converter's boot loader is already waiting on " + portName +
               " (its update was broken off).";
    case TUpdateResult::FirmwareDiffers:
        return "The converter does not hold the carried firmware.";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

std::string TUpdate::SecondLoaderText(const std::string& portName) {
    return FailureText(TUpdateResult::LoaderWaiting, portName) +
           "\n\nStarting a second one would leave both unusable. Choose the address of the "
           "converter that no longer answers and continue to finish it first.";
}

std::string TUpdate::ExceptionText(std::uint8_t exception) {
    return "(exception " + std::to_string(exception) + ": " + ExceptionName(exception) + ")";
}

std::string TUpdate::NotAConverterText(int address, std::uint8_t exception) {
    return "A Modbus device answers at address " + std::to_string(address) +
           ", but it is not a converter " + ExceptionText(exception) + ".";
}

std::string TUpdate::ForeignDeviceText(std::uint8_t exception) {
    return "a Modbus device that is not a converter " + ExceptionText(exception);
}

std::int32_t TUpdate::BaudrateOf(const std::string& text) {
    return DecimalOr(text, DefaultBaudrate);
}

std::uint16_t TUpdate::Id1Of(const std::string& text) {
    // The record keeps 16 bits of the label's first line.
    return static_cast<std::uint16_t>(DecimalOr(Trimmed(text), 0));
}

std::int32_t TUpdate::Id2Of(const std::string& text) {
    return DecimalOr(Trimmed(text), 0);
}

TUpdateResult ConverterCheck(std::int32_t type, std::int32_t subType, std::int32_t version) {
    // The version is checked only for type 0 and subtype 0: type 0, subtype 0, version 0x2000
    // gives VersionTooOld, and any other type or subtype gives WrongType, whatever the version.
    if (type == 0 && subType == 0 && version < MinimumConverterVersion) {
        return TUpdateResult::VersionTooOld;
    }
    if (type != AcceptedConverterType || subType != AcceptedConverterSubType) {
        return TUpdateResult::WrongType;
    }
    return TUpdateResult::Success;
}

std::string Trimmed(const std::string& text) {
    // Only spaces are trimmed, not tabs; empty or all-space text gives an empty string.
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::vector<std::string> HistoryRow(int index, const TConvInfoItem& record) {
    // The Nr column counts from 1, and the ID column joins the two IDs with a hyphen.
    return {std::to_string(index + 1), FormatDate(record.Date), record.User,
            std::to_string(record.Id1) + "-" + std::to_string(record.Id2),
            FormatVersion(record.Version)};
}

std::string FormatDate(std::chrono::year_month_day date) {
    // Sixteen bytes hold two-digit day and month, a four-digit year and the terminator; snprintf
    // truncates anything longer.
    char text[16];
    std::snprintf(text, sizeof text, "%02u.%02u.%04d", static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
    return text;
}

std::string FormatVersion(std::uint16_t version) {
    // The top four bits are the major, the next four the minor and the low byte the build: 0x2305
    // gives "2.3.5".
    return std::to_string(version >> 12) + "." + std::to_string((version >> 8) & 0xF) + "." +
           std::to_string(version & 0xFF);
}
