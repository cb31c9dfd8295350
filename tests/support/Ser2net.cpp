#include "tests/support/Ser2net.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// ser2net reads its configuration and opens its ports within a fraction of this.
constexpr std::chrono::seconds ListenTimeout{10};
constexpr std::chrono::seconds StopTimeout{5};
constexpr std::chrono::milliseconds LookPause{10};
// A buffer that holds a boot loader's whole reply (72 bytes) and more.
constexpr int TunedBufferSize = 1024;

bool Listening(int port) {
    // /proc/net/tcp lists the local address as hex IPv4:port; state 0A is LISTEN. Looking there
    // does not connect, which would open the served line.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

std::string Configuration(const std::vector<TSer2netConnection>& connections,
                          const std::vector<int>& ports) {
    std::string text = "%YAML 1.1\n---\n";
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const TSer2netConnection& c = connections[i];
        text += "connection: &line" + std::to_string(i) + "\n";
        text += "  accepter: " + std::string(c.Rfc2217 ? "telnet(rfc2217)," : "") +
                "tcp,127.0.0.1," + std::to_string(ports[i]) + "\n";
        text += "  connector: serialdev," + c.Device + "," + c.Line + ",local\n";
        if (c.Tuned) {
            text += "  options:\n    dev-to-net-bufsize: " + std::to_string(TunedBufferSize) +
                    "\n    chardelay: false\n";
        }
    }
    return text;
}

} // namespace

int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("Ser2net: no socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) {
        throw std::runtime_error("Ser2net: no free port");
    }
    return ntohs(address.sin_port);
}

std::string TSer2net::ProgramPath() {
    if (const char* path = std::getenv("FWL_SER2NET"); path != nullptr && *path != '\0') {
        return path;
    }
    for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "ser2net";
}

TSer2net::TSer2net(const std::vector<TSer2netConnection>& connections) : Connections(connections) {
    for (std::size_t i = 0; i < Connections.size(); ++i) {
        Ports.push_back(FreeLoopbackPort());
    }
    ConfigPath =
        (std::filesystem::temp_directory_path() / ("fwl-ser2net-" + std::to_string(::getpid()) +
                                                   "-" + std::to_string(Ports.front()) + ".yaml"))
            .string();
    std::ofstream(ConfigPath) << Configuration(Connections, Ports);
    Start();
}

TSer2net::~TSer2net() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove(ConfigPath, ignored);
}

std::string TSer2net::Url(std::size_t connection) const {
    return std::string(Connections.at(connection).Rfc2217 ? "rfc2217" : "socket") +
           "://127.0.0.1:" + std::to_string(Port(connection));
}

void TSer2net::Start() {
    if (Child > 0) {
        return;
    }
    const std::string program = ProgramPath();
    Child = ::fork();
    if (Child < 0) {
        throw std::runtime_error("Ser2net: fork failed");
    }
    if (Child == 0) {
        // Its complaint about mDNS and its notices are no test's business.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // -n: foreground; -u: no UUCP locks on the line, which a pty does not need.
        ::execl(program.c_str(), program.c_str(), "-n", "-u", "-c", ConfigPath.c_str(), nullptr);
        ::_exit(127);
    }
    const Clock::time_point deadline = Clock::now() + ListenTimeout;
    for (const int port : Ports) {
        while (!Listening(port)) {
            int status = 0;
            if (::waitpid(Child, &status, WNOHANG) == Child) {
                Child = -1;
                throw std::runtime_error("Ser2net: " + program + " ended at once (status " +
                                         std::to_string(status) + ")");
            }
            if (Clock::now() > deadline) {
                Stop();
                throw std::runtime_error("Ser2net: " + program + " does not listen on port " +
                                         std::to_string(port));
            }
            std::this_thread::sleep_for(LookPause);
        }
    }
}

void TSer2net::Stop() {
    if (Child <= 0) {
        return;
    }
    ::kill(Child, SIGCONT);
    ::kill(Child, SIGTERM);
    const Clock::time_point deadline = Clock::now() + StopTimeout;
    int status = 0;
    while (::waitpid(Child, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(Child, SIGKILL);
            ::waitpid(Child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(LookPause);
    }
    Child = -1;
}

void TSer2net::Freeze() {
    if (Child > 0) {
        ::kill(Child, SIGSTOP);
    }
}

void TSer2net::Thaw() {
    if (Child > 0) {
        ::kill(Child, SIGCONT);
    }
}
