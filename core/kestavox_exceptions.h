/*
 * Defines the exceptions the library raises internally. Each carries a message and the
 * kvox_status_t that an entry point returns once it catches one. ParamException and HwException
 * add nothing to the base; they differ only by type, so a catch can tell them apart.
 * MemRegException also keeps the address and length of the region concerned. KestaDevNotSupp fixes
 * both message and status, and records the vendor and device ids of the refused device.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <kestavox.h>

namespace kestavox {

// Base of the library's exceptions: a message and the status an entry point returns for it.
class KestaVoxException : public std::runtime_error {
public:
    KestaVoxException(const std::string& what, kvox_status_t status)
        : std::runtime_error(what), m_status(status) {}
    kvox_status_t status() const noexcept { return m_status; }

private:
    kvox_status_t m_status;
};

class ParamException : public KestaVoxException {
public:
    using KestaVoxException::KestaVoxException;
};

class HwException : public KestaVoxException {
public:
    using KestaVoxException::KestaVoxException;
};

class MemRegException : public KestaVoxException {
public:
    MemRegException(const std::string& what, kvox_status_t status, uint64_t address,
                    uint64_t length)
        : KestaVoxException(what, status), m_address(address), m_length(length) {}
    uint64_t address() const noexcept { return m_address; }
    uint64_t length() const noexcept { return m_length; }

private:
    uint64_t m_address;
    uint64_t m_length;
};

class KestaDevNotSupp : public KestaVoxException {
public:
    // Only the ids vary between instances, so a handler can report which device was refused while
    // returning the usual KVOX_ERR_NO_SUITABLE_DEVICE.
    KestaDevNotSupp(uint32_t vendor_id, uint32_t device_id)
        : KestaVoxException("device is not supported by Kestavox", KVOX_ERR_NO_SUITABLE_DEVICE),
          m_vendor_id(vendor_id), m_device_id(device_id) {}
    uint32_t vendor_id() const noexcept { return m_vendor_id; }
    uint32_t device_id() const noexcept { return m_device_id; }

private:
    uint32_t m_vendor_id;
    uint32_t m_device_id;
};

} // namespace kestavox
