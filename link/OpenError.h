#pragma once

#include <string>

// Why the last Open failed, for a front end that says more than "couldn't open".
enum class TOpenFailure {
    None,             // the port opened, or no open was tried
    NotComName,       // the port name is no "COMn"
    NoDevice,         // nothing at the device path
    PermissionDenied, // Detail names the group that owns the device, where there is one
    InUse,            // another program holds the device
    NotSerial,        // the path is no serial device
    Baudrate,         // the device cannot run at the baud rate
    Network,          // a port on a device server: Detail says why ("connection refused")
    Other             // Detail holds the system's text
};

struct TOpenError {
    TOpenFailure Kind = TOpenFailure::None;
    std::string Detail;
};
