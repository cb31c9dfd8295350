#pragma once

// Exit codes of fwloader. A failed update ends with the value of its TUpdateResult (11 to 19
// for the failures of the sequence, in their order).
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;      // image: the carried firmware does not fit
inline constexpr int ExitUsage = 2;        // bad arguments, or entries the window would refuse
inline constexpr int ExitInternal = 3;     // an unexpected fault; its text is on stderr
inline constexpr int ExitNoConverter = 12; // identify, history: as the update's connect failure
inline constexpr int ExitRecords = 20;     // history: the records could not be read
inline constexpr int ExitLoaderWaits = 21; // identify: the boot loader answers, no application
inline constexpr int ExitNotEveryConverter = 22; // update --all: some converter was not updated
inline constexpr int ExitSecondLoader = 23;      // a boot loader already waits: nothing activated
inline constexpr int ExitDiffers = 24; // verify: the converter does not hold the carried firmware
