// The transport of keys that sit in, or present themselves as, a smart-card reader: the
// device path is the reader's name, and each APDU goes to the card through PC/SC with the
// protocol the connection negotiated.
#pragma once

#include <cstdint>

#include "device/CardDevice.h"
#include "device/transports/PcscContext.h"

class CDevCCID : public CDevice {
public:
    // A reader of the system's PC/SC service, on the process's shared context.
    CDevCCID();
    explicit CDevCCID(CPcscContext& context);
    ~CDevCCID() override;

    std::uint32_t GetDevType() override;

protected:
    QXR __Open(const char* path) override;
    QXR __Close() override;
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t timeMode) override;
    QXR __LockPort(std::uint32_t timeoutMs) override;
    void __UnlockPort() override;
    // Any PC/SC program reaches the card, and may reset it, past the card facts.
    bool __SharesEveryExchange() const override { return false; }

private:
    LONG _Connect(SCARDCONTEXT context, const char* reader);
    // The answer-to-reset request: a warm reset, then the ATR the reset brought.
    QXR _ResetAndReadAtr(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                         std::uint32_t* replyLength);
    LONG _Transmit(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* answer,
                   DWORD* answerLength);
    // After another party reset the card: take the handle back and reset the card again.
    LONG _RecoverFromReset();

    CPcscContext& m_context;
    SCARDHANDLE m_hCard = 0;
    bool m_bConnected = false;
    bool m_bInTransaction = false;
    DWORD m_dwProtocol = 0;
};
