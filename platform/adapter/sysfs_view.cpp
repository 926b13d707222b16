/*
 * Builds a throwaway sysfs-shaped tree for the served adapters in a per-process temporary folder.
 * For each adapter it writes a vpd file, ifindex and address files, device links and port
 * counters, plus lower_ links from VLAN interfaces stacked on it. The constructor first sweeps
 * folders left by gone processes, then writes everything and keeps the root only if every step
 * succeeded. On any failure the partial tree is removed and root() stays empty. The destructor
 * removes the tree only in the creating process.
 */
#include "platform/adapter/sysfs_view.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/interface_probe.h"
#include "platform/adapter/swa_debug.h"
#include "utils/stale_entries.h"

namespace kestavox::swa {

namespace {

// Creates each slash-ended prefix of path, then path itself. Existing directories (EEXIST) count
// as success. pos starts at 1 so the leading slash is never a prefix. Example: "/a/b" tries "/a"
// (find from 2 hits index 2), then "/a/b" (find gives npos and substr takes the whole string).
bool make_dirs(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The result is the stream's state after the write, so a failed open or write returns false.
bool write_file(const std::string& path, const std::string& content) {
    if (!make_dirs(path.substr(0, path.rfind('/'))))
        return false;
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

// symlink fails if path already exists, and that failure makes the whole view fail.
bool make_link(const std::string& target, const std::string& path) {
    if (!make_dirs(path.substr(0, path.rfind('/'))))
        return false;
    return symlink(target.c_str(), path.c_str()) == 0;
}

std::string mac_text(const uint8_t* mac) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return buf;
}

// An nftw callback. With FTW_DEPTH, children come before their directory, so remove() finds each
// directory empty. With FTW_PHYS, links such as the cpu link are removed themselves and not
// followed.
int remove_entry(const char* path, const struct stat*, int, FTW*) {
    return remove(path);
}

// Views are named after their process: <prefix><pid>.<random>.
constexpr const char* view_prefix = "kvox_swa_sysfs.";

// Each leftover view folder under folder that remove_stale_entries reports is deleted recursively.
void remove_stale_views(const std::string& folder) {
    remove_stale_entries(folder, view_prefix, '.', S_IFDIR,
                         [](const std::string& path, const std::string&) {
                             nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
                         });
}

} // namespace

// Three tagged resources: tag 0x82 with a little-endian 16-bit length and the product, tag 0x90
// with the SN and RV keywords, then end tag 0x78. Example: serial "A1" gives a read-only part
// S,N,2,A,1,R,V,1,0 of 9 bytes, so its length bytes are 09 00.
std::string make_vpd(const std::string& product, const std::string& serial) {
    std::string v;
    auto le16 = [&v](size_t n) {
        v.push_back(static_cast<char>(n & 0xff));
        v.push_back(static_cast<char>((n >> 8) & 0xff));
    };
    v.push_back(static_cast<char>(0x82)); // identifier string
    le16(product.size());
    v += product;
    std::string ro = "SN";
    ro.push_back(static_cast<char>(serial.size()));
    ro += serial;
    ro += "RV";
    ro.push_back(1);
    ro.push_back(0);                      // checksum byte, not verified by readers of this view
    v.push_back(static_cast<char>(0x90)); // read-only data
    le16(ro.size());
    v += ro;
    v.push_back(static_cast<char>(0x78)); // end tag
    return v;
}

SysfsView::SysfsView(const std::vector<AdapterModel*>& adapters, const std::string& folder)
    : m_owner_pid(getpid()) {
    // A process that ended without exiting (killed, or left with _exit) left its view behind:
    // the next one takes it away.
    remove_stale_views(folder);
    // mkdtemp rewrites the trailing XXXXXX in place, so tmpl then holds the real folder name. On
    // failure nothing was created and root() stays empty.
    std::string tmpl = folder + "/" + view_prefix + std::to_string(m_owner_pid) + ".XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return;
    std::string root = tmpl;
    // ok chains every step with &&, so after the first failure the remaining writes are skipped
    // and the partial tree is deleted below.
    bool ok = make_link("/sys/devices/system/cpu", root + "/devices/system/cpu");
    for (AdapterModel* a : adapters) {
        const AdapterIdentity& id = a->identity();
        std::string dev = root + "/devices/kvox_swa/" + id.name;
        ok = ok && write_file(dev + "/vpd", make_vpd("KestaVox software adapter", id.serial));
        ok = ok &&
             write_file(dev + "/net/" + id.ifname + "/ifindex", std::to_string(id.ifindex) + "\n");
        ok = ok && make_link(dev, root + "/class/infiniband/" + id.name + "/device");
        // The port's counters, where an RDMA adapter keeps them.
        const std::string port = root + "/class/infiniband/" + id.name + "/ports/1";
        ok = ok && make_dirs(port) && a->engine().publish_counters(port);
        ok = ok && write_file(root + "/class/net/" + id.ifname + "/address", mac_text(id.mac));
        ok = ok && make_link(dev, root + "/class/net/" + id.ifname + "/device");
        // VLAN interfaces over a served interface lead to it through their lower_ link.
        InterfaceInfo info;
        // An interface that cannot be probed just gets no VLAN links; this does not fail the view.
        if (!probe_interface(id.ifname, info))
            continue;
        for (const std::string& up : info.uppers) {
            InterfaceInfo upper;
            if (!probe_interface(up, upper))
                continue;
            // The relative target climbs from devices/virtual/net/<up> three levels to devices,
            // then goes into this adapter's net folder.
            ok = ok && make_link("../../../kvox_swa/" + id.name + "/net/" + id.ifname,
                                 root + "/devices/virtual/net/" + up + "/lower_" + id.ifname);
            ok = ok && write_file(root + "/class/net/" + up + "/address", mac_text(upper.mac));
        }
    }
    if (!ok) {
        SWA_DEBUG("could not write the sysfs view in %s", root.c_str());
        nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        return;
    }
    // m_root is set only after every step succeeded, so a non-empty root() always names a complete
    // view.
    m_root = root;
}

SysfsView::~SysfsView() {
    // A forked child must not remove its parent's view.
    if (!m_root.empty() && getpid() == m_owner_pid)
        nftw(m_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace kestavox::swa
