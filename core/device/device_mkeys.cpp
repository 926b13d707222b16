/*
 * Maps control-plane status codes to library status codes and keeps the device's memory keys.
 * Library keys (reserved, direct and pattern) live in m_mkeys under their lkey. User registrations
 * live in m_user_mkeys, with their address range in m_user_ranges. A pattern key is built from
 * blocks that name library keys, user keys (wrapped by a reference key over the block) or foreign
 * lkeys (wrapped by an external key), and those helper keys are stored with the pattern key.
 */
#include "core/device/device.h"
#include "core/device/qfab_status.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

// Only the listed codes have a mapping of their own; every other code, including an unknown one,
// becomes KVOX_ERR_INTERNAL.
kvox_status_t convert_qfab_to_kvox_error(qfab::status status) {
    switch (status) {
    case 0:
        return KVOX_OK;
    case -2:
    case -3:
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    case -8:
    case -12:
        return KVOX_ERR_BAD_PARAM_MIX;
    default:
        return KVOX_ERR_INTERNAL;
    }
}

namespace {

uint32_t key_flags(bool zero_based) {
    return zero_based ? qfab::MKEY_FLAGS_ZERO_BASED : qfab::MKEY_FLAGS_NONE;
}

} // namespace

// The outputs are written as they are read, so after a later failure `lkey` may already hold the
// key's ID. The key itself is then released by its unique_ptr.
kvox_status_t Device::create_reserved_mkey(void* addr, uint32_t len, uint32_t& lkey,
                                           void*& key_addr) {
    qfab::mkey* raw = nullptr;
    if (const qfab::status rc = m_adapter ? m_adapter->create_reserved_mkey(
                                                qfab::RESERVED_MKEY_TYPE_SINK, addr, len, 0, raw)
                                          : qfab::STATUS_NO_DEVICE;
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("reserved_mkey failed {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    std::unique_ptr<qfab::mkey> key(raw);
    if (const qfab::status rc = key->get_id(lkey); rc != qfab::STATUS_OK) {
        KLOG_ERROR("get_id failed {} lkey {}", rc, lkey);
        return convert_qfab_to_kvox_error(rc);
    }
    if (const qfab::status rc = key->get_address(key_addr); rc != qfab::STATUS_OK) {
        KLOG_ERROR("get_address failed {} lkey {}", rc, lkey);
        return convert_qfab_to_kvox_error(rc);
    }
    std::lock_guard lock(m_mutex);
    m_mkeys.try_emplace(lkey, std::move(key));
    return KVOX_OK;
}

// Shared by create_direct_mkey and reg_user_mem, which differ only in the map that receives the
// key; `user` changes only the log text. On success the caller's `key` owns the new key.
kvox_status_t Device::make_direct_key(void* addr, size_t len, bool zero_based, bool user,
                                      std::unique_ptr<qfab::mkey>& key, uint32_t& lkey) {
    qfab::mkey* raw = nullptr;
    if (const qfab::status rc =
            m_adapter ? m_adapter->create_direct_mkey(addr, len, key_flags(zero_based), raw)
                      : qfab::STATUS_NO_DEVICE;
        rc != qfab::STATUS_OK) {
        if (user)
            KLOG_ERROR("direct_mkey failed {}", rc);
        else
            KLOG_ERROR("{}direct_mkey failed: {}", zero_based ? "zero based " : "", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    key.reset(raw);
    if (const qfab::status rc = key->get_id(lkey); rc != qfab::STATUS_OK) {
        KLOG_ERROR("get_id failed {} lkey {:#x}", rc, lkey);
        return convert_qfab_to_kvox_error(rc);
    }
    return KVOX_OK;
}

// Registers the key as a library key, the kind build_pattern_mkey_attributes can name directly. A
// duplicate lkey is refused, and the key is released when `key` goes out of scope.
kvox_status_t Device::create_direct_mkey(void* addr, size_t len, bool zero_based, uint32_t& lkey) {
    std::unique_ptr<qfab::mkey> key;
    if (const kvox_status_t rc = make_direct_key(addr, len, zero_based, false, key, lkey);
        rc != KVOX_OK)
        return rc;
    std::lock_guard lock(m_mutex);
    if (!m_mkeys.try_emplace(lkey, std::move(key)).second) {
        KLOG_ERROR("failed adding mkey {:#x} to map", lkey);
        return KVOX_ERR_NO_MEMORY;
    }
    KLOG_DEBUG("map sz = {} lkey {:#x}", m_mkeys.size(), lkey);
    return KVOX_OK;
}

// Must run under m_mutex, since it reads both key maps. Each block's lkey is looked up as a
// library key first, then as a user key, and anything else is taken as an external lkey.
// elements[i] points at the key used, and the keys made here are owned by `deps`, so the elements
// are valid only while `deps` lives.
kvox_status_t
Device::build_pattern_mkey_attributes(const std::vector<mem_desc>& blocks,
                                      std::vector<qfab::pattern_mkey_element>& elements,
                                      std::vector<std::unique_ptr<qfab::mkey>>& deps) {
    elements.resize(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        const mem_desc& block = blocks[i];
        qfab::mkey* key = nullptr;
        if (const auto lib = m_mkeys.find(block.lkey); lib != m_mkeys.end()) {
            key = lib->second.get_mkey();
        } else if (const auto user = m_user_mkeys.find(block.lkey); user != m_user_mkeys.end()) {
            const qfab::status rc = m_adapter->create_ref_mkey(
                user->second.get(), reinterpret_cast<void*>(block.addr), block.size, key);
            if (rc != qfab::STATUS_OK) {
                KLOG_ERROR("ref_mkey failed with {} for lkey {:#x}", rc, block.lkey);
                return convert_qfab_to_kvox_error(rc);
            }
            deps.emplace_back(key);
        } else {
            const qfab::status rc = m_adapter->create_extern_mkey(
                reinterpret_cast<void*>(block.addr), block.size, block.lkey, key);
            if (rc != qfab::STATUS_OK) {
                KLOG_ERROR("extern_mkey failed with {} for lkey {:#x}", rc, block.lkey);
                return convert_qfab_to_kvox_error(rc);
            }
            deps.emplace_back(key);
        }
        elements[i] = {key, block.entry_size, block.stride_size};
    }
    return KVOX_OK;
}

kvox_status_t Device::create_pattern_mkey(std::vector<mem_desc>& blocks, void* addr,
                                          size_t repeat_count, bool zero_based, uint32_t& lkey) {
    if (!m_adapter)
        return convert_qfab_to_kvox_error(qfab::STATUS_NO_DEVICE);
    // The lock spans the lookups and the insert, so no key a block names can be deregistered in
    // between.
    std::lock_guard lock(m_mutex);
    // Whatever is made here before a failure is released on the way out: `deps` owns it.
    std::vector<qfab::pattern_mkey_element> elements;
    std::vector<std::unique_ptr<qfab::mkey>> deps;
    if (const kvox_status_t rc = build_pattern_mkey_attributes(blocks, elements, deps);
        rc != KVOX_OK)
        return rc;

    qfab::mkey* raw = nullptr;
    if (const qfab::status rc = m_adapter->create_pattern_mkey(
            addr, key_flags(zero_based), repeat_count, elements.size(), elements.data(), raw);
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("pattern mkey failed {} size {}", rc, blocks.size());
        return convert_qfab_to_kvox_error(rc);
    }
    // The pattern key and its helper keys now have one owner: a failure from here releases them
    // all, and success moves them into m_mkeys together.
    MKeyDepsContainer container(std::unique_ptr<qfab::mkey>(raw), std::move(deps));
    if (const qfab::status rc = raw->get_id(lkey); rc != qfab::STATUS_OK) {
        KLOG_ERROR("get_id failed {} lkey {}", rc, lkey);
        return convert_qfab_to_kvox_error(rc);
    }
    if (!m_mkeys.try_emplace(lkey, std::move(container)).second) {
        KLOG_ERROR("failed adding mkey {} to map", lkey);
        return KVOX_ERR_NO_MEMORY;
    }
    KLOG_DEBUG("pattern mkey lkey {:#x}", lkey);
    return KVOX_OK;
}

kvox_status_t Device::dereg_mem(uint32_t lkey) {
    std::lock_guard lock(m_mutex);
    // Erasing the entry destroys the stored container together with the keys it holds.
    if (m_mkeys.erase(lkey) == 0) {
        KLOG_ERROR("failed finding mkey object with key {}", lkey);
        return KVOX_ERR_BAD_PARAM_1;
    }
    return KVOX_OK;
}

kvox_status_t Device::reg_user_mem(void* addr, size_t len, bool zero_based, uint32_t& lkey) {
    std::unique_ptr<qfab::mkey> key;
    uint32_t id = 0;
    if (const kvox_status_t rc = make_direct_key(addr, len, zero_based, true, key, id);
        rc != KVOX_OK)
        return rc;
    std::lock_guard lock(m_mutex);
    if (!m_user_mkeys.try_emplace(id, std::move(key)).second) {
        KLOG_ERROR("failed adding mkey {:#x} to map", id);
        return KVOX_ERR_MEM_REGISTRATION;
    }
    // The range recorded here is what user_mkey_holds checks against.
    m_user_ranges[id] = {reinterpret_cast<uintptr_t>(addr), len};
    lkey = id;
    KLOG_INFO("registered user memory {} sz {} with id {:#x}", addr, len, id);
    return KVOX_OK;
}

bool Device::is_user_mkey(uint32_t lkey) const {
    std::lock_guard lock(m_mutex);
    return m_user_mkeys.count(lkey) != 0;
}

bool Device::user_mkey_holds(uint32_t lkey, const void* addr, size_t len) const {
    std::lock_guard lock(m_mutex);
    const auto range = m_user_ranges.find(lkey);
    if (range == m_user_ranges.end())
        return false;
    const auto [first, size] = range->second;
    const auto start = reinterpret_cast<uintptr_t>(addr);
    // True when [addr, addr+len) lies inside the registered range; it uses differences, so no sum
    // is formed that could wrap. Example: range 0x1000 with size 0x100 and addr 0x1080 give offset
    // 0x80. A len up to 0x80 passes, 0x81 fails, and any addr below 0x1000 fails the first test.
    return start >= first && start - first <= size && len <= size - (start - first);
}

kvox_status_t Device::dereg_user_mem(uint32_t lkey) {
    std::lock_guard lock(m_mutex);
    // The range is dropped even when no key is found for lkey.
    m_user_ranges.erase(lkey);
    if (m_user_mkeys.erase(lkey) == 0) {
        KLOG_ERROR("failed finding mkey object with key {}", lkey);
        return KVOX_ERR_BAD_PARAM_1;
    }
    return KVOX_OK;
}

kvox_status_t Device::dereg_all_user_mem() {
    std::lock_guard lock(m_mutex);
    // Releases every user key at once and leaves library keys alone; it always reports success.
    m_user_mkeys.clear();
    m_user_ranges.clear();
    return KVOX_OK;
}

} // namespace kestavox
