#pragma once

#include "link/OpenError.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

// Where a "COMn" name leads on this system: a device path or a port on a device server. The
// front ends fill the map (the settings file's section "Ports", the command line's --port); a
// name without an entry falls back to the platform's own convention. A port on a device server
// leads to itself.
void MapPort(const std::string& comName, const std::string& devicePath);
void ClearPortMap();
std::string DevicePathOf(const std::string& comName);

class TSerialDevice; // back ends: SerialportPosix.cpp, SerialportWin32.cpp, SerialportNetwork.cpp

// A port on a device server: "rfc2217://HOST:PORT" (Telnet with RFC 2217's COM-PORT-OPTION, which
// sets the server's line) or "socket://HOST:PORT" (raw TCP; the server's line settings hold).
bool IsNetworkPort(const std::string& name);

// True for the baud rates serial lines run at (50 to 2000000 baud, the standard steps).
bool IsLineBaudrate(std::int32_t baudrate);

class TSerialPort {
public:
    // Reply timeout that SetPort gives a "COM" port.
    static constexpr std::chrono::milliseconds ReplyTimeout{1000};
    // Longest wait of one pass of the read loop.
    static constexpr std::chrono::milliseconds ReadPass{10};

    TSerialPort();
    ~TSerialPort(); // releases the device if a caller left it open
    TSerialPort(const TSerialPort&) = delete;
    TSerialPort& operator=(const TSerialPort&) = delete;

    void SetPort(const std::string& name);
    void SetBaudrate(std::int32_t baudrate);
    void SetDataBits(std::int32_t dataBits);
    void SetStopBits(std::int32_t stopBits);
    void SetParity(std::uint8_t parity);
    void SetFlowControl(std::uint8_t flowControl);

    bool Open();
    void Close();
    std::int32_t Write(const char* bytes, std::int32_t count); // bytes NOT written
    std::int32_t Read(char* buffer, std::int32_t count);       // bytes received
    bool IsOpen() const;
    bool PurgeInput();
    std::int32_t TransmitTime(std::int32_t characters) const; // milliseconds

    const TOpenError& GetOpenError() const { return OpenError; }
    const std::string& GetPort() const { return Port; }
    std::int32_t GetBaudrate() const { return Baudrate; }
    std::int32_t GetDataBits() const { return DataBits; }
    std::int32_t GetStopBits() const { return StopBits; }
    std::uint8_t GetParity() const { return Parity; }
    std::uint8_t GetFlowControl() const { return FlowControl; }
    std::chrono::milliseconds GetTimeout() const { return Timeout; }
    // What reaching the line adds to every exchange, measured at open: the network's round trip
    // for a port on a device server, none for a local line or a closed port.
    std::chrono::microseconds GetRoundTrip() const;

    // A shorter wait for replies than a COM port's: the line search, whose frames are short and
    // known, and tests that must not wait out the full timeout. SetPort restores the default.
    void SetReplyTimeout(std::chrono::milliseconds timeout) { Timeout = timeout; }

protected:
    // Read up to a deadline the caller computed once, for a reply read in parts.
    std::int32_t ReadUntil(char* buffer, std::int32_t count,
                           std::chrono::steady_clock::time_point deadline);

    // Both protocols give a failed exchange a pause and some more tries: true as soon as one
    // attempt succeeds, false after the last failed one and its pause.
    template <typename TAttempt>
    static bool Retry(int tries, std::chrono::milliseconds pause, TAttempt attempt) {
        for (; tries > 0; --tries) {
            if (attempt()) {
                return true;
            }
            std::this_thread::sleep_for(pause);
        }
        return false;
    }

    std::unique_ptr<TSerialDevice> Handle;
    std::int32_t Baudrate = 19200;
    std::string Port = "COM1";
    std::int32_t DataBits = 8;
    std::int32_t StopBits = 1;
    std::uint8_t Parity = 0;
    std::uint8_t FlowControl = 0;
    std::chrono::steady_clock::time_point Deadline{};
    std::chrono::milliseconds Timeout{0};
    TOpenError OpenError;
};

// The port's reply timeout for a while: the one it had comes back when the scope ends.
class TTimeoutScope {
public:
    explicit TTimeoutScope(TSerialPort& port) : Port(port), Kept(port.GetTimeout()) {}
    TTimeoutScope(TSerialPort& port, std::chrono::milliseconds timeout) : TTimeoutScope(port) {
        Port.SetReplyTimeout(timeout);
    }
    ~TTimeoutScope() { Port.SetReplyTimeout(Kept); }
    TTimeoutScope(const TTimeoutScope&) = delete;
    TTimeoutScope& operator=(const TTimeoutScope&) = delete;

private:
    TSerialPort& Port;
    std::chrono::milliseconds Kept;
};
