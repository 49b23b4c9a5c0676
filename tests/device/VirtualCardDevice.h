// A device whose transport is the virtual key in this process: what a HID or CCID
// transport would carry to a real key goes straight to CVirtualCard::Transmit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/CardDevice.h"
#include "virtualkey/card/VirtualCard.h"

// One exchange as the transport carried it; answer without the status word.
struct CardExchange {
    std::vector<std::uint8_t> command;
    std::vector<std::uint8_t> answer;
    std::uint16_t sw = 0;
};

class CVirtualCardDevice : public CDevice {
public:
    explicit CVirtualCardDevice(std::shared_ptr<CVirtualCard> card) : m_card(std::move(card)) {}

    using CDevice::IsLegacyCOS;
    using CDevice::IsNewCOS;

    // How often the card answered with a T=0 procedure word (61xx or 6Cxx).
    int ProcedureWords() const { return m_procedureWords; }
    // Every exchange since the device was made, or since the last ForgetExchanges.
    const std::vector<CardExchange>& Exchanges() const { return m_exchanges; }
    void ForgetExchanges() { m_exchanges.clear(); }

protected:
    QXR __Open(const char*) override { return m_card ? QXR_OK : QXR_DEVICE_REMOVED; }
    QXR __Close() override { return QXR_OK; }
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t) override {
        const std::vector<std::uint8_t> answer = m_card->Transmit(apdu, length);
        if (answer.size() >= 2)
            m_exchanges.push_back(
                {{apdu, apdu + length},
                 {answer.begin(), answer.end() - 2},
                 static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back())});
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
    std::vector<CardExchange> m_exchanges;
};
