#include "link/Rfc2217.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct TLineSetting {
    std::uint8_t Command;
    std::uint8_t Value;
};

constexpr std::uint8_t DataBits = 8;

// What a session asks for after the baud rate, in the order it is sent.
constexpr std::array<TLineSetting, 4> LineSettings{{
    {ComPort::SetDatasize, DataBits},
    {ComPort::SetParity, ComPort::ParityNone},
    {ComPort::SetStopsize, ComPort::StopsizeOne},
    {ComPort::SetControl, ComPort::ControlNoFlow},
}};

// Names of RFC 2217's values, by value; 0 asks for the current value and names nothing.
constexpr std::array<const char*, 6> ParityNames{nullptr,       "no parity",   "odd parity",
                                                 "even parity", "mark parity", "space parity"};
constexpr std::array<const char*, 4> StopsizeNames{nullptr, "1 stop bit", "2 stop bits",
                                                   "1.5 stop bits"};

template <std::size_t N>
std::string NameOf(const std::array<const char*, N>& names, std::uint8_t value, const char* what) {
    if (value < N && names[value] != nullptr) {
        return names[value];
    }
    return std::string(what) + " code " + std::to_string(value);
}

void AppendEscaped(std::span<const std::uint8_t> bytes, Bytes& out) {
    for (const std::uint8_t byte : bytes) {
        out.push_back(byte);
        if (byte == Telnet::Iac) {
            out.push_back(Telnet::Iac);
        }
    }
}

// Byte by byte: GCC 12 at -O3 sees a false overflow in inserting a braced list.
void Append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        out.push_back(byte);
    }
}

void AppendNegotiation(std::uint8_t verb, std::uint8_t option, Bytes& out) {
    Append(out, {Telnet::Iac, verb, option});
}

void AppendComPortCommand(std::uint8_t command, std::span<const std::uint8_t> payload, Bytes& out) {
    Append(out, {Telnet::Iac, Telnet::Sb, Telnet::ComPortOption});
    AppendEscaped(std::span(&command, 1), out);
    AppendEscaped(payload, out);
    Append(out, {Telnet::Iac, Telnet::Se});
}

bool IsVerb(std::uint8_t command) {
    return command >= Telnet::Will && command <= Telnet::Dont;
}

} // namespace

void TTelnetDecoder::Feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
                          std::vector<TTelnetEvent>& events) {
    for (const std::uint8_t byte : bytes) {
        switch (State) {
        case TState::Data:
            if (byte == Telnet::Iac) {
                State = TState::Command;
            } else {
                data.push_back(byte);
            }
            break;
        case TState::Command:
            AfterIac(byte, data);
            break;
        case TState::Option:
            events.push_back({Verb, byte, {}});
            State = TState::Data;
            break;
        case TState::SubOption:
            Sub = {Telnet::Sb, byte, {}};
            State = TState::SubData;
            break;
        case TState::SubData:
            if (byte == Telnet::Iac) {
                State = TState::SubCommand;
            } else {
                Sub.Payload.push_back(byte);
            }
            break;
        case TState::SubCommand:
            if (byte == Telnet::Iac) {
                Sub.Payload.push_back(byte);
                State = TState::SubData;
            } else if (byte == Telnet::Se) {
                events.push_back(std::exchange(Sub, {}));
                State = TState::Data;
            } else {
                // The subnegotiation lost its IAC SE: drop it, and keep the command that
                // follows, so that the data and negotiations after it still come through.
                Sub = {};
                AfterIac(byte, data);
            }
            break;
        }
    }
}

void TTelnetDecoder::AfterIac(std::uint8_t byte, std::vector<std::uint8_t>& data) {
    if (byte == Telnet::Iac) {
        data.push_back(byte);
        State = TState::Data;
    } else if (IsVerb(byte)) {
        Verb = byte;
        State = TState::Option;
    } else if (byte == Telnet::Sb) {
        State = TState::SubOption;
    } else {
        // NOP, GA and the other one-byte commands mean nothing on a serial line; a byte that
        // is no command at all is dropped with its IAC.
        State = TState::Data;
    }
}

std::vector<std::uint8_t> TelnetEscape(std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve(data.size());
    AppendEscaped(data, out);
    return out;
}

std::vector<std::uint8_t> TelnetNegotiation(std::uint8_t verb, std::uint8_t option) {
    Bytes out;
    AppendNegotiation(verb, option, out);
    return out;
}

std::vector<std::uint8_t> ComPortCommand(std::uint8_t command,
                                         std::span<const std::uint8_t> payload) {
    Bytes out;
    AppendComPortCommand(command, payload, out);
    return out;
}

std::vector<std::uint8_t> TRfc2217Client::Opening(std::uint32_t baudrate) {
    *this = TRfc2217Client{};
    Baudrate = baudrate;

    Bytes out;
    AppendNegotiation(Telnet::Will, Telnet::Binary, out);
    AppendNegotiation(Telnet::Do, Telnet::Binary, out);
    AppendNegotiation(Telnet::Will, Telnet::ComPortOption, out);
    BinaryOption = {TOptionState::Asked, TOptionState::Asked};
    ComPortOption.Ours = TOptionState::Asked;

    const std::array<std::uint8_t, 4> rate{
        static_cast<std::uint8_t>(baudrate >> 24), static_cast<std::uint8_t>(baudrate >> 16),
        static_cast<std::uint8_t>(baudrate >> 8), static_cast<std::uint8_t>(baudrate)};
    AppendComPortCommand(ComPort::SetBaudrate, rate, out);
    for (const TLineSetting& setting : LineSettings) {
        AppendComPortCommand(setting.Command, std::span(&setting.Value, 1), out);
    }
    return out;
}

