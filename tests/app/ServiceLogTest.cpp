// The service log as many writers share it: the lines of every serial line's update, from
// threads of one fwloader and from other fwloader processes, land in one file.
#include "app/ServiceLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int ThreadsPerProcess = 8;
constexpr int Processes = 2;
constexpr int Writers = ThreadsPerProcess * Processes;
constexpr int EntriesPerWriter = 16;

std::string PortOf(int writer) {
    return "COM" + std::to_string(writer + 1);
}
int AddressOf(int writer) {
    return 100 + writer;
}
std::int64_t BytesOf(int entry) {
    return 4096 * (entry + 1);
}

std::string Repeated(const std::string& text, std::size_t size) {
    std::string result;
    while (result.size() < size) {
        result += text;
    }
    return result;
}

// Several KB per line, well past a pipe's atomic write and a page, so that a line written in
// pieces would be cut into by the others. Quotes, line ends and non-ASCII text must come out
// escaped, or a line would no longer be one line.
std::string MessageOf(int writer) {
    return PortOf(writer) + ": the download broke off. " +
           Repeated("Page " + std::to_string(writer) + " was not acknowledged by the boot loader; ",
                    5000);
}
std::string DetailOf(int writer) {
    return Repeated("Loader: \"timeout at 0x" + std::to_string(1000 + writer) +
                        "\"\n\tGerät antwortet nicht — retry; ",
                    3000);
}

TLogEntry EntryOf(int writer, int entry) {
    TUpdateInputs inputs;
    inputs.PortName = PortOf(writer);
    inputs.BaudText = "57600";
    inputs.ModbusAddressIndex = AddressOf(writer) - 1;
    inputs.User = "QA";
    TUpdateOutcome outcome;
    outcome.Result = TUpdateResult::Download;
    outcome.Message = MessageOf(writer);
    outcome.Detail = DetailOf(writer);
    outcome.Type = 0;
    outcome.SubType = 0;
    outcome.VersionBefore = 0x2105;
    outcome.Seconds = 37.4;
    outcome.Bytes = BytesOf(entry);
    return LogEntryOf("cli", inputs, outcome);
}

// One writer: says it is ready, waits until the gate opens (its write end closed in every
// process, so that every reader sees the end at once), then appends its entries.
std::string AppendAll(const std::string& log, int writer, int gate,
                      const std::function<void()>& ready) {
    ready();
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(gate, &byte, 1)) != 0) {
        if (got < 0 && errno != EINTR) {
            return "gate: " + std::string(std::strerror(errno));
        }
    }
    for (int entry = 0; entry < EntriesPerWriter; ++entry) {
        std::string error;
        if (!AppendToServiceLog(log, EntryOf(writer, entry), error)) {
            return PortOf(writer) + ": " + error;
        }
    }
    return {};
}

class ServiceLogTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fwl-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Folder = pattern;
        Log = (Folder / ServiceLogName).string();
    }
    void TearDown() override { fs::remove_all(Folder); }

    fs::path Folder;
    std::string Log;
};

} // namespace

// Each update appends one whole line; neither the threads of one fwloader nor another fwloader
// writing at the same moment may cut into it or lose it.
TEST_F(ServiceLogTest, WholeLinesFromEightThreadsInEachOfTwoProcessesAppendingAtOnce) {
    int gate[2];
    int ready[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(ready), 0);

    // Forked while this process has no other threads; the child's writers are 8 to 15.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 3;
        try {
            ::close(gate[1]);
            ::close(ready[0]);
            std::vector<std::string> errors(ThreadsPerProcess);
            std::vector<std::thread> threads;
            for (int t = 0; t < ThreadsPerProcess; ++t) {
                threads.emplace_back([&, t] {
                    errors[t] = AppendAll(Log, ThreadsPerProcess + t, gate[0],
                                          [&] { (void)!::write(ready[1], "r", 1); });
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            status = 0;
            for (const auto& error : errors) {
                status = error.empty() ? status : 1;
            }
        } catch (...) {
            status = 2;
        }
        ::_exit(status);
    }

    ::close(ready[1]);
    std::latch own(ThreadsPerProcess);
    std::vector<std::string> errors(ThreadsPerProcess);
    std::vector<std::thread> threads;
    for (int t = 0; t < ThreadsPerProcess; ++t) {
        threads.emplace_back(
            [&, t] { errors[t] = AppendAll(Log, t, gate[0], [&] { own.count_down(); }); });
    }
    own.wait();
    // The child's writers are ready when 8 bytes have come; an end before that means it died,
    // and the gate opens anyway so that nothing waits forever.
    int childReady = 0;
    char bytes[ThreadsPerProcess];
    while (childReady < ThreadsPerProcess) {
        const ssize_t got = ::read(ready[0], bytes, sizeof bytes - childReady);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
        childReady += got > 0 ? static_cast<int>(got) : 0;
    }
    ::close(gate[1]);
    for (auto& thread : threads) {
        thread.join();
    }
    ::close(gate[0]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(childReady, ThreadsPerProcess);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    for (const auto& error : errors) {
        EXPECT_EQ(error, "");
    }

    std::ifstream in(Log, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    // Per writer, the bytes fields of its lines in the order of the file: a thread's appends
    // follow one another.
    std::map<std::string, std::vector<std::int64_t>> seen;
    int lines = 0;
    int broken = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lines;
        const auto json = nlohmann::json::parse(line, nullptr, false);
        const auto port = json.is_object() ? json.find("port") : json.end();
        if (!json.is_object() || port == json.end() || !port->is_string()) {
            if (++broken <= 3) {
                ADD_FAILURE() << "line " << lines << " (" << line.size()
                              << " bytes) is no log entry: " << line.substr(0, 200);
            }
            continue;
        }
        const std::string name = port->get<std::string>();
        int writer = 0;
        while (writer < Writers && PortOf(writer) != name) {
            ++writer;
        }
        if (writer == Writers) {
            ADD_FAILURE() << "line " << lines << " names port " << name;
            continue;
        }
        EXPECT_EQ(json.value("address", -1), AddressOf(writer)) << "line " << lines;
        EXPECT_EQ(json.value("message", ""), MessageOf(writer)) << "line " << lines;
        EXPECT_EQ(json.value("detail", ""), DetailOf(writer)) << "line " << lines;
        seen[name].push_back(json.value("bytes", std::int64_t{-1}));
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(lines, Writers * EntriesPerWriter);
    EXPECT_GT(text.size() / lines, 8000U); // the lines are as long as intended

    std::vector<std::int64_t> expected;
    for (int entry = 0; entry < EntriesPerWriter; ++entry) {
        expected.push_back(BytesOf(entry));
    }
    for (int writer = 0; writer < Writers; ++writer) {
        EXPECT_EQ(seen[PortOf(writer)], expected) << PortOf(writer);
    }
}
