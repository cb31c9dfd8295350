#include "cli/Board.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Progress alone redraws the rows at most this often; an event redraws them at once.
constexpr std::chrono::milliseconds DrawPause{100};
// A phase longer than this is cut, so that a row stays one line of a terminal.
constexpr std::size_t PhaseWidth = 56;
constexpr std::size_t ConverterWidth = 30;
constexpr const char* Gap = "  ";

std::string Padded(std::string text, std::size_t width) {
    if (text.size() > width) {
        text.resize(width);
    }
    return text + std::string(width - text.size(), ' ');
}

std::string TimeText(std::chrono::duration<double> left) {
    const long seconds = std::lround(std::max(0.0, left.count()));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld left", seconds / 60, seconds % 60);
    return text;
}

} // namespace

TLineBoard::TLineBoard(std::ostream& out, bool terminal, std::vector<std::string> ports)
    : Out(out), Terminal(terminal), Ports(std::move(ports)), Rows(Ports.size()) {
    for (const std::string& port : Ports) {
        PortWidth = std::max(PortWidth, port.size());
    }
}

void TLineBoard::Event(std::size_t line, const std::string& text) {
    const std::lock_guard guard(Lock);
    if (!Terminal || Closed) {
        Out << Ports.at(line) << ": " << text << '\n' << std::flush;
        return;
    }
    Rows.at(line).Phase = text;
    Draw();
}

void TLineBoard::Converter(std::size_t line, int number, int count, int address) {
    const std::lock_guard guard(Lock);
    TRow& row = Rows.at(line);
    row.Converter = "converter " + std::to_string(number) + " of " + std::to_string(count) +
                    ", address " + std::to_string(address);
    row.Share.reset();
    row.Left.reset();
    if (Terminal && !Closed) {
        Draw();
    }
}

void TLineBoard::Progress(std::size_t line, std::optional<double> share,
                          std::optional<Seconds> left) {
    const std::lock_guard guard(Lock);
    TRow& row = Rows.at(line);
    row.Share = share;
    row.Left = left;
    if (Terminal && !Closed && Clock::now() - LastDraw >= DrawPause) {
        Draw();
    }
}

void TLineBoard::Close() {
    const std::lock_guard guard(Lock);
    if (Terminal && !Closed) {
        Draw();
    }
    Closed = true;
}

std::string TLineBoard::RowText(std::size_t line) const {
    const TRow& row = Rows[line];
    std::string text = Padded(Ports[line], PortWidth) + Gap +
                       Padded(row.Converter, ConverterWidth) + Gap + Padded(row.Phase, PhaseWidth);
    if (row.Share) {
        text += Gap + Padded(std::to_string(std::lround(100 * *row.Share)) + "%", 4);
    }
    if (row.Left) {
        text += Gap + TimeText(*row.Left);
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

void TLineBoard::Draw() {
    // Back to the first row, then every row over what it showed.
    if (Drawn) {
        Out << "\x1b[" << Rows.size() << 'F';
    }
    for (std::size_t line = 0; line < Rows.size(); ++line) {
        Out << "\x1b[2K" << RowText(line) << '\n';
    }
    Out << std::flush;
    Drawn = true;
    LastDraw = Clock::now();
}

TBoardStream::TBoardStream(TLineBoard& board, std::size_t line)
    : std::ostream(nullptr), Buffer(board, line) {
    rdbuf(&Buffer);
}

TBoardStream::~TBoardStream() {
    Buffer.Flush();
}

void TBoardStream::TBuffer::Flush() {
    if (!Pending.empty()) {
        Board.Event(Line, Pending);
        Pending.clear();
    }
}

TBoardStream::TBuffer::int_type TBoardStream::TBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    const char ch = traits_type::to_char_type(c);
    if (ch == '\n') {
        Board.Event(Line, Pending);
        Pending.clear();
    } else if (ch != '\r') {
        Pending += ch;
    }
    return c;
}
