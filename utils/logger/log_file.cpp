/*
 * Opens the log file under the header's rules and writes it through a size-limited rotating sink.
 * open_log_file yields a descriptor, and LogFileSink takes that descriptor over as a stdio stream.
 * sink_it_ counts the bytes written and calls rotate when the next message would pass the limit.
 * rotate either renames a freshly created file into place or truncates the current one.
 */
#include "utils/logger/log_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace kestavox {

namespace {

// spdlog's own bound, so that a rotation never walks an absurd number of names.
constexpr std::size_t k_max_rotated_files = 200000;

// O_NOFOLLOW makes an open of a symbolic link fail with ELOOP; O_NOCTTY keeps a terminal device
// from becoming the controlling terminal.
constexpr int k_open_flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;

// st_nlink == 1 turns away an own file that also appears under another name.
bool is_own_regular_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// The entries a log may go into once they exist.
bool takes_the_log(const struct stat& st) {
    return S_ISCHR(st.st_mode) || is_own_regular_file(st);
}

// Called only after takes_the_log failed, so the last case is an own regular file with several
// links.
std::string why_not(const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return "a symbolic link, not followed";
    if (!S_ISREG(st.st_mode))
        return "not a regular file or a character device";
    if (st.st_uid != geteuid())
        return "a file of another user";
    return "a file with other names";
}

// taken stays false: the open failed for a reason other than what lies at the name.
LogFileOpen failure(int err) {
    LogFileOpen r;
    r.error = std::strerror(err);
    return r;
}

LogFileOpen refusal(std::string why) {
    LogFileOpen r;
    r.taken = true;
    r.error = std::move(why);
    return r;
}

std::string rotated_name(const std::string& path, std::size_t index) {
    return spdlog::sinks::rotating_file_sink_mt::calc_filename(path, index);
}

} // namespace

LogFileOpen open_log_file(const std::string& path) {
    LogFileOpen r;
    // O_EXCL makes the create fail with EEXIST whenever any entry already holds the name, a
    // dangling link included; the 0600 mode is still narrowed by umask.
    r.fd = open(path.c_str(), k_open_flags | O_CREAT | O_EXCL, 0600);
    if (r.fd >= 0)
        return r;
    if (errno != EEXIST)
        return failure(errno);
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0)
        return failure(errno);
    if (!takes_the_log(named))
        return refusal(why_not(named));
    // Without O_NONBLOCK a FIFO put in its place meanwhile would hold the open until a reader
    // came; the checks below turn it away.
    r.fd = open(path.c_str(), k_open_flags | O_NONBLOCK);
    // ELOOP means a link now holds the name; ENXIO is what a non-blocking write-only open of a
    // FIFO without a reader returns.
    if (r.fd < 0)
        return errno == ELOOP || errno == ENXIO ? refusal("replaced while it was opened")
                                                : failure(errno);
    struct stat opened {};
    // A matching device and inode show the descriptor is the entry lstat approved, not one swapped
    // in between.
    if (fstat(r.fd, &opened) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || !takes_the_log(opened)) {
        close(r.fd);
        return refusal("replaced while it was opened");
    }
    fcntl(r.fd, F_SETFL, fcntl(r.fd, F_GETFL) & ~O_NONBLOCK);
    return r;
}

LogFileOpen create_log_file_beside(const std::string& path, std::string& created) {
    // For /tmp/a.log the stem is /tmp/a and the extension .log, so mkostemps keeps the last 4
    // characters and fills the six X's.
    const auto [stem, ext] = spdlog::details::file_helper::split_by_extension(path);
    std::string name = stem + ".XXXXXX" + ext;
    // mkostemps creates the file exclusively with mode 0600.
    LogFileOpen r;
    r.fd = mkostemps(name.data(), static_cast<int>(ext.size()), O_APPEND | O_CLOEXEC);
    if (r.fd < 0)
        return failure(errno);
    created = name;
    return r;
}

