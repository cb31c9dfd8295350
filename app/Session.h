#pragma once

#include "app/LineSearch.h"
#include "app/Update.h"

#include <string>
#include <vector>

// The update a front end starts from its page: one converter's update and, when that converter
// does not answer, what follows. A boot loader that waits is offered to be finished; otherwise
// the user may have the line searched, and then update the one converter found, or all of them
// one after another. Both windows and fwloader start their updates here.
class TUpdateSession : private TNoAnswerHandler {
public:
    TUpdateSession(TConverter& converter, THexLoader& loader, TUpdateUi& ui);

    void SetLoaderObservers(TMessageList* messages, TDownloadSteps* steps);
    void SetOutcomeHandler(TOutcomeHandler handler);

    // As TUpdate::Run, with the questions when the converter does not answer.
    TUpdateResult Run(const TUpdateInputs& inputs) { return Update.Run(inputs); }

    static std::string QuestionText(TQuestionKind kind, const std::string& portName, int address,
                                    std::int32_t baudrate, const TFoundConverter* found = nullptr);
    // One line for a converter the search found; the box that lists what it found, which asks
    // to update several converters and says so when there is none.
    static std::string FoundText(const TFoundConverter& found);
    static std::string FoundListText(const TSearchResult& found, const std::string& portName);

private:
    TAfterNoAnswer NoAnswer(TUpdateInputs& line, const std::string& label) override;
    bool Ask(TQuestionKind kind, const std::string& label, int address, std::int32_t baudrate,
             const TFoundConverter* found = nullptr);
    // From a yes on, the update is a resumed one: no Modbus before the download.
    bool AskToFinishInLoader(TUpdateInputs& line, const std::string& label, std::int32_t baudrate);
    TSearchResult Search(const TUpdateInputs& line, const std::string& label);
    // The converters the search found, each updated in turn; the box of their results.
    TUpdateResult UpdateAllFound(const TUpdateInputs& line,
                                 const std::vector<TFoundConverter>& found,
                                 const std::string& label);

    TConverter& FConverter;
    THexLoader& FLoader;
    TUpdateUi& Ui;
    TMessageList* Messages = nullptr;
    TDownloadSteps* Steps = nullptr;
    TOutcomeHandler OnOutcome;
    TUpdate Update;
};
