#include "tests/cli/FwloaderRun.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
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

} // namespace

// Runs fwloader with the arguments and collects both streams until it ends. With a user id
// the child gives up its rights first, as a technician's own account would run it, and runs a
// copy that user can reach.
TRun Fwloader(const std::vector<std::string>& args, std::optional<uid_t> user) {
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
        // Only async-signal-safe calls between fork and exec.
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

    TRun run;
    pollfd ends[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.Out, &run.Err};
    const auto deadline = std::chrono::steady_clock::now() + RunTimeout;
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(ends, 2, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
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
    int status = 0;
    waitpid(pid, &status, 0);
    run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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