LogFileSink::LogFileSink(int fd, std::string path, std::size_t max_size, std::size_t max_files)
    : m_path(std::move(path)), m_max_size(max_size), m_max_files(max_files) {
    // A zero size limit and more than k_max_rotated_files are refused.
    if (max_size == 0 || max_files > k_max_rotated_files) {
        close(fd);
        spdlog::throw_spdlog_ex("log file sink: bad size or number of files for " + m_path);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(m_file = fdopen(fd, "a"))) {
        const int err = errno;
        close(fd);
        spdlog::throw_spdlog_ex("Failed opening file " + m_path + " for writing", err);
    }
    // m_size starts at the file's current length, so an earlier log appended to counts against the
    // limit; a device counts nothing.
    m_rotates = S_ISREG(st.st_mode);
    m_size = m_rotates ? static_cast<std::size_t>(st.st_size) : 0;
}

LogFileSink::~LogFileSink() {
    if (m_file)
        std::fclose(m_file);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // With a limit of 1000, 980 bytes written and a 30-byte message, 1010 exceeds 1000 and
    // rotation is tried before the write; the flush lets fstat see buffered bytes.
    if (m_rotates && m_size + formatted.size() > m_max_size) {
        // Rotate only a file that really holds something (a full disk keeps it empty).
        std::fflush(m_file);
        struct stat st {};
        // When the file is still empty the message is written anyway and m_size passes the limit,
        // so the next message tries again.
        if (fstat(fileno(m_file), &st) == 0 && st.st_size > 0)
            rotate();
    }
    if (std::fwrite(formatted.data(), 1, formatted.size(), m_file) != formatted.size())
        spdlog::throw_spdlog_ex("Failed writing to file " + m_path, errno);
    m_size += formatted.size();
}

void LogFileSink::flush_() {
    std::fflush(m_file);
}

// True only while the name, not followed, is the very file this stream writes.
bool LogFileSink::names_our_file(const std::string& name) const {
    struct stat named {
    }, ours{};
    return lstat(name.c_str(), &named) == 0 && fstat(fileno(m_file), &ours) == 0 &&
           named.st_dev == ours.st_dev && named.st_ino == ours.st_ino;
}

void LogFileSink::restart_in_place() {
    // The stream appends, so later writes start again at offset zero; m_size is kept when
    // truncation fails.
    if (ftruncate(fileno(m_file), 0) == 0)
        m_size = 0;
}

void LogFileSink::rotate() {
    // Another entry in the log's place (possible only for its owner or root) is left alone.
    if (!names_our_file(m_path))
        return restart_in_place();
    std::string fresh;
    const LogFileOpen next = create_log_file_beside(m_path, fresh);
    // Without a stream the descriptor is closed and its random name removed.
    std::FILE* file = next.fd >= 0 ? fdopen(next.fd, "a") : nullptr;
    if (!file) {
        if (next.fd >= 0) {
            close(next.fd);
            unlink(fresh.c_str());
        }
        return restart_in_place();
    }
    // For 3 files, .2 goes to .3, then .1 to .2, then the log to .1, and the rename onto .3 drops
    // its old content; only own single-link regular files are moved.
    for (std::size_t i = m_max_files; i > 1; --i) {
        const std::string older = rotated_name(m_path, i - 1);
        struct stat st {};
        if (lstat(older.c_str(), &st) == 0 && is_own_regular_file(st))
            std::rename(older.c_str(), rotated_name(m_path, i).c_str());
    }
    // A rename replaces whatever lies at its target without following it.
    if (m_max_files > 0)
        std::rename(m_path.c_str(), rotated_name(m_path, 1).c_str());
    // With m_max_files 0 no numbered copy is made and this rename replaces the current file. On
    // failure the fresh file is closed and unlinked.
    if (std::rename(fresh.c_str(), m_path.c_str()) != 0) {
        std::fclose(file);
        unlink(fresh.c_str());
        return restart_in_place();
    }
    // From here on messages go to the new file.
    std::fclose(m_file);
    m_file = file;
    m_size = 0;
}

} // namespace kestavox
