#include "link/Rfc2217.h"

#include <algorithm>
#include <cstddef>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The byte values below are written out from the RFCs' tables, not taken from the code:
// RFC 854 for the commands, RFC 856 for BINARY and RFC 2217 for COM-PORT-OPTION.

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint8_t Se = 240, Nop = 241, Ga = 249, Sb = 250;
constexpr std::uint8_t Will = 251, Wont = 252, Do = 253, Dont = 254, Iac = 255;
constexpr std::uint8_t Binary = 0, Echo = 1, SuppressGoAhead = 3, TerminalType = 24, Com = 44;

struct TDecoded {
    Bytes Data;
    std::vector<TTelnetEvent> Events;
};

TDecoded DecodeInParts(const Bytes& stream, std::vector<std::size_t> cuts) {
    TTelnetDecoder decoder;
    TDecoded out;
    cuts.push_back(stream.size());
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        decoder.Feed(std::span(stream).subspan(from, cut - from), out.Data, out.Events);
        from = cut;
    }
    return out;
}

TTelnetEvent Negotiation(std::uint8_t verb, std::uint8_t option) {
    return {verb, option, {}};
}

// A client after its opening, and the server's bytes through a decoder of its own.
class Rfc2217ClientTest : public ::testing::Test {
protected:
    void SetUp() override { Client.Opening(57600); }

    Bytes Serve(const Bytes& bytes) {
        std::vector<TTelnetEvent> events;
        Decoder.Feed(bytes, Data, events);
        return Client.Handle(events);
    }

    TTelnetDecoder Decoder;
    TRfc2217Client Client;
    Bytes Data;
};

} // namespace

TEST(TelnetDecoderTest, DoubledIacIsOneDataByte) {
    const auto out = DecodeInParts({'a', Iac, Iac, 'b', Iac, Iac, Iac, Iac, 0}, {});
    EXPECT_EQ(out.Data, (Bytes{'a', 0xFF, 'b', 0xFF, 0xFF, 0}));
    EXPECT_TRUE(out.Events.empty());
}

TEST(TelnetDecoderTest, DecodesTheSameHoweverTheReadsCutTheStream) {
    const Bytes stream{'x', Iac, Will, Binary, 'y', Iac, Sb,  Com, 106, Iac,
                       Iac, 3,   Iac,  Se,     'z', Iac, Iac, Iac, Do,  Com};
    const Bytes data{'x', 'y', 'z', 0xFF};
    const std::vector<TTelnetEvent> events{
        Negotiation(Will, Binary), {Sb, Com, {106, 0xFF, 3}}, Negotiation(Do, Com)};

    // Every pair of cut points, which covers every single cut and cuts into empty reads.
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        for (std::size_t second = first; second <= stream.size(); ++second) {
            const auto out = DecodeInParts(stream, {first, second});
            EXPECT_EQ(out.Data, data) << "cut at " << first << " and " << second;
            EXPECT_EQ(out.Events, events) << "cut at " << first << " and " << second;
        }
    }
    std::vector<std::size_t> everyByte(stream.size());
    for (std::size_t i = 0; i < stream.size(); ++i) {
        everyByte[i] = i;
    }
    const auto out = DecodeInParts(stream, everyByte);
    EXPECT_EQ(out.Data, data);
    EXPECT_EQ(out.Events, events);
}

TEST(TelnetDecoderTest, NotificationsBetweenDataBytesLeaveTheDataWhole) {
    const auto out = DecodeInParts(
        {'A', 'B', Iac, Sb, Com, 106, 0x60, Iac, Se, 'C', Iac, Sb, Com, 107, 0xB0, Iac, Se, 'D'},
        {});
    EXPECT_EQ(out.Data, (Bytes{'A', 'B', 'C', 'D'}));
    EXPECT_EQ(out.Events,
              (std::vector<TTelnetEvent>{{Sb, Com, {106, 0x60}}, {Sb, Com, {107, 0xB0}}}));
}

