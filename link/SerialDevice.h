#pragma once

// What a back end gives TSerialPort: one open line with its format. The platform's serial back
// end (SerialportPosix.cpp here, SerialportWin32.cpp on Windows) serves device paths; the network
// back end (SerialportNetwork.cpp, on both) serves ports on a device server. The
// platform-neutral logic stays in Serialport.cpp.

#include "link/OpenError.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct TLineSettings {
    std::int32_t Baudrate = 19200;
    std::int32_t DataBits = 8;
    std::int32_t StopBits = 1;
    std::uint8_t Parity = 0;
    std::uint8_t FlowControl = 0;
};

class TSerialDevice {
public:
    // The platform's serial device, opened exclusively with the line format. Null when the
    // device is missing, held by another program, not a serial device, or cannot run at the
    // baud rate; error then says which.
    static std::unique_ptr<TSerialDevice> Open(const std::string& path,
                                               const TLineSettings& settings, TOpenError& error);
    // A port on a device server, "rfc2217://HOST:PORT" or "socket://HOST:PORT". Null when no
    // connection came about or the server refused the line format; error then says why.
    static std::unique_ptr<TSerialDevice>
    OpenNetwork(const std::string& address, const TLineSettings& settings, TOpenError& error);
    virtual ~TSerialDevice() = default;
    TSerialDevice(const TSerialDevice&) = delete;
    TSerialDevice& operator=(const TSerialDevice&) = delete;

    // Returns the number of bytes the device took; stops early only on a failing device.
    virtual std::int32_t Write(const char* bytes, std::int32_t count) = 0;
    // Takes what has already arrived, at most count bytes, without waiting; 0 on failure.
    virtual std::int32_t ReadAvailable(char* buffer, std::int32_t count) = 0;
    // Returns when input is ready or after at most wait; a device that reports readiness it
    // cannot deliver (a hung-up line) costs the whole wait, so callers never spin.
    virtual void WaitForInput(std::chrono::nanoseconds wait) = 0;
    virtual bool PurgeInput() = 0;
    // What the path to the line adds to every exchange, measured at open: none on a local line.
    virtual std::chrono::microseconds RoundTrip() const { return {}; }

protected:
    TSerialDevice() = default;
};
