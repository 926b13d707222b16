/*
 * Sets up and tears down a pair of named network namespaces through `scripts/netns_pair.sh`, and
 * switches the calling thread between them with `setns`. The constructor names the pair after the
 * process id and keeps a descriptor to the constructing thread's own namespace. `up()` runs the
 * script's `up` step and marks the pair for teardown. `enter()` joins a namespace under
 * `/run/netns`, and `go_home()` returns to the saved one. The destructor first returns home, then
 * runs `down` only if `up` succeeded.
 */
#include "tests/engine/netns_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kestavox::swa::test {

namespace {
// Runs a command; its exit status, and its output in `out`.
int run(const std::string& cmd, std::string& out) {
    out.clear();
    // Adds `2>&1` so the script's errors land in `out` too, where `up()` can quote them.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    // `pclose`'s status, not the bare exit code; `up()` only tests it against 0.
    return pclose(p);
}
} // namespace

NetnsPair::NetnsPair()
    // One pair per test process: tests of other developers may run at the same time.
    : m_name("kvx" + std::to_string(getpid())), m_a(m_name + "a"), m_b(m_name + "b") {
    // `O_CLOEXEC` keeps this descriptor from passing into the shells `popen` starts.
    m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

NetnsPair::~NetnsPair() {
    // Returns to the saved namespace before `down` runs, so the thread is not left in a namespace
    // that is being removed.
    go_home();
    if (m_up) {
        std::string out;
        run(std::string(KVOX_SOURCE_DIR) + "/scripts/netns_pair.sh down " + m_name, out);
    }
    if (m_home >= 0)
        close(m_home);
}

bool NetnsPair::up(std::string& why) {
    if (geteuid() != 0) {
        why = "making network namespaces needs root";
        return false;
    }
    if (m_home < 0) {
        why = "this thread's network namespace cannot be opened";
        return false;
    }
    std::string out;
    int rc = run(std::string(KVOX_SOURCE_DIR) + "/scripts/netns_pair.sh up " + m_name, out);
    if (rc != 0) {
        why = "scripts/netns_pair.sh could not make the namespaces: " + out;
        return false;
    }
    m_up = true;
    return true;
}

bool NetnsPair::enter(const std::string& ns) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

bool NetnsPair::go_home() {
    // Fails if the saved namespace could not be opened.
    return m_home >= 0 && setns(m_home, CLONE_NEWNET) == 0;
}

} // namespace kestavox::swa::test
