// Ports on a device server against real sockets and Debian's ser2net: why an open fails and how
// soon, bytes 0xFF through both kinds of connection, and a connection that drops.
#include "link/Serialport.h"
#include "loader/Loader.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Ser2net.h"
#include "tests/support/SimOnPty.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto Wait = 10s; // readiness waits; never reached when things work
// The last page of main flash: its address, 0xFFC0, puts a byte 0xFF into every frame's header.
constexpr std::uint16_t Page = 0xFFC0;
constexpr std::size_t PageWords = 32;

std::string Loopback(const std::string& scheme, int port) {
    return scheme + "://127.0.0.1:" + std::to_string(port);
}

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A listening socket on 127.0.0.1 that nobody accepts from.
class TListener {
public:
    explicit TListener(int backlog) {
        sockaddr_in address = LoopbackAddress(0);
        socklen_t length = sizeof address;
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(Fd, backlog) != 0 ||
            ::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("TListener: no listening socket");
        }
        PortNumber = ntohs(address.sin_port);
    }
    ~TListener() {
        ::close(Client);
        ::close(Fd);
    }
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    int Port() const { return PortNumber; }

    // Connections completed and waiting for accept: Linux reports a listener's queue there.
    unsigned Queued() const {
        tcp_info info{};
        socklen_t length = sizeof info;
        return ::getsockopt(Fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_unacked : 0;
    }

    // A connection of its own fills a backlog of 0, and Linux then drops every further SYN: a
    // connect neither completes nor fails. False when the queue did not fill.
    bool Fill() {
        Client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in address = LoopbackAddress(PortNumber);
        (void)::connect(Client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const Clock::time_point deadline = Clock::now() + Wait;
        while (Queued() == 0 && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        return Queued() > 0;
    }

private:
    int Fd = -1;
    int Client = -1;
    int PortNumber = 0;
};

class NetworkOpen : public ::testing::Test {
protected:
    void TearDown() override { ClearPortMap(); }

    // Opens the port by name at the baud rate; returns how long the open took.
    Clock::duration TimedOpen(const std::string& name, std::int32_t baudrate = 19200) {
        Port.SetPort(name);
        Port.SetBaudrate(baudrate);
        const Clock::time_point start = Clock::now();
        Opened = Port.Open();
        return Clock::now() - start;
    }

    TSerialPort Port;
    bool Opened = false;
};

TEST_F(NetworkOpen, ClosedPortIsRefusedAtOnce) {
    const int port = FreeLoopbackPort();
    // URI schemes are case-insensitive (RFC 3986, 3.1).
    for (const std::string scheme : {"socket", "rfc2217", "RFC2217"}) {
        const Clock::duration took = TimedOpen(Loopback(scheme, port));
        EXPECT_FALSE(Opened) << scheme;
        EXPECT_FALSE(Port.IsOpen());
        EXPECT_EQ(Port.GetOpenError().Kind, TOpenFailure::Network) << scheme;
        EXPECT_EQ(Port.GetOpenError().Detail, "connection refused") << scheme;
        EXPECT_LT(took, 2s) << scheme;
    }
}

TEST_F(NetworkOpen, ServerThatNeverAnswersTelnetFailsOnTheBaudRate) {
    TPtyPair line;
    TSer2net server({{.Device = line.SlavePath()}});
    server.Freeze();
    const Clock::duration took = TimedOpen(server.Url(), 57600);
    EXPECT_FALSE(Opened);
    EXPECT_EQ(Port.GetOpenError().Kind, TOpenFailure::Network);
    EXPECT_EQ(Port.GetOpenError().Detail, "the server did not accept 57600 baud");
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 5s);
}

TEST_F(NetworkOpen, ConnectThatNeverCompletesGivesUpAfterFiveSeconds) {
    TListener full(0);
    ASSERT_TRUE(full.Fill()) << "the accept queue did not fill";
    const Clock::duration took = TimedOpen(Loopback("socket", full.Port()));
    EXPECT_FALSE(Opened);
    EXPECT_EQ(Port.GetOpenError().Kind, TOpenFailure::Network);
    EXPECT_EQ(Port.GetOpenError().Detail,
              "no answer from 127.0.0.1:" + std::to_string(full.Port()) + " within 5 s");
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 7s);
}

TEST_F(NetworkOpen, MalformedAddressesFailWithoutConnecting) {
    TListener listener(8);
    std::vector<std::string> names{"rfc2217://host", "socket://:80", "rfc2217://[::1",
                                   "socket://h:0", "socket://h:70000"};
    // These lead to the listener if the port wrapped at 16 bits or the host ended at its first
    // colon.
    names.push_back(Loopback("socket", 65536 + listener.Port()));
    names.push_back(Loopback("socket", listener.Port()) + ":" + std::to_string(listener.Port()));
    TimedOpen(Loopback("socket", FreeLoopbackPort()));
    const std::string refused = Port.GetOpenError().Detail;
    std::string reason;
    for (const std::string& name : names) {
        const Clock::duration took = TimedOpen(name);
        EXPECT_FALSE(Opened) << name;
        EXPECT_EQ(Port.GetOpenError().Kind, TOpenFailure::Network) << name;
        // One reason for all of them, and none of a connect's.
        if (reason.empty()) {
            reason = Port.GetOpenError().Detail;
        }
        EXPECT_EQ(Port.GetOpenError().Detail, reason) << name;
        EXPECT_LT(took, 1s) << name;
    }
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason, refused);
    EXPECT_EQ(listener.Queued(), 0u);
}

