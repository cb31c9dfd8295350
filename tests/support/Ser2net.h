#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Debian's ser2net as the device server in front of a serial line, for tests that reach a
// converter across the network. It runs in the foreground with a configuration of its own, one
// connection per entry on 127.0.0.1 and a free port, and is ended by its pid.
//
//     TSimOnPty sim(...);
//     TSer2net server({{.Device = sim.SlavePath()}});
//     ... fwloader --port server.Url(0) ...
//
// The constructor returns once ser2net listens on every port; it throws std::runtime_error when
// ser2net is missing or does not come up.
struct TSer2netConnection {
    std::string Device;           // the serial line it serves, a pty's slave path
    bool Rfc2217 = true;          // Telnet with RFC 2217, else raw TCP
    std::string Line = "9600n81"; // the line's settings until a client sets others
    bool Tuned = true;            // a buffer that holds a whole reply, no delay between bytes
};

class TSer2net {
public:
    explicit TSer2net(const std::vector<TSer2netConnection>& connections);
    ~TSer2net();
    TSer2net(const TSer2net&) = delete;
    TSer2net& operator=(const TSer2net&) = delete;

    int Port(std::size_t connection = 0) const { return Ports.at(connection); }
    // "rfc2217://127.0.0.1:PORT" or "socket://127.0.0.1:PORT".
    std::string Url(std::size_t connection = 0) const;

    // Ends ser2net (SIGTERM, then SIGKILL after a while): every connection drops.
    void Stop();
    // Starts it again on the same ports.
    void Start();
    // Holds it (SIGSTOP): the kernel still accepts connections, but nothing answers.
    void Freeze();
    void Thaw();

    // The program: $FWL_SER2NET, else ser2net from the PATH or /usr/sbin.
    static std::string ProgramPath();

private:
    std::vector<TSer2netConnection> Connections;
    std::vector<int> Ports;
    std::string ConfigPath;
    pid_t Child = -1;
};

// A free TCP port on 127.0.0.1 at the moment of the call.
int FreeLoopbackPort();
