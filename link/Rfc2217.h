#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The Telnet side of a serial port on a device server (RFC 854, RFC 855, RFC 856, RFC 2217):
// the codec and the client's state, without any I/O. The network back end reads the socket,
// feeds the decoder, passes its events to the client and sends what the client returns.

namespace Telnet {
// Commands (RFC 854).
inline constexpr std::uint8_t Se = 240;
inline constexpr std::uint8_t Sb = 250;
inline constexpr std::uint8_t Will = 251;
inline constexpr std::uint8_t Wont = 252;
inline constexpr std::uint8_t Do = 253;
inline constexpr std::uint8_t Dont = 254;
inline constexpr std::uint8_t Iac = 255;
// Options.
inline constexpr std::uint8_t Binary = 0;         // RFC 856
inline constexpr std::uint8_t ComPortOption = 44; // RFC 2217
} // namespace Telnet

// RFC 2217's commands under COM-PORT-OPTION, as the client sends them; the server answers a
// command with its code + ServerOffset.
namespace ComPort {
inline constexpr std::uint8_t SetBaudrate = 1;
inline constexpr std::uint8_t SetDatasize = 2;
inline constexpr std::uint8_t SetParity = 3;
inline constexpr std::uint8_t SetStopsize = 4;
inline constexpr std::uint8_t SetControl = 5;
inline constexpr std::uint8_t NotifyLinestate = 6;
inline constexpr std::uint8_t NotifyModemstate = 7;
inline constexpr std::uint8_t PurgeData = 12;
inline constexpr std::uint8_t ServerOffset = 100;

inline constexpr std::uint8_t ParityNone = 1;
inline constexpr std::uint8_t StopsizeOne = 1;
inline constexpr std::uint8_t ControlNoFlow = 1;
// The access server's receive buffer: bytes from the line not yet sent to the client.
inline constexpr std::uint8_t PurgeReceiveBuffer = 1;
} // namespace ComPort

// A negotiation (Command is Will, Wont, Do or Dont) or a subnegotiation (Command is Sb, Payload
// holds the bytes between the option and IAC SE, unescaped).
struct TTelnetEvent {
    std::uint8_t Command = 0;
    std::uint8_t Option = 0;
    std::vector<std::uint8_t> Payload;

    bool operator==(const TTelnetEvent&) const = default;
};

// Splits what a Telnet server sends into the data bytes and the events. A command may be split
// across reads anywhere: the state carries over from one Feed to the next.
class TTelnetDecoder {
public:
    // Appends the data bytes of `bytes` to `data` and the events completed in them to `events`.
    void Feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
              std::vector<TTelnetEvent>& events);

private:
    enum class TState { Data, Command, Option, SubOption, SubData, SubCommand };

    void AfterIac(std::uint8_t byte, std::vector<std::uint8_t>& data);

    TState State = TState::Data;
    std::uint8_t Verb = 0;
    TTelnetEvent Sub;
};

// Data for the server: every 0xFF doubled.
std::vector<std::uint8_t> TelnetEscape(std::span<const std::uint8_t> data);
// IAC verb option.
std::vector<std::uint8_t> TelnetNegotiation(std::uint8_t verb, std::uint8_t option);
// IAC SB COM-PORT-OPTION command payload IAC SE, with 0xFF in command and payload doubled.
std::vector<std::uint8_t> ComPortCommand(std::uint8_t command,
                                         std::span<const std::uint8_t> payload);

// The client's side of one session: what to send, and whether the server took the line
// settings asked for (8 data bits, no parity, 1 stop bit, no flow control).
class TRfc2217Client {
public:
    // The bytes that open a session at this baud rate; they start the client's state afresh.
    std::vector<std::uint8_t> Opening(std::uint32_t baudrate);
    // Takes the decoder's events; returns the answers to send (often none).
    std::vector<std::uint8_t> Handle(std::span<const TTelnetEvent> events);
    // The bytes that make the server drop what it received from the line and has not sent yet.
    std::vector<std::uint8_t> PurgeReceive() const;

    // The server acknowledged the baud rate, data size, parity and stop size asked for.
    bool Accepted() const;
    // Why the session cannot work as asked ("the server did not accept 57600 baud"), or empty.
    std::string Refusal() const;
    // What the server has not acknowledged yet, for an opening that ran out of time ("the server
    // did not accept 57600 baud"); empty once Accepted.
    std::string Unconfirmed() const;

    std::uint8_t LineState() const { return LastLineState; }
    std::uint8_t ModemState() const { return LastModemState; }

private:
    // Where one side of an option stands; Asked: we sent WILL or DO and wait for the answer.
    enum class TOptionState { Off, Asked, On, Refused };
    struct TOption {
        TOptionState Ours = TOptionState::Off;   // we perform it (WILL/WONT from us)
        TOptionState Theirs = TOptionState::Off; // the server performs it (DO/DONT from us)
    };

    void Negotiate(const TTelnetEvent& event, std::vector<std::uint8_t>& answers);
    void TakeReply(std::span<const std::uint8_t> payload);
    TOption* Supported(std::uint8_t option);

    TOption BinaryOption;
    TOption ComPortOption;
    std::optional<std::uint32_t> Baudrate; // asked for; none before Opening
    std::optional<std::uint32_t> AckBaudrate;
    std::optional<std::uint8_t> AckDatasize;
    std::optional<std::uint8_t> AckParity;
    std::optional<std::uint8_t> AckStopsize;
    std::uint8_t LastLineState = 0;
    std::uint8_t LastModemState = 0;
};
