#include "sim/Flash.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

std::uint32_t WordIndex(std::uint32_t address) {
    return (address & (FlashBytes - 1)) / 2;
}

std::array<std::uint8_t, 2> BytesOf(std::uint16_t word, ByteOrder order) {
    const auto low = static_cast<std::uint8_t>(word & 0xFF);
    const auto high = static_cast<std::uint8_t>(word >> 8);
    if (order == ByteOrder::Memory) {
        return {low, high};
    }
    return {high, low};
}

void AppendHexByte(std::string& text, std::uint8_t byte, std::uint8_t& sum) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    text += Digits[byte >> 4];
    text += Digits[byte & 0xF];
    sum = static_cast<std::uint8_t>(sum + byte);
}

void AppendRecord(std::string& text, std::uint8_t type, std::uint16_t address,
                  std::span<const std::uint8_t> data) {
    std::uint8_t sum = 0;
    text += ':';
    AppendHexByte(text, static_cast<std::uint8_t>(data.size()), sum);
    AppendHexByte(text, static_cast<std::uint8_t>(address >> 8), sum);
    AppendHexByte(text, static_cast<std::uint8_t>(address & 0xFF), sum);
    AppendHexByte(text, type, sum);
    for (std::uint8_t byte : data) {
        AppendHexByte(text, byte, sum);
    }
    std::uint8_t ignored = 0;
    AppendHexByte(text, static_cast<std::uint8_t>(0x100 - sum), ignored);
    text += '\n';
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

constexpr std::uint8_t DataRecord = 0x00;
constexpr std::uint8_t EndRecord = 0x01;
constexpr std::size_t RecordOverhead = 5; // count, address (two bytes), type, checksum
constexpr std::size_t RecordData = 4;     // where the data bytes start
constexpr std::int16_t NotGiven = -1;

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The bytes of one record line; the text of what is wrong with it, or nothing.
std::string DecodeRecord(const std::string& line, std::vector<std::uint8_t>& bytes) {
    if (line[0] != ':') {
        return "a record starts with ':'";
    }
    if (line.size() % 2 == 0) {
        return "odd number of hex digits";
    }
    bytes.clear();
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const int high = HexValue(line[i]);
        const int low = HexValue(line[i + 1]);
        if (high < 0 || low < 0) {
            // Built up in steps: GCC 12 sees a false overlap in "'" + std::string at -O3.
            std::string text(1, '\'');
            text += line.substr(i, 2);
            text += "' is no hex byte";
            return text;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    if (bytes.size() < RecordOverhead || bytes[0] + RecordOverhead != bytes.size()) {
        return "the record's length does not match its byte count";
    }
    std::uint8_t sum = 0;
    for (std::uint8_t byte : bytes) {
        sum = static_cast<std::uint8_t>(sum + byte);
    }
    if (sum != 0) {
        return "checksum wrong";
    }
    return {};
}

[[noreturn]] void FailAt(const std::string& path, std::size_t line, const std::string& what) {
    throw std::runtime_error(path + ", line " + std::to_string(line) + ": " + what);
}

} // namespace

Segment SegmentAt(std::uint16_t address) {
    if (address >= InfoStart && address < InfoEnd) {
        return {address & ~(InfoSegment - 1), InfoSegment};
    }
    Segment segment{address & ~(MainSegment - 1), MainSegment};
    if (segment.start == InfoStart) {
        segment.start = InfoEnd;
        segment.size = MainSegment - (InfoEnd - InfoStart);
    }
    return segment;
}

Flash::Flash() {
    Cells.fill(Blank);
}

std::uint16_t Flash::Read(std::uint16_t address) const {
    return Cells[WordIndex(address)];
}

Segment Flash::Erase(std::uint16_t address) {
    const Segment segment = SegmentAt(address);
    for (std::uint32_t a = segment.start; a < segment.start + segment.size; a += 2) {
        Cells[WordIndex(a)] = Blank;
    }
    if (StuckAtZero && *StuckAtZero * 2 >= segment.start &&
        *StuckAtZero * 2 < segment.start + segment.size) {
        Cells[*StuckAtZero] = 0x0000;
    }
    return segment;
}

void Flash::Program(std::uint16_t address, std::uint16_t value) {
    const std::uint32_t index = WordIndex(address);
    if (Unprogrammable == index) {
        return;
    }
    Cells[index] &= value;
}

void Flash::Load(std::uint16_t address, std::span<const std::uint16_t> words) {
    std::uint32_t a = address;
    for (std::uint16_t word : words) {
        Cells[WordIndex(a)] = word;
        a += 2;
    }
}

bool Flash::IsBlank(std::uint32_t address, std::uint32_t bytes) const {
    for (std::uint32_t a = address; a < address + bytes; a += 2) {
        if (Cells[WordIndex(a)] != Blank) {
            return false;
        }
    }
    return true;
}

void Flash::SetStuckAtZero(std::uint16_t address) {
    StuckAtZero = WordIndex(address);
    Cells[*StuckAtZero] = 0x0000;
}

void Flash::SetUnprogrammable(std::uint16_t address) {
    Unprogrammable = WordIndex(address);
}

std::string ToIntelHex(const Flash& flash, ByteOrder order) {
    constexpr std::uint32_t RowBytes = 16;
    std::string text;
    for (std::uint32_t row = 0; row < FlashBytes; row += RowBytes) {
        if (flash.IsBlank(row, RowBytes)) {
            continue;
        }
        std::array<std::uint8_t, RowBytes> data{};
        for (std::uint32_t i = 0; i < RowBytes; i += 2) {
            const auto pair = BytesOf(flash.Read(static_cast<std::uint16_t>(row + i)), order);
            data[i] = pair[0];
            data[i + 1] = pair[1];
        }
        AppendRecord(text, 0x00, static_cast<std::uint16_t>(row), data);
    }
    AppendRecord(text, 0x01, 0, {});
    return text;
}

std::vector<std::uint8_t> ToBinary(const Flash& flash, ByteOrder order) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(FlashBytes);
    for (std::uint16_t word : flash.Words()) {
        const auto pair = BytesOf(word, order);
        bytes.insert(bytes.end(), pair.begin(), pair.end());
    }
    return bytes;
}

