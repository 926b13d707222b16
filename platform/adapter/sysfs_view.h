// A private, sysfs-shaped view of the software adapters for the library's adapter discovery,
// written in a per-process temporary folder that SYSFS_PATH then names.
#pragma once

#include <string>
#include <vector>

namespace kestavox::swa {

class AdapterModel;

class SysfsView {
public:
    // Writes the view in a folder of its own under `folder`, named after the process, and
    // first removes the views there that processes now gone left behind; `root()` is empty
    // when it could not be written.
    explicit SysfsView(const std::vector<AdapterModel*>& adapters,
                       const std::string& folder = "/tmp");
    ~SysfsView();
    SysfsView(const SysfsView&) = delete;
    SysfsView& operator=(const SysfsView&) = delete;

    const std::string& root() const { return m_root; }

private:
    std::string m_root;
    int m_owner_pid;
};

// The vital product data of an adapter: an identifier string and a read-only section with the
// serial number under keyword "SN" (PCI Local Bus 3.0, 6.4).
std::string make_vpd(const std::string& product, const std::string& serial);

} // namespace kestavox::swa
