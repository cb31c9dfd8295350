#pragma once

#include "link/Communication.h"
#include "link/Types.h"
#include "loader/DownloadSteps.h"
#include "loader/MessageList.h"
#include "loader/ProgressBar.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TMemLayout {
    std::int32_t Processor;
    std::int32_t Start;
    std::int32_t Size;
    std::int32_t SectorSize;
    std::int32_t PageSize;
};

struct TMemPage {
    bool Used = false;
};
using MemPageVector = std::vector<TMemPage>;

struct TMemSector {
    bool Used = false;
    MemPageVector Pages;
};
using MemSectorVector = std::vector<TMemSector>;

struct TMemory {
    std::int32_t Size = 0;
    std::int32_t Start = 0;
    std::int32_t SectorSize = 0;
    std::int32_t PageSize = 0;
    Unsigned16Vector Data;
    MemSectorVector Sectors;
};
using MemoryVector = std::vector<TMemory>;

struct THexEntry {
    std::uint8_t Count = 0;
    std::uint16_t Address = 0;
    Unsigned16Vector Data;
};

inline constexpr std::array<const char*, 2> ProcessorNames{"MSP430F1611", "MSP430F133"};

inline constexpr std::array<TMemLayout, 4> MemLayouts{{
    {0, 0x4000, 0xC000, 512, 64}, // main flash, interrupt vectors included
    {0, 0x1000, 0x0100, 128, 64}, // information memory
    {1, 0xE000, 0x2000, 512, 64},
    {1, 0x1000, 0x0100, 128, 64},
}};

// What a read of every used page found: how many hold the image, and the first that does not.
struct TImageComparison {
    std::int32_t Pages = 0;
    std::int32_t Equal = 0;
    std::optional<std::int32_t> FirstDifference;
};

class THexLoader : public TCommunication {
public:
    // Loader link command codes.
    static constexpr std::uint8_t CmdStart = 0;
    static constexpr std::uint8_t CmdErase = 1;
    static constexpr std::uint8_t CmdWrite = 2;
    static constexpr std::uint8_t CmdRead = 3;

    // A quick download writes a sector again after trouble in it at most this often, and at
    // most DownloadRestarts times in all.
    static constexpr int SectorRestarts = 3;
    static constexpr int DownloadRestarts = 10;
    // What a page write may take the device: about ten times the flash's own programming time
    // of 32 words.
    static constexpr std::chrono::milliseconds PageWriteWork{50};
    // An erase may take as long as any reply.
    static constexpr std::chrono::milliseconds EraseWork = ReplyTimeout;

    THexLoader();

    // Processor table
    void GetProcessorNames(std::vector<std::string>& list) const;
    bool SelectProcessor(int index);

    // Firmware image
    int AddMemorySection(const TMemLayout& layout);
    bool ParseHexLines(const std::vector<std::string>& lines);
    bool ParseHexLine(const std::string& line);
    bool StoreEntry(THexEntry entry);
    static std::int32_t HexToInt(const std::string& text);
    TMemory* FindSection(std::int32_t address);
    void StoreWord(TMemory& section, std::int32_t address, std::uint16_t word);
    std::int32_t ByteCount() const { return 2 * WordCount; }
    void AddMessage(const std::string& text);
    void SetMessageList(TMessageList* list) { MessageList = list; }
    TMessageList* GetMessageList() const { return MessageList; }

    // Firmware resource
    bool LoadHexResource(const std::string& name);

    // Download procedure
    void SetProgressBar(TProgressBar* bar) { ProgressBar = bar; }
    void SetDownloadSteps(TDownloadSteps* steps) { DownloadSteps = steps; }
    bool Download();
    bool StartApplication();
    bool ProgramSection(const TMemory& section);
    bool ProgramSector(std::int32_t address, const TMemory& section, const TMemSector& sector);
    void InitProgress(int maximum);
    void SetProgress(int position);

    // Quick download: a sector whose used pages already hold the image is kept; the others
    // are erased, written and read back without a blank check; each reply is awaited as long
    // as its exchange needs; and a sector whose exchange failed is written again while the
    // boot loader still answers. Off: the download as always.
    void SetQuick(bool quick) { Quick = quick; }
    bool IsQuick() const { return Quick; }
    // Reads every used page and compares it with the image; nothing is written. False when a
    // read fails (its message given).
    bool CompareImage(TImageComparison& result);

    const MemoryVector& GetSections() const { return Sections; }
    std::int32_t GetSectorCount() const { return SectorCount; }
    std::int32_t GetPageCount() const { return PageCount; }
    std::int32_t GetWordCount() const { return WordCount; }

protected:
    MemoryVector Sections;
    std::int32_t SectorCount = 0;
    std::int32_t PageCount = 0;
    std::int32_t WordCount = 0;
    TMessageList* MessageList = nullptr;     // owned by the front end
    TProgressBar* ProgressBar = nullptr;     // owned by the front end
    TDownloadSteps* DownloadSteps = nullptr; // owned by the front end

private:
    // How one pass over a sector of the quick download ended.
    struct TSectorPass {
        enum class TEnd { Kept, Written, Trouble, ReadBackWrong } End = TEnd::Written;
        std::int32_t At = 0; // the exchange that failed
        std::string Message; // its text, should the sector not be written again
    };

    void ReportStep(TDownloadStep kind, std::int32_t address, std::size_t words);
    bool ProgramSectionQuick(const TMemory& section);
    TSectorPass QuickSectorPass(std::int32_t address, const TMemory& section,
                                const TMemSector& sector, bool compareFirst);
    // The reply timeout of the exchange about to be made, in quick mode.
    void FitTimeout(int requestWords, int replyWords, std::chrono::milliseconds work = {});

    bool Quick = false;
    int Restarts = 0; // of the running quick download
};