TEST(TelnetDecoderTest, DropsOtherCommandsAndStrayIacsButNothingAfterThem) {
    // NOP, GA, a stray SE, and IAC before a byte that is no command at all.
    const auto out =
        DecodeInParts({'1', Iac, Nop, '2', Iac, Ga, '3', Iac, Se, '4', Iac, 'X', '5'}, {});
    EXPECT_EQ(out.Data, (Bytes{'1', '2', '3', '4', '5'}));
    EXPECT_TRUE(out.Events.empty());

    // A subnegotiation that never gets its IAC SE must not swallow what follows.
    const auto cut = DecodeInParts({Iac, Sb, Com, 101, 0, Iac, Will, Binary, 'q'}, {});
    EXPECT_EQ(cut.Data, (Bytes{'q'}));
    EXPECT_EQ(cut.Events, (std::vector<TTelnetEvent>{Negotiation(Will, Binary)}));
}

TEST(TelnetEncodingTest, DoublesEveryIacInDataAndSubnegotiations) {
    EXPECT_EQ(TelnetEscape(Bytes{1, 0xFF, 2, 0xFF, 0xFF}),
              (Bytes{1, Iac, Iac, 2, Iac, Iac, Iac, Iac}));
    EXPECT_TRUE(TelnetEscape(Bytes{}).empty());
    EXPECT_EQ(TelnetNegotiation(Dont, TerminalType), (Bytes{Iac, Dont, TerminalType}));
    EXPECT_EQ(ComPortCommand(1, Bytes{0, 0xFF, 0xFF, 7}),
              (Bytes{Iac, Sb, Com, 1, 0, Iac, Iac, Iac, Iac, 7, Iac, Se}));
}

TEST(TelnetEncodingTest, EscapedDataDecodesToItself) {
    Bytes all(512);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(255 - i % 256);
    }
    const auto out = DecodeInParts(TelnetEscape(all), {});
    EXPECT_EQ(out.Data, all);
    EXPECT_TRUE(out.Events.empty());
}

TEST(Rfc2217OpeningTest, AsksForBinaryThePortOptionAndTheLineSettings) {
    TRfc2217Client client;
    // 57600 = 0x0000E100; 8 data bits, parity 1 (NONE), stop size 1, control 1 (no flow).
    const Bytes expected{Iac, Will, Binary, Iac, Do, Binary, Iac,  Will, Com,     //
                         Iac, Sb,   Com,    1,   0,  0,      0xE1, 0,    Iac, Se, //
                         Iac, Sb,   Com,    2,   8,  Iac,    Se,                  //
                         Iac, Sb,   Com,    3,   1,  Iac,    Se,                  //
                         Iac, Sb,   Com,    4,   1,  Iac,    Se,                  //
                         Iac, Sb,   Com,    5,   1,  Iac,    Se};
    EXPECT_EQ(client.Opening(57600), expected);

    // 65535 = 0x0000FFFF: the rate's 0xFF bytes are doubled.
    const Bytes escaped{Iac, Sb, Com, 1, 0, 0, Iac, Iac, Iac, Iac, Iac, Se};
    const Bytes opening = client.Opening(65535);
    EXPECT_NE(std::search(opening.begin(), opening.end(), escaped.begin(), escaped.end()),
              opening.end());
}

TEST(Rfc2217OpeningTest, PurgesTheServersReceiveBuffer) {
    // PURGE-DATA is 12; value 1 purges the access server's receive buffer.
    EXPECT_EQ(TRfc2217Client{}.PurgeReceive(), (Bytes{Iac, Sb, Com, 12, 1, Iac, Se}));
}

