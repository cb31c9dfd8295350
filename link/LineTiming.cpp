#include "link/LineTiming.h"

#include "link/Serialport.h"

#include <cmath>

namespace {

constexpr double BitsPerByte = 10.0;

} // namespace

std::chrono::microseconds WireTime(std::int32_t baudrate, int bytes) {
    if (baudrate <= 0) {
        return {};
    }
    return std::chrono::microseconds(
        static_cast<std::int64_t>(std::ceil(BitsPerByte * 1e6 * bytes / baudrate)));
}

std::chrono::milliseconds ExchangeTimeout(std::int32_t baudrate, int requestBytes, int replyBytes,
                                          std::chrono::milliseconds work) {
    const auto wire = WireTime(baudrate, requestBytes + replyBytes);
    return std::chrono::ceil<std::chrono::milliseconds>(wire) + DeviceTurnaround + work +
           UsbLatency;
}

std::chrono::milliseconds ExchangeTimeout(const TSerialPort& port, int requestBytes, int replyBytes,
                                          std::chrono::milliseconds work) {
    return ExchangeTimeout(port.GetBaudrate(), requestBytes, replyBytes, work) +
           std::chrono::ceil<std::chrono::milliseconds>(port.GetRoundTrip());
}
