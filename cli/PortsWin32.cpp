// The COM ports of a Windows system, as the registry lists them.
#include "cli/Ports.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>
#include <windows.h>

namespace {

constexpr const char* SerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// Value names are kernel device names (\Device\Serial0), their data the COM names.
constexpr DWORD NameChars = 256;
constexpr DWORD DataBytes = 256;
constexpr const char* DevicePrefix = "\\\\.\\";
// The FTDI driver's devices, each with its instances; an instance's Device Parameters hold its
// COM name (PortName) and its latency timer in milliseconds (LatencyTimer).
constexpr const char* FtdiBusKey = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
constexpr const char* ParametersKey = "\\Device Parameters";

struct TKeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using TKey = std::unique_ptr<std::remove_pointer_t<HKEY>, TKeyCloser>;

struct THandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using THandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, THandleCloser>;

TKey OpenKey(HKEY parent, const std::string& name) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
        return nullptr;
    }
    return TKey(opened);
}

std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[NameChars];
        DWORD nameLength = NameChars;
        const LONG result =
            RegEnumKeyExA(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result == ERROR_SUCCESS) {
            names.emplace_back(name, nameLength);
        }
    }
    return names;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The latency timer of each FTDI port by its COM name in capitals.
std::map<std::string, int> FtdiLatencies() {
    std::map<std::string, int> latencies;
    const TKey bus = OpenKey(HKEY_LOCAL_MACHINE, FtdiBusKey);
    if (!bus) {
        return latencies; // no FTDI driver
    }
    for (const std::string& device : SubkeyNames(bus.get())) {
        const TKey instances = OpenKey(bus.get(), device);
        if (!instances) {
            continue;
        }
        for (const std::string& instance : SubkeyNames(instances.get())) {
            const TKey parameters = OpenKey(instances.get(), instance + ParametersKey);
            if (!parameters) {
                continue;
            }
            BYTE portName[DataBytes];
            DWORD size = DataBytes - 1;
            DWORD type = 0;
            if (RegQueryValueExA(parameters.get(), "PortName", nullptr, &type, portName, &size) !=
                    ERROR_SUCCESS ||
                type != REG_SZ) {
                continue;
            }
            portName[size] = 0;
            DWORD latency = 0;
            size = sizeof(latency);
            if (RegQueryValueExA(parameters.get(), "LatencyTimer", nullptr, &type,
                                 reinterpret_cast<BYTE*>(&latency), &size) == ERROR_SUCCESS &&
                type == REG_DWORD) {
                latencies.emplace(Upper(reinterpret_cast<const char*>(portName)),
                                  static_cast<int>(latency));
            }
        }
    }
    return latencies;
}

unsigned long ComNumber(const TPortInfo& port) {
    const std::string name = port.Path.substr(std::char_traits<char>::length(DevicePrefix));
    return std::strtoul(name.c_str() + std::min<std::size_t>(3, name.size()), nullptr, 10);
}

// A port that another program holds cannot be opened: tried, and closed again at once.
void CheckAccess(TPortInfo& port) {
    const HANDLE handle = CreateFileA(port.Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        port.Denied = error == ERROR_ACCESS_DENIED ? "in use" : "error " + std::to_string(error);
        return;
    }
    const THandle opened(handle);
    port.MayOpen = true;
}

} // namespace

std::vector<TPortInfo> ListPorts(const TPortsOptions& /*options*/) {
    std::vector<TPortInfo> ports;
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SerialCommKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) {
        return ports; // no serial port at all
    }
    const TKey key(opened);
    const std::map<std::string, int> latencies = FtdiLatencies();
    for (DWORD index = 0;; ++index) {
        char name[NameChars];
        DWORD nameLength = NameChars;
        BYTE data[DataBytes];
        DWORD dataLength = DataBytes - 1;
        DWORD type = 0;
        const LONG result =
            RegEnumValueA(key.get(), index, name, &nameLength, nullptr, &type, data, &dataLength);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        data[dataLength] = 0;
        TPortInfo port;
        const std::string com = reinterpret_cast<const char*>(data);
        port.Path = DevicePrefix + com;
        if (const auto found = latencies.find(Upper(com)); found != latencies.end()) {
            port.LatencyMs = found->second;
        }
        CheckAccess(port);
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const TPortInfo& a, const TPortInfo& b) { return ComNumber(a) < ComNumber(b); });
    return ports;
}

std::string LatencyAdvice() {
    return "To set 1 ms: Device Manager, the port's Properties, Port Settings, Advanced, Latency "
           "Timer (1 ms).";
}
