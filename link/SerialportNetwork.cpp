// Ports on a device server, on every platform: a TCP connection to the server, raw or with
// RFC 2217's Telnet option that sets the server's serial line.

#include "link/Rfc2217.h"
#include "link/SerialDevice.h"

#include <asio.hpp>
#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/tcp.h>
#endif

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may take to come about, name lookup included.
constexpr std::chrono::seconds ConnectTimeout{5};
// How long an RFC 2217 server may take to acknowledge the line settings.
constexpr std::chrono::seconds AcceptTimeout{3};
// One read from the socket at a time; a boot loader's reply is 72 bytes.
constexpr std::size_t ReceiveChunk = 4096;

struct TNetworkAddress {
    bool Telnet = false;
    std::string Host;
    std::string Service;
};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "rfc2217://HOST:PORT" or "socket://HOST:PORT", HOST a name, an IPv4 address or "[IPv6]".
std::optional<TNetworkAddress> ParseAddress(const std::string& address) {
    const auto scheme = address.find("://");
    if (scheme == std::string::npos) {
        return std::nullopt;
    }
    TNetworkAddress parsed;
    parsed.Telnet = Lower(address.substr(0, scheme)) == "rfc2217";
    const std::string rest = address.substr(scheme + 3);
    std::string::size_type colon = std::string::npos;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return std::nullopt;
        }
        parsed.Host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos || rest.find(':') != colon) {
            return std::nullopt;
        }
        parsed.Host = rest.substr(0, colon);
    }
    parsed.Service = rest.substr(colon + 1);
    unsigned port = 0;
    const char* last = parsed.Service.data() + parsed.Service.size();
    const auto [end, error] = std::from_chars(parsed.Service.data(), last, port);
    if (parsed.Host.empty() || error != std::errc() || end != last || port == 0 || port > 65535) {
        return std::nullopt;
    }
    return parsed;
}

TOpenError NetworkFailure(std::string reason) {
    return {TOpenFailure::Network, std::move(reason)};
}

// The reason a technician can act on; the system's own text for the rare rest.
std::string ConnectFailure(const std::error_code& error, const std::string& host) {
    if (error == asio::error::connection_refused) {
        return "connection refused";
    }
    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
        error == asio::error::no_data) {
        return "no host " + host + " is known";
    }
    if (error == asio::error::network_unreachable || error == asio::error::host_unreachable) {
        return "no route to " + host;
    }
    return Lower(error.message());
}

// A server that sends a reply in two segments without TCP_NODELAY (ser2net's Telnet side does)
// holds the second until the first is acknowledged, and a delayed acknowledgement costs 40 ms
// (Linux) to 200 ms (Windows) an exchange: acknowledge at once. Linux forgets the setting after
// a while, so it is given again after every read. A system without the setting waits.
void AcknowledgeAtOnce(asio::ip::tcp::socket& socket) {
#if defined(_WIN32)
    DWORD frequency = 1;
    DWORD returned = 0;
    (void)::WSAIoctl(socket.native_handle(), SIO_TCP_SET_ACK_FREQUENCY, &frequency,
                     sizeof frequency, nullptr, 0, &returned, nullptr, nullptr);
#elif defined(TCP_QUICKACK)
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)socket;
#endif
}

struct TLookup {
    std::error_code Error;
    asio::ip::tcp::resolver::results_type Endpoints;
};

// The host's addresses, or none when the lookup has not ended by the deadline. A lookup cannot
// be broken off (a name server that never answers holds it for the system's own time), so it
// runs on a thread of its own that may end after the caller has given up.
std::optional<TLookup> LookUp(const TNetworkAddress& address, Clock::time_point deadline) {
    struct TShared {
        std::mutex Lock;
        std::condition_variable Ended;
        std::optional<TLookup> Result;
    };
    auto shared = std::make_shared<TShared>();
    std::thread([shared, host = address.Host, service = address.Service] {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        TLookup lookup;
        lookup.Endpoints = resolver.resolve(host, service, lookup.Error);
        const std::lock_guard guard(shared->Lock);
        shared->Result = std::move(lookup);
        shared->Ended.notify_all();
    }).detach();
    std::unique_lock guard(shared->Lock);
    shared->Ended.wait_until(guard, deadline, [&shared] { return shared->Result.has_value(); });
    return shared->Result;
}

