#include "cli/Interrupt.h"

#include <cstdlib>

void TInterrupt::Request() {
    if (Count.fetch_add(1) == 0) {
        return;
    }
    if (Hurry) {
        Hurry();
    }
    std::_Exit(ExitCode);
}
