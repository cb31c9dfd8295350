#pragma once

#include "link/Serialport.h"
#include "link/Types.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The boot loader's "DL" frames: command, address, words, CRC-16/CCITT-FALSE.
class TCommunication : public TSerialPort {
public:
    static constexpr int Tries = 3;
    static constexpr std::chrono::milliseconds RetryPause{500};

    TCommunication();

    static std::uint16_t CrcCcitt(const char* bytes, std::size_t length);

    bool SendFrame(std::uint8_t code, std::uint32_t address, const Unsigned16Vector& words);
    bool ReceiveFrame(std::uint8_t code, std::uint32_t address, Unsigned16Vector& words);
    bool Query(std::uint8_t code, std::uint32_t address, Unsigned16Vector& words);
    bool SendCommand(std::uint8_t code, std::uint32_t address, Unsigned16Vector words);
    // One exchange, no retry and no pause: for a caller that only asks whether the boot loader
    // is there.
    bool QueryOnce(std::uint8_t code, std::uint32_t address, Unsigned16Vector& words);

    // What the last ReceiveFrame got, whatever it was: a caller may know another protocol's
    // frame among it.
    std::string_view ReceivedBytes() const;

    std::uint32_t GetMaxWords() const { return MaxWords; }

protected:
    CharVector FrameBuffer;
    std::uint32_t MaxWords = 32;
    std::size_t Received = 0;
};
