// A program the interoperation tests start (often inside a network namespace, through
// `ip netns exec`): its output collected as it comes, waited for with a deadline, and ended
// by its own process id when the test is done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestavox::interop {

class ChildProcess {
public:
    // Starts `argv` with `env` added to this process's environment; standard output and
    // standard error both go to output().
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    // Waits until the output holds `text`; false when the program ended or the time ran out
    // first.
    bool wait_for_output(const std::string& text, std::chrono::seconds patience);
    // Waits for the program to end; its exit status, or -1 when it did not end in time (it
    // is then stopped) or was ended by a signal.
    int wait(std::chrono::seconds patience);
    // Asks the program to end (SIGINT, as Ctrl-C), then waits as wait() does.
    int interrupt(std::chrono::seconds patience);
    std::string output();

private:
    void stop();

    pid_t m_pid = -1;
    int m_out = -1;
    std::thread m_reader;
    std::mutex m_mutex; // guards m_output and m_closed
    std::string m_output;
    bool m_closed = false;
    int m_status = -1;
    bool m_reaped = false;
};

// The whole output of a short command, and its exit status.
int run_command(const std::vector<std::string>& argv, std::string& output,
                std::chrono::seconds patience = std::chrono::seconds(60));

} // namespace kestavox::interop