TEST_F(NetworkOpen, ComNameMappedToANetworkPortLeadsThere) {
    const std::string url = Loopback("rfc2217", FreeLoopbackPort());
    EXPECT_TRUE(IsNetworkPort(url));
    EXPECT_EQ(DevicePathOf(url), url);
    MapPort("COM20", url);
    EXPECT_EQ(DevicePathOf("COM20"), url);
    TimedOpen("COM20");
    EXPECT_FALSE(Opened);
    EXPECT_EQ(Port.GetOpenError().Kind, TOpenFailure::Network);
    EXPECT_EQ(Port.GetOpenError().Detail, "connection refused");
    EXPECT_EQ(Port.GetPort(), "COM20");
}

// The simulator's boot loader with blank flash, behind ser2net.
struct TServedLoader {
    TServedLoader(bool rfc2217, const std::string& line, int baudrate)
        : Sim({.Device = {.Baud = baudrate, .InLoader = true, .BlankFlash = true}}),
          Server({{.Device = Sim.SlavePath(), .Rfc2217 = rfc2217, .Line = line}}) {}
    TSimOnPty Sim;
    TSer2net Server;
};

struct TRoute {
    bool Rfc2217;
    const char* Line;          // ser2net's own setting of the line
    std::int32_t PortBaudrate; // what the port is set to
};

// Over RFC 2217 the line runs at 9600 baud until the port sets it: the simulator hears only
// at 57600. Raw TCP sets nothing, so there the server's line has the simulator's rate.
const TRoute Routes[] = {{true, "9600n81", 57600}, {false, "57600n81", 9600}};

// Telnet doubles every 0xFF in the data both ways; raw TCP must leave it alone.
TEST(NetworkLoader, BlankAndFFBytesPassBothWays) {
    Unsigned16Vector written;
    for (std::size_t i = 0; i < PageWords; ++i) {
        written.push_back(std::array<std::uint16_t, 4>{0xFFFF, 0x00FF, 0xFF00, 0x1234}[i % 4]);
    }
    for (const TRoute& route : Routes) {
        SCOPED_TRACE(route.Rfc2217 ? "rfc2217" : "socket");
        TServedLoader served(route.Rfc2217, route.Line, 57600);
        THexLoader loader;
        loader.SetPort(served.Server.Url());
        loader.SetBaudrate(route.PortBaudrate);
        ASSERT_TRUE(loader.Open()) << loader.GetOpenError().Detail;
        Unsigned16Vector read;
        EXPECT_TRUE(loader.Query(THexLoader::CmdRead, Page, read));
        EXPECT_EQ(read, Unsigned16Vector(PageWords, 0xFFFF));
        EXPECT_TRUE(loader.SendCommand(THexLoader::CmdWrite, Page, written));
        EXPECT_TRUE(loader.Query(THexLoader::CmdRead, Page, read));
        EXPECT_EQ(read, written);
        loader.Close();
        EXPECT_EQ(served.Sim.FlashWords(Page, PageWords), written);
        EXPECT_EQ(served.Sim.Counters().WrongSpeedBytes, 0u);
    }
}

// SIGPIPE at its default, which ends the process, for the scope; the one it had comes back.
class TDefaultSigpipe {
public:
    TDefaultSigpipe() {
        struct sigaction fatal {};
        fatal.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &fatal, &Kept);
    }
    ~TDefaultSigpipe() { ::sigaction(SIGPIPE, &Kept, nullptr); }
    TDefaultSigpipe(const TDefaultSigpipe&) = delete;
    TDefaultSigpipe& operator=(const TDefaultSigpipe&) = delete;

private:
    struct sigaction Kept {};
};

// The server gone is a line that stops answering: nothing hangs, and writing into the closed
// connection, which the kernel answers with SIGPIPE unless told otherwise, kills nothing.
TEST(NetworkLoader, DroppedConnectionIsALineThatStopsAnswering) {
    const TDefaultSigpipe sigpipe;
    for (const bool rfc2217 : {true, false}) {
        SCOPED_TRACE(rfc2217 ? "rfc2217" : "socket");
        TServedLoader served(rfc2217, "19200n81", 19200);
        THexLoader loader;
        loader.SetPort(served.Server.Url());
        ASSERT_TRUE(loader.Open()) << loader.GetOpenError().Detail;
        Unsigned16Vector read;
        ASSERT_TRUE(loader.QueryOnce(THexLoader::CmdRead, Page, read));
        served.Server.Stop();

        // The first write after the server's FIN goes out and draws a reset; the next meets the
        // closed connection.
        const char probe[] = "DL";
        const Clock::time_point deadline = Clock::now() + Wait;
        while (loader.Write(probe, 2) == 0 && Clock::now() < deadline) {
        }
        EXPECT_EQ(loader.Write(probe, 2), 2); // nothing taken

        const auto timeout = loader.GetTimeout();
        Clock::time_point start = Clock::now();
        EXPECT_FALSE(loader.QueryOnce(THexLoader::CmdRead, Page, read));
        EXPECT_LT(Clock::now() - start, timeout + 2s);
        char buffer[8] = {};
        start = Clock::now();
        EXPECT_EQ(loader.Read(buffer, 8), 0);
        EXPECT_LT(Clock::now() - start, timeout + 2s);
        EXPECT_TRUE(loader.IsOpen());
        loader.Close();
    }
}

} // namespace
