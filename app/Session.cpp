#include "app/Session.h"

#include "app/LineUpdate.h"

namespace {

// The line's address and baud rate for the update that follows.
void SwitchLine(TUpdateInputs& line, int address, std::int32_t baudrate) {
    line.ModbusAddressIndex = address - 1;
    line.BaudText = std::to_string(baudrate);
}

} // namespace

TUpdateSession::TUpdateSession(TConverter& converter, THexLoader& loader, TUpdateUi& ui)
    : FConverter(converter), FLoader(loader), Ui(ui), Update(converter, loader, ui) {
    Update.SetNoAnswerHandler(this);
}

void TUpdateSession::SetLoaderObservers(TMessageList* messages, TDownloadSteps* steps) {
    Messages = messages;
    Steps = steps;
    Update.SetLoaderObservers(messages, steps);
}

void TUpdateSession::SetOutcomeHandler(TOutcomeHandler handler) {
    OnOutcome = handler;
    Update.SetOutcomeHandler(std::move(handler));
}

bool TUpdateSession::Ask(TQuestionKind kind, const std::string& label, int address,
                         std::int32_t baudrate, const TFoundConverter* found) {
    return Ui.Ask({kind, QuestionText(kind, label, address, baudrate, found), address, baudrate});
}

TAfterNoAnswer TUpdateSession::NoAnswer(TUpdateInputs& line, const std::string& label) {
    const int address = line.ModbusAddressIndex + 1;
    const std::int32_t baudrate = TUpdate::BaudrateOf(line.BaudText);
    // A device that answered is there: no boot loader of a converter is to be finished at its
    // address, but the converter may be elsewhere.
    if (FConverter.LastException() == 0 && BootLoaderWaits(line.PortName, baudrate)) {
        return {AskToFinishInLoader(line, label, baudrate) ? TNextStep::Resume : TNextStep::Fail};
    }
    if (!Ask(TQuestionKind::SearchLine, label, address, baudrate)) {
        return {TNextStep::Fail};
    }
    const TSearchResult found = Search(line, label);
    if (found.Cancelled) {
        return {TNextStep::End};
    }
    if (found.Converters.size() == 1) {
        const TFoundConverter& converter = found.Converters.front();
        Ui.SelectLine(converter.Address, converter.Baudrate);
        if (!Ask(TQuestionKind::UpdateFound, label, converter.Address, converter.Baudrate,
                 &converter)) {
            return {TNextStep::Back};
        }
        SwitchLine(line, converter.Address, converter.Baudrate);
        return {TNextStep::Connect};
    }
    if (found.Converters.size() > 1) {
        // Nothing is updated without the user's choice.
        if (!Ui.Ask(
                {TQuestionKind::UpdateAllFound, FoundListText(found, label), address, baudrate})) {
            return {TNextStep::Back};
        }
        return {TNextStep::Ended, UpdateAllFound(line, found.Converters, label)};
    }
    if (found.LoaderBaudrates.empty() && !found.Foreign.empty()) {
        // Devices of other kinds only: nothing to offer, but the user learns what is there.
        Ui.ShowMessage(FoundListText(found, label));
        return {TNextStep::Fail};
    }
    if (!found.LoaderBaudrates.empty()) {
        const std::int32_t loaderBaudrate = found.LoaderBaudrates.front();
        if (!AskToFinishInLoader(line, label, loaderBaudrate)) {
            return {TNextStep::Fail};
        }
        Ui.SelectLine(address, loaderBaudrate);
        SwitchLine(line, address, loaderBaudrate);
        return {TNextStep::Resume};
    }
    return {TNextStep::Fail};
}

bool TUpdateSession::AskToFinishInLoader(TUpdateInputs& line, const std::string& label,
                                         std::int32_t baudrate) {
    if (!Ask(TQuestionKind::FinishInLoader, label, line.ModbusAddressIndex + 1, baudrate)) {
        return false;
    }
    line.Resume = true;
    return true;
}

