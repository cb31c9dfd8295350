#pragma once

#include "app/Update.h"
#include "converter/Converter.h"
#include "loader/Loader.h"

#include <string>

// Whether a converter holds the carried firmware, told without writing anything.
struct TVerifyOutcome {
    // Result Success: every used page holds the image; FirmwareDiffers: some do not; else what
    // stopped the verify, with the update's results (LoaderWaiting, ActivateLoader, ...).
    // Bytes: the image's bytes found in place.
    TUpdateOutcome Outcome;
    TImageComparison Comparison;
};

// On an identified converter whose port may be open, with the image read into the loader:
// the update's checks of type and version, no other boot loader waiting on the line, the quick
// activation, a read of every used page, the application started again and identified once
// more. The flash is never written. Both ports are closed on return; label names the port in
// texts.
TVerifyOutcome VerifyFirmware(TConverter& converter, THexLoader& loader, const std::string& label);
