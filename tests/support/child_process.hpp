// Runs a piece of test code in a forked copy of the test process, for code
// that ends the process or needs a process of its own (another user id,
// lowered limits).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace wghost::test {

struct ChildRun {
    int waitStatus = -1;
    bool timedOut = false;  // killed for running too long
    std::string out;
    std::string err;

    bool exitedWith(int code) const {
        return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == code;
    }
};

// How a run ended, for a failure message.
inline std::string describe(const ChildRun& run) {
    return (run.timedOut ? "killed after its time ran out; " : "") + std::string("wait status ") +
           std::to_string(run.waitStatus) + ", stderr: " + run.err;
}

inline std::string readUntilEnd(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count > 0) {
            text.append(chunk, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return text;
        }
    }
}

// Runs `body` in a child whose standard output and error go to pipes, and
// returns how the child ended and what it wrote. The child exits 0 when
// `body` returns and 125 when it throws, so that it never goes on running the
// test suite. Meant for short output: standard output is read to its end
// before standard error.
inline ChildRun runInChild(const std::function<void()>& body) {
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        for (const int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            close(fd);
        }
        try {
            body();
        } catch (...) {
            std::fputs("child: body threw\n", stderr);
            std::fflush(nullptr);
            _exit(125);
        }
        std::fflush(nullptr);
        _exit(0);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    ChildRun result;
    result.out = readUntilEnd(outPipe[0]);
    result.err = readUntilEnd(errPipe[0]);
    close(outPipe[0]);
    close(errPipe[0]);
    while (waitpid(child, &result.waitStatus, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace wghost::test
