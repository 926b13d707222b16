#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/qfab/qfab.h"

namespace kestavox {

// One block of a pattern key: per repetition the key takes `entry_size` bytes of the next entry
// of the block, entries `stride_size` bytes apart.
struct mem_desc {
    uint32_t lkey;
    uint64_t addr;
    uint64_t size;
    uint16_t stride_size;
    uint16_t entry_size;
};

// A library-owned key with the keys it was built over (the reference and external keys of a
// pattern key). The key is released before its dependents.
class MKeyDepsContainer {
public:
    explicit MKeyDepsContainer(std::unique_ptr<qfab::mkey> key) : m_key(std::move(key)) {}
    MKeyDepsContainer(std::unique_ptr<qfab::mkey> key,
                      std::vector<std::unique_ptr<qfab::mkey>> dependents)
        : m_key(std::move(key)), m_dependents(std::move(dependents)) {}
    MKeyDepsContainer(MKeyDepsContainer&&) noexcept = default;
    MKeyDepsContainer& operator=(MKeyDepsContainer&& other) noexcept {
        release();
        m_key = std::move(other.m_key);
        m_dependents = std::move(other.m_dependents);
        return *this;
    }
    ~MKeyDepsContainer() { release(); }

    qfab::mkey* get_mkey() const { return m_key.get(); }

private:
    void release() {
        m_key.reset();
        for (auto& dependent : m_dependents)
            dependent.reset();
        m_dependents.clear();
    }

    std::unique_ptr<qfab::mkey> m_key;
    std::vector<std::unique_ptr<qfab::mkey>> m_dependents;
};

} // namespace kestavox