std::vector<std::uint8_t> TRfc2217Client::Handle(std::span<const TTelnetEvent> events) {
    Bytes answers;
    for (const TTelnetEvent& event : events) {
        if (event.Command == Telnet::Sb) {
            if (event.Option == Telnet::ComPortOption) {
                TakeReply(event.Payload);
            }
        } else if (IsVerb(event.Command)) {
            Negotiate(event, answers);
        }
    }
    return answers;
}

std::vector<std::uint8_t> TRfc2217Client::PurgeReceive() const {
    const std::uint8_t buffer = ComPort::PurgeReceiveBuffer;
    return ComPortCommand(ComPort::PurgeData, std::span(&buffer, 1));
}

TRfc2217Client::TOption* TRfc2217Client::Supported(std::uint8_t option) {
    if (option == Telnet::Binary) {
        return &BinaryOption;
    }
    if (option == Telnet::ComPortOption) {
        return &ComPortOption;
    }
    return nullptr;
}

// Only a change of state is answered (RFC 854): an answer to what we asked, or a repeat of
// what holds already, goes unanswered, so that no two parties ever loop.
void TRfc2217Client::Negotiate(const TTelnetEvent& event, std::vector<std::uint8_t>& answers) {
    // DO and DONT are about what we perform, WILL and WONT about what the server performs.
    const bool aboutUs = event.Command == Telnet::Do || event.Command == Telnet::Dont;
    const bool enable = event.Command == Telnet::Do || event.Command == Telnet::Will;
    const std::uint8_t agree = aboutUs ? Telnet::Will : Telnet::Do;
    const std::uint8_t decline = aboutUs ? Telnet::Wont : Telnet::Dont;

    TOption* option = Supported(event.Option);
    if (option == nullptr) {
        if (enable) {
            AppendNegotiation(decline, event.Option, answers);
        }
        return;
    }
    TOptionState& state = aboutUs ? option->Ours : option->Theirs;
    if (enable) {
        if (state != TOptionState::Asked && state != TOptionState::On) {
            AppendNegotiation(agree, event.Option, answers);
        }
        state = TOptionState::On;
    } else if (state == TOptionState::On || state == TOptionState::Asked) {
        if (state == TOptionState::On) {
            AppendNegotiation(decline, event.Option, answers);
        }
        state = TOptionState::Refused;
    }
}

void TRfc2217Client::TakeReply(std::span<const std::uint8_t> payload) {
    if (payload.empty()) {
        return;
    }
    const std::uint8_t command = payload[0];
    const auto value = payload.subspan(1);
    if (command == ComPort::SetBaudrate + ComPort::ServerOffset) {
        // Four bytes, network order; anything a server adds after them carries nothing.
        if (value.size() >= 4) {
            AckBaudrate = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
                          std::uint32_t{value[2]} << 8 | std::uint32_t{value[3]};
        }
        return;
    }
    if (value.empty()) {
        return;
    }
    switch (command - ComPort::ServerOffset) {
    case ComPort::SetDatasize:
        AckDatasize = value[0];
        break;
    case ComPort::SetParity:
        AckParity = value[0];
        break;
    case ComPort::SetStopsize:
        AckStopsize = value[0];
        break;
    case ComPort::NotifyLinestate:
        LastLineState = value[0];
        break;
    case ComPort::NotifyModemstate:
        LastModemState = value[0];
        break;
    default: // SET-CONTROL's answer and everything else: nothing waits for them
        break;
    }
}

bool TRfc2217Client::Accepted() const {
    return Baudrate && AckBaudrate == Baudrate && AckDatasize == DataBits &&
           AckParity == ComPort::ParityNone && AckStopsize == ComPort::StopsizeOne;
}

std::string TRfc2217Client::Refusal() const {
    if (!Baudrate) {
        return {};
    }
    if (ComPortOption.Ours == TOptionState::Refused) {
        return "the server refused RFC 2217's COM-PORT-OPTION: it cannot set the serial line";
    }
    if (BinaryOption.Ours == TOptionState::Refused ||
        BinaryOption.Theirs == TOptionState::Refused) {
        return "the server refused binary transmission: bytes would not pass unchanged";
    }
    if (AckBaudrate && AckBaudrate != Baudrate) {
        return "the server did not accept " + std::to_string(*Baudrate) + " baud (it answered " +
               std::to_string(*AckBaudrate) + " baud)";
    }
    std::string answered;
    const auto add = [&answered](const std::string& text) {
        answered += answered.empty() ? text : ", " + text;
    };
    if (AckDatasize && AckDatasize != DataBits) {
        add(std::to_string(*AckDatasize) + " data bits");
    }
    if (AckParity && AckParity != ComPort::ParityNone) {
        add(NameOf(ParityNames, *AckParity, "parity"));
    }
    if (AckStopsize && AckStopsize != ComPort::StopsizeOne) {
        add(NameOf(StopsizeNames, *AckStopsize, "stop size"));
    }
    if (!answered.empty()) {
        return "the server did not accept 8 data bits, no parity, 1 stop bit (it answered " +
               answered + ")";
    }
    return {};
}

std::string TRfc2217Client::Unconfirmed() const {
    if (!Baudrate || Accepted()) {
        return {};
    }
    if (AckBaudrate != Baudrate) {
        return "the server did not accept " + std::to_string(*Baudrate) + " baud";
    }
    return "the server did not confirm 8 data bits, no parity, 1 stop bit";
}
