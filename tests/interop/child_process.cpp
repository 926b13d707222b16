/*
 * Runs a program as a child whose standard output and error go into a pipe, which a reader thread
 * appends to a string under a mutex for callers to poll or copy. The child gets this process's
 * environment with the given names replaced, and its own process group. wait reaps it within a
 * patience; stop sends SIGTERM, waits about 2 s, then sends SIGKILL. The destructor stops the
 * child, joins the reader and closes the pipe.
 */
#include "tests/interop/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kestavox::interop {

namespace {

using clock = std::chrono::steady_clock;

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env) {
    int fds[2];
    // On empty argv or a failed pipe no child is started and no reader thread runs.
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // This process's environment with `env` put over it.
    std::vector<std::string> entries;
    for (char** e = ::environ; *e; ++e) {
        const std::string entry = *e;
        // The name is the text before the first '='. With env {PATH: /x}, an inherited PATH=/bin
        // is dropped and only PATH=/x is added below.
        if (env.count(entry.substr(0, entry.find('='))) == 0)
            entries.push_back(entry);
    }
    for (const auto& [name, value] : env)
        entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers point into the strings in entries, which stay in scope until the spawn is
    // done.
    for (std::string& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child: output into the pipe, its own process group (a terminal's Ctrl-C stays with
    // the test).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's group id its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&m_pid, args[0], &actions, &attr, args.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the reader sees end of file once every copy held by the
    // child side is closed.
    close(fds[1]);
    if (m_pid < 0) {
        close(fds[0]);
        return;
    }
    m_out = fds[0];
    m_reader = std::thread([this] {
        char buf[4096];
        ssize_t n;
        // Reading goes on through EINTR, which appends nothing, and stops at end of file or any
        // other error.
        while ((n = read(m_out, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_output.append(buf, static_cast<size_t>(n));
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    });
}

ChildProcess::~ChildProcess() {
    stop();
    if (m_reader.joinable())
        m_reader.join();
    if (m_out >= 0)
        close(m_out);
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::seconds patience) {
    const auto give_up = clock::now() + patience;
    while (clock::now() < give_up) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_output.find(text) != std::string::npos)
                return true;
            // Text already read is checked before closure, so output that arrived just before the
            // pipe closed still counts.
            if (m_closed)
                return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int ChildProcess::wait(std::chrono::seconds patience) {
    if (m_pid <= 0)
        return -1;
    const auto give_up = clock::now() + patience;
    while (!m_reaped) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            // A child ended by a signal gives -1, the same value as a timeout.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        // On a waitpid error or timeout the child is stopped, and the reader is left for the
        // destructor to join.
        if (r < 0 || clock::now() >= give_up) {
            stop();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The output is complete once the pipe is closed.
    if (m_reader.joinable())
        m_reader.join();
    return m_status;
}

int ChildProcess::interrupt(std::chrono::seconds patience) {
    if (m_pid > 0 && !m_reaped)
        kill(m_pid, SIGINT);
    return wait(patience);
}

std::string ChildProcess::output() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}

void ChildProcess::stop() {
    if (m_pid <= 0 || m_reaped)
        return;
    // This program only: by its own id, first asked, then told.
    kill(m_pid, SIGTERM);
    // 200 polls of 10 ms allow about 2 s for SIGTERM to work.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_reaped = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_reaped = true;
}

int run_command(const std::vector<std::string>& argv, std::string& output,
                std::chrono::seconds patience) {
    ChildProcess p(argv);
    // The output is complete only when the wait succeeded; after a timeout it holds whatever had
    // been read.
    const int status = p.wait(patience);
    output = p.output();
    return status;
}

} // namespace kestavox::interop
