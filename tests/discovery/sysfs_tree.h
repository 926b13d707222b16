/*
 * Gives discovery tests a throwaway directory tree to read as sysfs. The constructor makes a
 * uniquely named folder under the system temp directory and points SYSFS_PATH at it. The
 * destructor puts the earlier value back, or removes the variable, and deletes the tree, so a tree
 * must outlive every read of that variable. `file` and `link` add entries and create parent
 * folders as needed, and `port` lays out the infiniband and net entries for one interface.
 * `vpd_with_serial` builds VPD bytes whose serial length byte can differ from the serial.
 */
#pragma once

// A small sysfs-shaped tree in a temporary folder, named by SYSFS_PATH while it lives.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace kestavox::test {

class SysfsTree {
public:
    SysfsTree()
        : m_root(std::filesystem::temp_directory_path() /
                 ("kvox_sysfs_" + std::to_string(getpid()) + "_" + std::to_string(s_count++))) {
        std::filesystem::create_directories(m_root);
        if (const char* old = std::getenv("SYSFS_PATH"))
            m_saved = old;
        setenv("SYSFS_PATH", m_root.c_str(), 1);
    }
    ~SysfsTree() {
        // With no earlier value saved, the variable is removed rather than left set to the deleted
        // folder.
        if (m_saved.empty())
            unsetenv("SYSFS_PATH");
        else
            setenv("SYSFS_PATH", m_saved.c_str(), 1);
        std::filesystem::remove_all(m_root);
    }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    void file(const std::string& path, const std::string& content) const {
        const auto full = m_root / path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
    }
    void link(const std::string& path, const std::string& target) const {
        const auto full = m_root / path;
        std::filesystem::create_directories(full.parent_path());
        // The target is stored as given, so a relative target resolves from the link's own folder.
        std::filesystem::create_symlink(target, full);
    }
    // An RDMA device serving a network interface, the interface's MAC and its VPD.
    void port(const std::string& ibdev, const std::string& ifname, const std::string& mac,
              const std::string& vpd) const {
        file("class/infiniband/" + ibdev + "/device/net/" + ifname + "/ifindex", "1\n");
        file("class/net/" + ifname + "/address", mac + "\n");
        // An empty `vpd` writes no vpd file, so tests can describe an interface without one.
        if (!vpd.empty())
            file("class/net/" + ifname + "/device/vpd", vpd);
    }

private:
    static inline int s_count = 0;
    std::filesystem::path m_root;
    std::string m_saved;
};

// VPD bytes with an "SN" keyword of the given length byte and value.
inline std::string vpd_with_serial(const std::string& serial, int length = -1) {
    // The explicit length of 14 keeps the embedded zero bytes that construction from a C string
    // would stop at.
    std::string vpd = std::string("\x82\x08\x00KESTAVOX\x90\x10\x00", 14);
    vpd += "PN\x04"
           "KV-1";
    vpd += "SN";
    // A negative length uses the serial's real size. Any other value lets the length byte disagree
    // with the value: serial "AB" with length 5 writes 5 and then two bytes.
    vpd += static_cast<char>(length < 0 ? serial.size() : length);
    vpd += serial;
    vpd += "\x78";
    return vpd;
}

} // namespace kestavox::test
