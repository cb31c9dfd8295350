#include "app/Verify.h"

#include "app/Activation.h"
#include "app/LineSearch.h"

#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The loader's last message, for the outcome's detail; the front end's own list still sees
// every one.
class TLastMessage : public TMessageList {
public:
    explicit TLastMessage(THexLoader& loader) : Loader(loader), Shown(loader.GetMessageList()) {
        Loader.SetMessageList(this);
    }
    ~TLastMessage() override { Loader.SetMessageList(Shown); }
    TLastMessage(const TLastMessage&) = delete;
    TLastMessage& operator=(const TLastMessage&) = delete;
    void Append(const std::string& line) override {
        Last = line;
        if (Shown != nullptr) {
            Shown->Append(line);
        }
    }
    std::string Last;

private:
    THexLoader& Loader;
    TMessageList* Shown;
};

} // namespace

TVerifyOutcome VerifyFirmware(TConverter& converter, THexLoader& loader, const std::string& label) {
    const Clock::time_point started = Clock::now();
    TVerifyOutcome verify;
    TUpdateOutcome& outcome = verify.Outcome;
    TLastMessage messages(loader);
    const auto finish = [&](TUpdateResult result) {
        outcome.Result = result;
        outcome.Message = TUpdate::FailureText(result, label);
        outcome.Seconds = std::chrono::duration<double>(Clock::now() - started).count();
        converter.Close();
        loader.Close();
        return verify;
    };
    outcome.Type = static_cast<std::uint16_t>(converter.GetType());
    outcome.SubType = static_cast<std::uint16_t>(converter.GetSubType());
    outcome.VersionBefore = static_cast<std::uint16_t>(converter.GetVersion());
    if (const TUpdateResult refused =
            ConverterCheck(converter.GetType(), converter.GetSubType(), converter.GetVersion());
        refused != TUpdateResult::Success) {
        return finish(refused);
    }
    converter.Close();
    loader.SetPort(converter.GetPort());
    loader.SetBaudrate(converter.GetBaudrate());
    if (BootLoaderWaits(converter.GetPort(), converter.GetBaudrate())) {
        return finish(TUpdateResult::LoaderWaiting);
    }
    converter.SetQuick(true);
    if (ActivateQuickly(converter, loader) == TActivation::Stayed) {
        return finish(TUpdateResult::ActivateLoader);
    }
    if (!loader.Open()) {
        return finish(TUpdateResult::OpenLoaderPort);
    }
    loader.SetQuick(true);
    const bool read = loader.CompareImage(verify.Comparison);
    if (!read) {
        outcome.Detail = messages.Last;
    }
    // Nothing was written: the application the converter ran goes on, also after a read that
    // failed, if the boot loader still takes the command.
    if (!loader.StartApplication()) {
        return finish(TUpdateResult::StartApplication);
    }
    loader.Close();
    if (!read) {
        return finish(TUpdateResult::Download);
    }
    std::this_thread::sleep_for(StartPause);
    if (!converter.Connect()) {
        return finish(TUpdateResult::WriteRecord);
    }
    outcome.VersionAfter = static_cast<std::uint16_t>(converter.GetVersion());
    const bool holds = verify.Comparison.Equal == verify.Comparison.Pages;
    const std::int64_t pageSize =
        loader.GetSections().empty() ? 0 : loader.GetSections().front().PageSize;
    outcome.Bytes = holds ? loader.ByteCount() : verify.Comparison.Equal * pageSize;
    return finish(holds ? TUpdateResult::Success : TUpdateResult::FirmwareDiffers);
}