TEST_F(Rfc2217ClientTest, AnswersOnlyChangesAndRefusesOtherOptions) {
    struct TStep {
        Bytes FromServer;
        Bytes Answer;
    };
    const std::vector<TStep> steps{
        {{Iac, Do, Binary}, {}}, // acknowledgements of what we asked
        {{Iac, Will, Binary}, {}},
        {{Iac, Do, Com}, {}},
        {{Iac, Do, Binary}, {}}, // a repeat of what holds
        {{Iac, Will, Com}, {Iac, Do, Com}},
        {{Iac, Will, Com}, {}},
        {{Iac, Do, TerminalType}, {Iac, Wont, TerminalType}},
        {{Iac, Will, Echo, Iac, Will, SuppressGoAhead},
         {Iac, Dont, Echo, Iac, Dont, SuppressGoAhead}},
        {{Iac, Wont, Echo, Iac, Dont, TerminalType}, {}},
        {{Iac, Dont, Binary}, {Iac, Wont, Binary}}, // the server turns off what was on
        {{Iac, Dont, Binary}, {}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(Serve(steps[i].FromServer), steps[i].Answer) << "step " << i;
    }
    EXPECT_TRUE(Data.empty());
}

TEST_F(Rfc2217ClientTest, AcceptsOnceBaudrateAndLineFormatAreAcknowledged) {
    EXPECT_TRUE(Serve({Iac, Do, Binary, Iac, Will, Binary, Iac, Do, Com}).empty());
    const std::vector<Bytes> replies{
        {Iac, Sb, Com, 101, 0, 0, 0xE1, 0, Iac, Se},
        {Iac, Sb, Com, 102, 8, Iac, Se},
        {Iac, Sb, Com, 103, 1, Iac, Se},
    };
    for (const Bytes& reply : replies) {
        EXPECT_FALSE(Client.Accepted());
        EXPECT_TRUE(Serve(reply).empty());
    }
    EXPECT_FALSE(Client.Accepted());
    // The stop size, with notifications around it; SET-CONTROL is never acknowledged here.
    EXPECT_TRUE(Serve({Iac, Sb, Com, 106, 0x60, Iac, Se, Iac, Sb, Com,          104, 1,   Iac, Se,
                       Iac, Sb, Com, 107, 0xB0, Iac, Se, Iac, Sb, TerminalType, 1,   Iac, Se})
                    .empty());
    EXPECT_TRUE(Client.Accepted());
    EXPECT_EQ(Client.Refusal(), "");
    EXPECT_EQ(Client.LineState(), 0x60);
    EXPECT_EQ(Client.ModemState(), 0xB0);
    EXPECT_TRUE(Data.empty());
}

TEST_F(Rfc2217ClientTest, AcceptsABaudrateWhoseBytesNeedEscaping) {
    Client.Opening(65535);
    Serve({Iac, Sb, Com, 101, 0,   0,   Iac, Iac, Iac, Iac, Iac, Se,  Iac, Sb, Com, 102, 8,
           Iac, Se, Iac, Sb,  Com, 103, 1,   Iac, Se,  Iac, Sb,  Com, 104, 1,  Iac, Se});
    EXPECT_TRUE(Client.Accepted());
}

TEST_F(Rfc2217ClientTest, NamesWhatTheServerDidNotAccept) {
    // 9600 = 0x00002580.
    Serve({Iac, Sb,  Com, 101, 0,   0, 0x25, 0x80, Iac, Se, Iac, Sb,  Com, 102, 8, Iac,
           Se,  Iac, Sb,  Com, 103, 1, Iac,  Se,   Iac, Sb, Com, 104, 1,   Iac, Se});
    EXPECT_FALSE(Client.Accepted());
    EXPECT_THAT(Client.Refusal(), HasSubstr("did not accept 57600 baud"));
    EXPECT_THAT(Client.Refusal(), HasSubstr("9600"));

    // A new opening starts afresh; parity 3 is EVEN.
    Client.Opening(57600);
    EXPECT_EQ(Client.Refusal(), "");
    Serve({Iac, Sb, Com, 101, 0, 0, 0xE1, 0, Iac, Se, Iac, Sb, Com, 103, 3, Iac, Se});
    EXPECT_FALSE(Client.Accepted());
    EXPECT_THAT(Client.Refusal(),
                HasSubstr("did not accept 8 data bits, no parity, 1 stop bit (it answered even"));
}

TEST_F(Rfc2217ClientTest, NamesARefusedPortOption) {
    EXPECT_TRUE(Serve({Iac, Dont, Com}).empty());
    EXPECT_FALSE(Client.Accepted());
    EXPECT_THAT(Client.Refusal(), HasSubstr("COM-PORT-OPTION"));
}
