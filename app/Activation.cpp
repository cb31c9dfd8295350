#include "app/Activation.h"

#include "app/LineSearch.h"
#include "link/LineTiming.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ActivationWrites = 2;
// The activation write (slave, function, register, count, byte count, five registers, CRC)
// and the application's confirmation of it.
constexpr int ActivationRequestBytes = 19;
constexpr int ActivationReplyBytes = 8;

// The boot loader's reads until one is answered or the deadline has passed.
TActivation Confirm(TConverter& converter, THexLoader& loader, Clock::time_point deadline) {
    if (!loader.Open()) {
        return TActivation::NoAnswer;
    }
    const TTimeoutScope timeout(loader,
                                ExchangeTimeout(loader, LoaderRequestBytes, LoaderReplyBytes));
    TActivation result = TActivation::NoAnswer;
    do {
        if (BootLoaderAnswers(loader)) {
            result = TActivation::LoaderAnswers;
            break;
        }
        // A late confirmation of the write, met by a read: the application is still there.
        if (converter.ConfirmsActivation(loader.ReceivedBytes())) {
            result = TActivation::Stayed;
            break;
        }
    } while (Clock::now() < deadline);
    loader.Close();
    return result;
}

} // namespace

TActivation ActivateQuickly(TConverter& converter, THexLoader& loader) {
    for (int write = 0; write < ActivationWrites; ++write) {
        if (!converter.IsOpen() && !converter.Open()) {
            break;
        }
        const Clock::time_point sent = Clock::now();
        bool stayed = false;
        {
            const TTimeoutScope timeout(
                converter,
                ExchangeTimeout(converter, ActivationRequestBytes, ActivationReplyBytes));
            stayed = converter.SendActivation() && converter.ActivationAnswered();
        }
        converter.Close();
        if (stayed) {
            return TActivation::Stayed;
        }
        if (const TActivation confirmed =
                Confirm(converter, loader, sent + TSerialPort::ReplyTimeout);
            confirmed != TActivation::NoAnswer) {
            return confirmed;
        }
    }
    converter.Close();
    return TActivation::NoAnswer;
}