bool WriteFlashFile(const Flash& flash, const std::string& path, FileFormat format, ByteOrder order,
                    std::string& error) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bool written = false;
    if (format == FileFormat::IntelHex) {
        const std::string text = ToIntelHex(flash, order);
        written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    } else {
        const auto bytes = ToBinary(flash, order);
        written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    }
    if (!written || std::fclose(file.release()) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<ImageWord> ReadIntelHex(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    std::vector<std::int16_t> bytes(FlashBytes, NotGiven);
    std::vector<std::uint8_t> record;
    std::string line;
    std::size_t number = 0;
    bool ended = false;
    while (std::getline(in, line)) {
        ++number;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (ended) {
            FailAt(path, number, "a record after the end-of-file record");
        }
        if (const std::string wrong = DecodeRecord(line, record); !wrong.empty()) {
            FailAt(path, number, wrong);
        }
        const std::size_t count = record[0];
        const std::uint32_t address = static_cast<std::uint32_t>(record[1] << 8 | record[2]);
        const std::uint8_t type = record[3];
        if (type == EndRecord) {
            if (count != 0) {
                FailAt(path, number, "an end-of-file record with data");
            }
            ended = true;
        } else if (type == DataRecord) {
            if (address + count > FlashBytes) {
                FailAt(path, number, "data beyond 0xFFFF");
            }
            for (std::size_t k = 0; k < count; ++k) {
                bytes[address + k] = record[RecordData + k];
            }
        } else {
            char text[80];
            std::snprintf(text, sizeof text,
                          "record type %02X (only 00, data, and 01, end of file, are read)", type);
            FailAt(path, number, text);
        }
    }
    if (in.bad()) {
        throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    if (!ended) {
        FailAt(path, number + 1, "the end-of-file record is missing");
    }
    std::vector<ImageWord> words;
    const auto byteAt = [&bytes](std::uint32_t a) {
        return static_cast<unsigned>(bytes[a] == NotGiven ? 0xFF : bytes[a]);
    };
    for (std::uint32_t a = 0; a < FlashBytes; a += 2) {
        if (bytes[a] != NotGiven || bytes[a + 1] != NotGiven) {
            words.push_back({static_cast<std::uint16_t>(a),
                             static_cast<std::uint16_t>(byteAt(a) << 8 | byteAt(a + 1))});
        }
    }
    return words;
}

} // namespace sim
