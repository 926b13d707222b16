// The statistics reader program (its path in KVOX_STAT_READER) run by a test, with its
// standard output and error in pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Runs the statistics reader as a child through posix_spawn, with its standard output and error
// sent into two pipes whose read ends the parent keeps. A test calls pump again and again: each
// call waits up to the given time for output, appends whatever arrived, and checks without
// blocking whether the child has exited, reading out everything left once it has. The destructor
// kills and reaps a child that was not yet seen to exit, then closes both read ends.
extern char** environ;

namespace kestavox::test {

class ReaderProcess {
public:
    explicit ReaderProcess(std::vector<std::string> args) {
        // The program path becomes argv[0], so the same array supplies both the path to spawn and
        // the argument vector.
        args.insert(args.begin(), KVOX_STAT_READER);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        // If either pipe cannot be made, m_pid stays -1 and started() reports false.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write ends so that reads see end of file once the child exits;
        // otherwise the final drain in pump could block.
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~ReaderProcess() {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Collects output for up to `ms`; true once the program has exited.
    bool pump(int ms) {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        // revents is only read after poll reports ready descriptors, so a timeout appends nothing.
        if (poll(fds, 2, ms) > 0) {
            read_from(m_out, fds[0].revents, m_stdout);
            read_from(m_err, fds[1].revents, m_stderr);
        }
        int status = 0;
        if (!m_exited && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            // Passing POLLIN forces a read attempt on each pipe; the loop stops once neither read
            // returns bytes, which happens after the child's output is used up.
            while (read_from(m_out, POLLIN, m_stdout) || read_from(m_err, POLLIN, m_stderr)) {
            }
        }
        return m_exited;
    }
    int status() const { return m_status; }
    // The signal that ended the program, 0 when it exited.
    int signal() const { return m_signal; }
    const std::string& out() const { return m_stdout; }
    const std::string& err() const { return m_stderr; }

private:
    // One read of at most 4096 bytes; returns true only when bytes arrived, so a hang-up on an
    // empty pipe gives false.
    static bool read_from(int fd, short revents, std::string& to) {
        if (!(revents & (POLLIN | POLLHUP)))
            return false;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0)
            to.append(buf, static_cast<size_t>(n));
        return n > 0;
    }

    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    bool m_exited = false;
    int m_status = -1;
    int m_signal = 0;
    std::string m_stdout, m_stderr;
};

} // namespace kestavox::test
