// Runs a piece of a test in a forked child and judges how it ended: the child reports its
// failed expectations through a pipe, ends with a normal exit (so that the exit handlers and
// static destructors run there), and an alarm ends it should it hang in a call or in its exit.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <cstring>

#include <gtest/gtest.h>

namespace kestavox::test {

// What the child writes its failures into, one line each.
struct ChildReport {
    std::string failures;
    void expect(bool ok, const std::string& what) {
        if (!ok)
            failures += what + "\n";
    }
};

struct ChildEnd {
    std::string failures; // as reported by the child
    std::string stderr_text;
    int status = 0; // as waitpid gives it
    bool exited_normally() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    std::string how() const {
        if (WIFEXITED(status))
            return "exit " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status))
            return std::string("signal ") + strsignal(WTERMSIG(status)) +
                   (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
        return "status " + std::to_string(status);
    }
};

// Seconds a child may take for its calls and its exit together: its calls answer at once or not
// at all, so only a hang takes this long.
constexpr unsigned k_child_patience_s = 20;

// Forks; the child runs `body` with its standard error going to `stderr_file`, writes its
// report and calls exit(0). The parent waits for it.
inline ChildEnd run_in_forked_child(const std::function<void(ChildReport&)>& body,
                                    const std::string& stderr_file) {
    ChildEnd end;
    int report_pipe[2];
    if (pipe(report_pipe) != 0) {
        ADD_FAILURE() << "pipe";
        return end;
    }
    // The test's own output still buffered would be written again by the child's exit (only
    // its own: what the library has buffered is the library's to look after).
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork";
        return end;
    }
    if (child == 0) {
        alarm(k_child_patience_s);
        close(report_pipe[0]);
        const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        ChildReport report;
        body(report);
        size_t done = 0;
        while (done < report.failures.size()) {
            const ssize_t n =
                write(report_pipe[1], report.failures.data() + done, report.failures.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(report_pipe[1]);
        std::exit(0);
    }
    close(report_pipe[1]);
    char buf[512];
    for (ssize_t n; (n = read(report_pipe[0], buf, sizeof(buf))) > 0;)
        end.failures.append(buf, static_cast<size_t>(n));
    close(report_pipe[0]);
    while (waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
    }
    if (FILE* f = std::fopen(stderr_file.c_str(), "r")) {
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;)
            end.stderr_text.append(buf, n);
        std::fclose(f);
    }
    return end;
}

} // namespace kestavox::test
