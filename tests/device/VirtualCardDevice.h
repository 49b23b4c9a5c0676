// A device whose transport is the virtual key in this process: what a HID or CCID
// transport would carry to a real key goes straight to CVirtualCard::Transmit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "device/CardDevice.h"
#include "virtualkey/VirtualCard.h"

class CVirtualCardDevice : public CDevice {
public:
    explicit CVirtualCardDevice(std::shared_ptr<CVirtualCard> card) : m_card(std::move(card)) {}

    using CDevice::IsLegacyCOS;
    using CDevice::IsNewCOS;

    // How often the card answered with a T=0 procedure word (61xx or 6Cxx).
    int ProcedureWords() const { return m_procedureWords; }

protected:
    QXR __Open(const char*) override { return m_card ? QXR_OK : QXR_DEVICE_REMOVED; }
    QXR __Close() override { return QXR_OK; }
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t) override {
        const std::vector<std::uint8_t> answer = m_card->Transmit(apdu, length);
        if (answer.size() < 2) {
            *replyLength = 0;
            return QXR_RECV_FAILED;
        }
        const auto dataLength = static_cast<std::uint32_t>(answer.size() - 2);
        if (dataLength > *replyLength) {
            *replyLength = 0;
            return QXR_BUFFER_TOO_SMALL;
        }
        std::copy_n(answer.begin(), dataLength, reply);
        *replyLength = dataLength;
        const std::uint8_t sw1 = answer[dataLength];
        if (sw1 == 0x61 || sw1 == 0x6C) ++m_procedureWords;
        return CardStatusToQXR(sw1, answer[dataLength + 1]);
    }

private:
    std::shared_ptr<CVirtualCard> m_card;
    int m_procedureWords = 0;
};