// One connection to a device server. A read is always pending on the socket; what it brings is
// decoded (Telnet) and kept until the read loop above takes it.
class TNetworkDevice final : public TSerialDevice {
public:
    explicit TNetworkDevice(bool telnet) : Telnet(telnet) {}
    ~TNetworkDevice() override;

    bool Connect(const TNetworkAddress& address, TOpenError& error);
    bool Negotiate(std::uint32_t baudrate, TOpenError& error);

    std::int32_t Write(const char* bytes, std::int32_t count) override;
    std::int32_t ReadAvailable(char* buffer, std::int32_t count) override;
    void WaitForInput(std::chrono::nanoseconds wait) override;
    bool PurgeInput() override;
    std::chrono::microseconds RoundTrip() const override { return Trip; }

private:
    void StartReceive();
    void Received(std::size_t bytes);
    bool Send(const std::vector<std::uint8_t>& bytes);
    // Runs one handler, waiting at most this long for it to be ready.
    void RunFor(Clock::duration wait);
    // Runs every handler that is ready, without waiting.
    void Poll();
    void Restart();

    asio::io_context Io;
    asio::ip::tcp::socket Socket{Io};
    bool Telnet;
    bool Dropped = false;
    std::chrono::microseconds Trip{};
    std::vector<std::uint8_t> Incoming = std::vector<std::uint8_t>(ReceiveChunk);
    std::vector<std::uint8_t> Data; // received line data not yet taken
    std::vector<TTelnetEvent> Events;
    TTelnetDecoder Decoder;
    TRfc2217Client Client;
};

TNetworkDevice::~TNetworkDevice() {
    std::error_code ignored;
    Socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Socket.close(ignored);
}

bool TNetworkDevice::Connect(const TNetworkAddress& address, TOpenError& error) {
    const Clock::time_point deadline = Clock::now() + ConnectTimeout;
    const std::string host =
        address.Host.find(':') != std::string::npos ? "[" + address.Host + "]" : address.Host;
    const std::string noAnswer = "no answer from " + host + ":" + address.Service + " within " +
                                 std::to_string(ConnectTimeout.count()) + " s";
    const std::optional<TLookup> lookup = LookUp(address, deadline);
    if (!lookup) {
        error = NetworkFailure(noAnswer);
        return false;
    }
    if (lookup->Error) {
        error = NetworkFailure(ConnectFailure(lookup->Error, address.Host));
        return false;
    }
    std::optional<std::error_code> outcome;
    const Clock::time_point connecting = Clock::now();
    asio::async_connect(
        Socket, lookup->Endpoints,
        [&](const std::error_code& connected, const auto&) { outcome = connected; });
    Io.run_until(deadline);
    const bool unanswered = !outcome;
    if (unanswered) {
        std::error_code ignored;
        Socket.close(ignored);
        Io.restart();
        Io.run(); // the aborted connect's handler
    }
    // The system may give up on an unanswered handshake before the deadline: the same.
    if (unanswered || *outcome == asio::error::timed_out) {
        error = NetworkFailure(noAnswer);
        return false;
    }
    if (*outcome) {
        error = NetworkFailure(ConnectFailure(*outcome, address.Host));
        return false;
    }
    // The handshake took one round trip: what every exchange over this connection adds.
    Trip = std::chrono::ceil<std::chrono::microseconds>(Clock::now() - connecting);
    std::error_code ignored;
    // Frames are small and every one is awaited: none may wait for a full segment.
    Socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    AcknowledgeAtOnce(Socket);
    Io.restart();
    StartReceive();
    return true;
}

