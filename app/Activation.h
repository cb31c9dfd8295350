#pragma once

#include "converter/Converter.h"
#include "loader/Loader.h"

// How a quick activation of a converter's boot loader ended.
enum class TActivation {
    LoaderAnswers, // the boot loader answered its read: it runs
    Stayed,        // the application answered the activation write: it still runs
    NoAnswer       // neither answered after both writes; a boot loader may yet be starting
};

// The quick way to start a converter's boot loader. One activation write; its answer is awaited
// as long as the exchange takes on the line, so that nothing is sent while the application may
// still be answering; then the boot loader's read is sent until it answers. Only when nothing
// has answered within the reply timeout does the write go out a second time. The converter is
// identified and may hold its port open; on return both objects have their ports closed.
TActivation ActivateQuickly(TConverter& converter, THexLoader& loader);
