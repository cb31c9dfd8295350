#pragma once

#include <cstdint>
#include <string>

// The exchanges of a download, in the order each page goes through them, and those of the
// quick download and of a verify: a read compared with the image, and a sector found holding
// it already (kept, no exchange of its own).
enum class TDownloadStep { Erase, BlankCheck, Write, Verify, Compare, Keep };

// Told of each exchange of the download once the boot loader has answered it: a front end that
// weighs the work really done attaches one. address: the sector's or page's first byte; words:
// the data words the exchange carried (written, or read back), for Keep the image's words of
// the sector's used pages.
class TDownloadSteps {
public:
    virtual ~TDownloadSteps() = default;
    virtual void Step(TDownloadStep kind, std::int32_t address, std::int32_t words) = 0;
    // The quick download writes a sector again after trouble in it; text says where and why.
    // The work done in that sector so far is to be done again.
    virtual void SectorAgain(std::int32_t /*sector*/, const std::string& /*text*/) {}
};