bool TNetworkDevice::Negotiate(std::uint32_t baudrate, TOpenError& error) {
    if (!Send(Client.Opening(baudrate))) {
        error = NetworkFailure("the connection closed at once");
        return false;
    }
    const Clock::time_point deadline = Clock::now() + AcceptTimeout;
    while (!Client.Accepted() && Client.Refusal().empty() && !Dropped) {
        const auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        RunFor(deadline - now);
    }
    if (Client.Accepted()) {
        return true;
    }
    std::string reason = Client.Refusal();
    if (reason.empty()) {
        reason = Dropped ? "the server closed the connection" : Client.Unconfirmed();
    }
    error = NetworkFailure(reason);
    return false;
}

void TNetworkDevice::StartReceive() {
    Socket.async_read_some(asio::buffer(Incoming),
                           [this](const std::error_code& failed, std::size_t bytes) {
                               Received(bytes);
                               if (failed) {
                                   // The server closed or the network failed: from now on a
                                   // line that does not answer.
                                   Dropped = true;
                                   return;
                               }
                               StartReceive();
                           });
}

void TNetworkDevice::Received(std::size_t bytes) {
    AcknowledgeAtOnce(Socket);
    const std::span<const std::uint8_t> arrived(Incoming.data(), bytes);
    if (!Telnet) {
        Data.insert(Data.end(), arrived.begin(), arrived.end());
        return;
    }
    Events.clear();
    Decoder.Feed(arrived, Data, Events);
    if (!Events.empty()) {
        (void)Send(Client.Handle(Events));
    }
}

bool TNetworkDevice::Send(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return true;
    }
    if (Dropped) {
        return false;
    }
    std::error_code failed;
    asio::write(Socket, asio::buffer(bytes), failed);
    if (failed) {
        Dropped = true;
    }
    return !failed;
}

void TNetworkDevice::RunFor(Clock::duration wait) {
    Restart();
    Io.run_one_for(wait);
}

void TNetworkDevice::Poll() {
    Restart();
    Io.poll();
}

void TNetworkDevice::Restart() {
    // A receive that ended the work (the server gone) leaves the context stopped.
    if (Io.stopped()) {
        Io.restart();
    }
}

std::int32_t TNetworkDevice::Write(const char* bytes, std::int32_t count) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
    const std::span<const std::uint8_t> data(first, static_cast<std::size_t>(count));
    return Send(Telnet ? TelnetEscape(data) : std::vector<std::uint8_t>(data.begin(), data.end()))
               ? count
               : 0;
}

std::int32_t TNetworkDevice::ReadAvailable(char* buffer, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    Poll();
    const auto taken = std::min<std::size_t>(Data.size(), static_cast<std::size_t>(count));
    std::copy_n(Data.begin(), taken, buffer);
    Data.erase(Data.begin(), Data.begin() + static_cast<std::ptrdiff_t>(taken));
    return static_cast<std::int32_t>(taken);
}

void TNetworkDevice::WaitForInput(std::chrono::nanoseconds wait) {
    const Clock::time_point end = Clock::now() + wait;
    while (Data.empty() && !Dropped) {
        const auto now = Clock::now();
        if (now >= end) {
            return;
        }
        // A read that brought only Telnet commands leaves nothing to take: wait on.
        RunFor(end - now);
    }
    if (Data.empty()) {
        std::this_thread::sleep_until(end);
    }
}

bool TNetworkDevice::PurgeInput() {
    Poll();
    Data.clear();
    return Telnet ? Send(Client.PurgeReceive()) : !Dropped;
}

} // namespace

std::unique_ptr<TSerialDevice> TSerialDevice::OpenNetwork(const std::string& address,
                                                          const TLineSettings& settings,
                                                          TOpenError& error) {
    const std::optional<TNetworkAddress> parsed = ParseAddress(address);
    if (!parsed) {
        error = NetworkFailure("the address is not SCHEME://HOST:PORT (for example "
                               "rfc2217://10.0.0.5:2001 or socket://[fd00::5]:4001)");
        return nullptr;
    }
    auto device = std::make_unique<TNetworkDevice>(parsed->Telnet);
    if (!device->Connect(*parsed, error)) {
        return nullptr;
    }
    if (parsed->Telnet &&
        !device->Negotiate(static_cast<std::uint32_t>(settings.Baudrate), error)) {
        return nullptr;
    }
    return device;
}
