#pragma once

#include <chrono>
#include <cstdint>

class TSerialPort;

// How long an exchange really takes on the line, for waits that must not wait out a whole
// second when a frame is lost: the line search, and the quick download.

// A USB serial adapter's latency timer holds received bytes up to this long before it passes
// them on.
inline constexpr std::chrono::milliseconds UsbLatency{16};
// How long a device may take between the end of a request and the start of its reply.
inline constexpr std::chrono::milliseconds DeviceTurnaround{10};

// Bytes on the line at 10 bit times each (start bit, 8 data bits, stop bit), rounded up.
std::chrono::microseconds WireTime(std::int32_t baudrate, int bytes);

// The reply timeout of one exchange: both frames on the wire, the device's turnaround and its
// work on the request, and the USB adapter's latency.
std::chrono::milliseconds ExchangeTimeout(std::int32_t baudrate, int requestBytes, int replyBytes,
                                          std::chrono::milliseconds work = {});

// The same for an exchange over an open port at its baud rate: a port on a device server adds
// the network's round trip measured at open.
std::chrono::milliseconds ExchangeTimeout(const TSerialPort& port, int requestBytes, int replyBytes,
                                          std::chrono::milliseconds work = {});
