#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

// The output of several lines at once, written from each line's thread. On a terminal one row
// per line, redrawn in place: the port, the converter under way, its phase (the line's last
// event), the share of its download and the time left. Otherwise each event is one whole line
// beginning with its port. Lines never mix.
class TLineBoard {
public:
    using Seconds = std::chrono::duration<double>;

    TLineBoard(std::ostream& out, bool terminal, std::vector<std::string> ports);

    // One whole line of the line's own output (without its end).
    void Event(std::size_t line, const std::string& text);
    void Converter(std::size_t line, int number, int count, int address);
    // The download's share done (0 to 1) and what is left of it; none between downloads.
    void Progress(std::size_t line, std::optional<double> share, std::optional<Seconds> left);
    // The rows stay as drawn last; what is written after begins on a line of its own.
    void Close();

private:
    struct TRow {
        std::string Converter;
        std::string Phase;
        std::optional<double> Share;
        std::optional<Seconds> Left;
    };
    using Clock = std::chrono::steady_clock;

    void Draw(); // the lock held
    std::string RowText(std::size_t line) const;

    std::mutex Lock;
    std::ostream& Out;
    bool Terminal;
    std::vector<std::string> Ports;
    std::vector<TRow> Rows;
    std::size_t PortWidth = 0;
    bool Drawn = false;
    bool Closed = false;
    Clock::time_point LastDraw{};
};

// A stream whose whole lines become one line's events on the board; what is left without an
// end of line is written when the stream goes.
class TBoardStream : public std::ostream {
public:
    TBoardStream(TLineBoard& board, std::size_t line);
    ~TBoardStream() override;

private:
    class TBuffer : public std::streambuf {
    public:
        TBuffer(TLineBoard& board, std::size_t line) : Board(board), Line(line) {}
        void Flush();

    protected:
        int_type overflow(int_type c) override;

    private:
        TLineBoard& Board;
        std::size_t Line;
        std::string Pending;
    };

    TBuffer Buffer;
};
