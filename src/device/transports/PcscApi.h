// The door to PC/SC: the few calls of the smart-card service that the reader transport
// makes, so that tests can stand in for the service. Cards are always connected shared,
// with T=0 or T=1 as the card offers.
#pragma once

#include <winscard.h>

#include <cstdint>
#include <string>
#include <vector>

class IPcscApi {
public:
    virtual ~IPcscApi() = default;

    virtual LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) = 0;
    virtual LONG ReleaseContext(SCARDCONTEXT context) = 0;
    // The names of the readers the service knows, in its order.
    virtual LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) = 0;
    // *protocol: the protocol negotiated with the card (SCARD_PROTOCOL_T0 or _T1).
    virtual LONG Connect(SCARDCONTEXT context, const char* reader, SCARDHANDLE* card,
                         DWORD* protocol) = 0;
    // initialization: SCARD_LEAVE_CARD, SCARD_RESET_CARD or SCARD_UNPOWER_CARD.
    virtual LONG Reconnect(SCARDHANDLE card, DWORD initialization, DWORD* protocol) = 0;
    virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;
    // *length: the room of atr on entry, the length of the card's ATR on return.
    virtual LONG GetAtr(SCARDHANDLE card, std::uint8_t* atr, DWORD* length) = 0;
    // *answerLength: the room of answer on entry, the answer's length on return.
    virtual LONG Transmit(SCARDHANDLE card, DWORD protocol, const std::uint8_t* command,
                          DWORD length, std::uint8_t* answer, DWORD* answerLength) = 0;
    // The card to this handle alone, against every other process of any user, until the
    // transaction ends (disposition: SCARD_LEAVE_CARD).
    virtual LONG BeginTransaction(SCARDHANDLE card) = 0;
    virtual LONG EndTransaction(SCARDHANDLE card, DWORD disposition) = 0;
};

// The system's PC/SC service (pcsc-lite).
IPcscApi& PcscLiteApi();
