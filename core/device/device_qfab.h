#pragma once

#include "core/device/device.h"

namespace kestavox {

// The device over the control-plane library on Linux.
class LinuxDeviceQFAB : public Device {
public:
    LinuxDeviceQFAB(qfab::adapter*& adapter, std::string ip);
    ~LinuxDeviceQFAB() override = default;

    // Reads the PCI identity from the verbs device attributes, then initialises the device.
    kvox_status_t init(bool open) override;

    kvox_status_t create_comp_channel(ibv_comp_channel*& channel,
                                      qfab::comp_channel*& qfab_channel) override;
    kvox_status_t destroy_comp_channel(ibv_comp_channel*& channel,
                                       qfab::comp_channel*& qfab_channel) override;
    kvox_status_t create_cq(uint32_t cqe, const qfab::cq_moderation& moderation,
                            ibv_comp_channel* channel, qfab::comp_channel* qfab_channel,
                            std::unique_ptr<kestavox_hw_cq>& cq) override;
    kvox_status_t create_dpp_cq(uint32_t cqe, ibv_comp_channel* channel,
                                qfab::comp_channel* qfab_channel,
                                std::unique_ptr<kestavox_hw_cq>& cq) override;
    kvox_status_t destroy_cq(std::unique_ptr<kestavox_hw_cq>& cq, ibv_comp_channel*& channel,
                             qfab::comp_channel* qfab_channel) override;
    kvox_status_t set_cq_moderation(uint32_t cqn, uint16_t period, uint16_t count) override;
    kvox_status_t pre_arm_cq(std::unique_ptr<kestavox_hw_cq>& cq, ibv_comp_channel*& channel,
                             qfab::comp_channel* qfab_channel, void* context) override;

    // Fills `cq` from the provider's direct description of `verbs_cq`.
    static kvox_status_t get_dv_cq(ibv_cq* verbs_cq, std::unique_ptr<kestavox_hw_cq>& cq);
};

// The doorbell page behind a provider's UAR field: the first pointer stored there.
void* kvox_dv_get_info_uar0(void* uar);

} // namespace kestavox
