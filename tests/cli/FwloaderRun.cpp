#include "tests/cli/FwloaderRun.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Far beyond the slowest run here (an update that waits out the activation write's two tries
// and a connect that waits out two more), even under the sanitizers on a busy machine.
constexpr auto RunTimeout = 120s;

// A copy of fwloader in a folder of its own that every user may enter: the build tree may lie
// under a folder that only its owner can reach. Removed when the tests end.
class TReachableCopy {
public:
    TReachableCopy() {
        std::string folder = std::filesystem::temp_directory_path() / "fwloader-XXXXXX";
        if (mkdtemp(folder.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        Folder = folder;
        std::filesystem::permissions(
            Folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
        std::filesystem::copy_file(FWLOADER, Folder / "fwloader");
    }
    ~TReachableCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }
    TReachableCopy(const TReachableCopy&) = delete;
    TReachableCopy& operator=(const TReachableCopy&) = delete;
    std::string Program() const { return Folder / "fwloader"; }

private:
    std::filesystem::path Folder;
};

// Far beyond the time a child takes to take a signal that is sent to it.
constexpr auto SignalTakenTimeout = 30s;
constexpr auto SignalLook = 1ms;

struct TStarted {
    pid_t Pid = -1;
    int Out = -1;
    int Err = -1;
};

// Starts fwloader with both streams on pipes. With a user id the child gives up its rights
// first, as a technician's own account would run it, and runs a copy that user can reach.
TStarted Start(const std::vector<std::string>& args, std::optional<uid_t> user) {
    const auto reachable = [] {
        static const TReachableCopy copy;
        return copy.Program();
    };
    std::vector<std::string> all{user ? reachable() : std::string(FWLOADER)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. Ctrl-C's signals reach the
        // program as they do one a shell starts in the foreground, whatever the test runner
        // ignores or blocks (a shell without job control ignores SIGINT in what it starts).
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) {
            _exit(126);
        }
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + all[0]);
    }
    return {pid, out[0], err[0]};
}

// Collects both streams until they close, then the child's end. `ended` runs once the child
// has ended but before it is reaped: until then its pid cannot be another process's.
TRun Collect(const TStarted& child, const std::function<void()>& ended = {}) {
    TRun run;
    pollfd ends[2] = {{child.Out, POLLIN, 0}, {child.Err, POLLIN, 0}};
    std::string* texts[2] = {&run.Out, &run.Err};
    const auto deadline = std::chrono::steady_clock::now() + RunTimeout;
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(ends, 2, static_cast<int>(left.count())) <= 0) {
            kill(child.Pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd >= 0 && ends[i].revents != 0) {
                char chunk[4096];
                const ssize_t n = read(ends[i].fd, chunk, sizeof chunk);
                if (n > 0) {
                    texts[i]->append(chunk, static_cast<std::size_t>(n));
                } else {
                    close(ends[i].fd);
                    ends[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (const pollfd& end : ends) {
        if (end.fd >= 0) {
            close(end.fd);
        }
    }
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child.Pid), &info, WEXITED | WNOWAIT);
    if (ended) {
        ended();
    }
    int status = 0;
    waitpid(child.Pid, &status, 0);
    run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Whether the signal waits in the process, for the process or one of its threads.
bool Pending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long bit = 1ULL << (signal - 1);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
            if ((std::stoull(line.substr(line.find(':') + 1), nullptr, 16) & bit) != 0) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

TRun Fwloader(const std::vector<std::string>& args, std::optional<uid_t> user) {
    return Collect(Start(args, user));
}

struct TFwloaderChild::TState {
    pid_t Pid = -1;
    std::mutex Lock;
    bool Ended = false; // once set the pid may be reaped and taken by another process
    std::future<TRun> Run;
};

TFwloaderChild::TFwloaderChild(const std::vector<std::string>& args)
    : State(std::make_shared<TState>()) {
    const TStarted child = Start(args, std::nullopt);
    State->Pid = child.Pid;
    State->Run = std::async(std::launch::async, [child, state = State] {
        return Collect(child, [&state] {
            const std::lock_guard guard(state->Lock);
            state->Ended = true;
        });
    });
}

TFwloaderChild::~TFwloaderChild() {
    if (State->Run.valid()) {
        {
            const std::lock_guard guard(State->Lock);
            if (!State->Ended) {
                kill(State->Pid, SIGKILL);
            }
        }
        State->Run.wait();
    }
}

bool TFwloaderChild::Signal(int signal) {
    {
        const std::lock_guard guard(State->Lock);
        if (State->Ended) {
            return true;
        }
        kill(State->Pid, signal);
    }
    const auto deadline = std::chrono::steady_clock::now() + SignalTakenTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            const std::lock_guard guard(State->Lock);
            if (State->Ended || !Pending(State->Pid, signal)) {
                return true;
            }
        }
        std::this_thread::sleep_for(SignalLook);
    }
    return false;
}

TRun TFwloaderChild::Wait() {
    return State->Run.get();
}

// The flash file a simulator wrote at its end holds, from 0x4000 on, srecord's image of the
// carried firmware; the file is removed.
bool FlashHoldsTheFirmware(const std::string& flashFile) {
    std::ifstream flashIn(flashFile, std::ios::binary);
    const std::string flash{std::istreambuf_iterator<char>(flashIn), {}};
    std::ifstream imageIn(FWL_FIRMWARE_IMAGE, std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(imageIn), {}};
    std::filesystem::remove(flashFile);
    return flash.size() == 0x10000 && image.size() == 0xC000 &&
           flash.compare(0x4000, image.size(), image) == 0;
}

std::vector<std::string> LogLines(const std::string& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}