TSearchResult TUpdateSession::Search(const TUpdateInputs& line, const std::string& label) {
    // The sweep on the progress page: the bar over all of it, the read under way as activity.
    struct TSearchView : TSearchProgress {
        TUpdateUi& Ui;
        const std::string& Label;
        TSearchView(TUpdateUi& ui, const std::string& label) : Ui(ui), Label(label) {}
        void SearchStep(int done, int total, std::int32_t baudrate, int address) override {
            Ui.ShowSearchProgress(done, total);
            const std::string where =
                address == 0 ? "boot loader" : "address " + std::to_string(address);
            Ui.ShowActivity("Searching " + Label + ": " + std::to_string(baudrate) + " baud, " +
                            where + "...");
            Ui.ProcessMessages();
        }
        bool SearchCancelled() override { return Ui.EndRequested(); }
    } view(Ui, label);
    return SearchLine(line.PortName, SearchOrder(TUpdate::BaudrateOf(line.BaudText)), &view);
}

TUpdateResult TUpdateSession::UpdateAllFound(const TUpdateInputs& line,
                                             const std::vector<TFoundConverter>& found,
                                             const std::string& label) {
    FConverter.Close();
    FLoader.Close();
    TLineUpdate all(FConverter, FLoader, Ui);
    all.SetLoaderObservers(Messages, Steps);
    all.SetOutcomeHandler(OnOutcome);
    const TLineRun run = all.UpdateAll(line, found);
    Ui.ShowMessage(TLineUpdate::ResultsText(run, label));
    if (run.LoaderWaiting) {
        Ui.BackToSettings();
    } else if (run.AllUpdated()) {
        Ui.EnableButtons(false, true);
        Ui.ShowActivity("Firmware loaded successfully!");
        Ui.ProcessMessages();
    } else {
        Ui.Terminate();
    }
    return run.Result();
}

std::string TUpdateSession::QuestionText(TQuestionKind kind, const std::string& portName,
                                         int address, std::int32_t baudrate,
                                         const TFoundConverter* found) {
    switch (kind) {
    case TQuestionKind::FinishInLoader:
        return "The converter's boot loader is waiting (no application runs).\n\n"
               "Finish the update now?";
    case TQuestionKind::SearchLine:
        return "No converter answers at address " + std::to_string(address) + " with " +
               std::to_string(baudrate) + " baud on " + portName + ".\n\nSearch " + portName +
               " for converters at every address and baud rate?";
    case TQuestionKind::UpdateAllFound: // its text lists what was found
        break;
    case TQuestionKind::UpdateFound:
        if (found == nullptr) {
            break;
        }
        return "Found a converter at address " + std::to_string(address) + " with " +
               std::to_string(baudrate) + " baud (type " + std::to_string(found->Type) +
               ", subtype " + std::to_string(found->SubType) + ", version " +
               FormatVersion(found->Version) + ").\n\nUpdate it now?";
    }
    return {};
}

std::string TUpdateSession::FoundText(const TFoundConverter& found) {
    return "Address " + std::to_string(found.Address) + " with " + std::to_string(found.Baudrate) +
           " baud (type " + std::to_string(found.Type) + ", subtype " +
           std::to_string(found.SubType) + ", version " + FormatVersion(found.Version) + ")";
}

std::string TUpdateSession::FoundListText(const TSearchResult& found, const std::string& portName) {
    std::string text = "Found on " + portName + ":";
    for (const TFoundConverter& converter : found.Converters) {
        text += '\n';
        text += FoundText(converter);
    }
    for (const TForeignDevice& device : found.Foreign) {
        text += "\nAddress ";
        text += std::to_string(device.Address);
        text += " with ";
        text += std::to_string(device.Baudrate);
        text += " baud: ";
        text += TUpdate::ForeignDeviceText(device.Exception);
    }
    for (const std::int32_t baudrate : found.LoaderBaudrates) {
        text += "\nA boot loader waiting at ";
        text += std::to_string(baudrate);
        text += " baud";
    }
    text += found.Converters.empty() ? "\n\nNone of them is a converter."
                                     : "\n\nUpdate all " + std::to_string(found.Converters.size()) +
                                           " converters now, one after another?";
    return text;
}
