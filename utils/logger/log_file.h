#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace kestavox {

// The log file lies in a folder that other users may write to (/tmp by default), under a name
// they can guess. So it is opened without following a symbolic link, and never into an entry
// another user made: the process writes only into a file it creates itself (mode 0600), a
// regular file of its own user that has no other name (its log of a start-up earlier in the
// same second), or a character device such as /dev/null.
struct LogFileOpen {
    int fd = -1;
    // The name holds an entry that must not take the log.
    bool taken = false;
    // Why the file could not be opened, for the failure message.
    std::string error;
};

LogFileOpen open_log_file(const std::string& path);
// A new file beside `path`, named like it with a random part before its extension
// (/tmp/a.log: /tmp/a.XXXXXX.log); `created` receives its name.
LogFileOpen create_log_file_beside(const std::string& path, std::string& created);

// A file sink over a file opened by `open_log_file`, rotated as spdlog's rotating file sink is
// (`<name>` becomes `<name>.1`, ...), except that every name it puts in place is one it made
// itself: the new file is created under a fresh random name and renamed over `<name>`, and a
// rename never follows a link. A character device is never rotated.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes `fd`, also when it throws (spdlog_ex: bad size, or no stream over the file).
    LogFileSink(int fd, std::string path, std::size_t max_size, std::size_t max_files);
    ~LogFileSink() override;

    const std::string& path() const { return m_path; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void rotate();
    // Starts the current file again: when rotating cannot make the file it needs, the log
    // still keeps within its size.
    void restart_in_place();
    bool names_our_file(const std::string& name) const;

    std::FILE* m_file = nullptr;
    const std::string m_path;
    const std::size_t m_max_size;
    const std::size_t m_max_files;
    std::size_t m_size = 0;
    bool m_rotates = false;
};

} // namespace kestavox
