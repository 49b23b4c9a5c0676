// The reader transport's PC/SC calls on pcsc-lite.
#include <algorithm>
#include <string_view>

#include "device/transports/PcscApi.h"
#include "platform/NeverDestroyed.h"

namespace {

// Shared mode lets other processes connect to the same card; keeping them out for a while is left
// to transactions.
constexpr DWORD kShareMode = SCARD_SHARE_SHARED;
// Both protocols are offered, and the card's choice comes back through *protocol.
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

class CPcscLiteApi : public IPcscApi {
public:
    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
        return SCardEstablishContext(scope, nullptr, nullptr, context);
    }

    LONG ReleaseContext(SCARDCONTEXT context) override { return SCardReleaseContext(context); }

    // Asks for the list's length first, so any number of readers fits.
    LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) override {
        readers->clear();
        DWORD length = 0;
        // A null buffer makes pcsc-lite report only the length the list needs.
        LONG status = SCardListReaders(context, nullptr, nullptr, &length);
        if (status != SCARD_S_SUCCESS) return status;
        std::string list(length, '\0');
        status = SCardListReaders(context, nullptr, list.data(), &length);
        if (status != SCARD_S_SUCCESS) return status;
        // The length from the second call may differ from the first; the string is cut to it but
        // never grows past its allocation.
        list.resize(std::min<std::size_t>(length, list.size()));
        // The list is a run of NUL-terminated names ended by an empty one: A\0B\0\0 yields A and
        // B, and the loop stops at the final NUL.
        for (std::string_view rest = list; !rest.empty() && rest.front() != '\0';) {
            const std::string_view name = rest.substr(0, rest.find('\0'));
            readers->emplace_back(name);
            // The min covers a last name with no NUL after it.
            rest.remove_prefix(std::min(rest.size(), name.size() + 1));
        }
        return SCARD_S_SUCCESS;
    }

    LONG Connect(SCARDCONTEXT context, const char* reader, SCARDHANDLE* card,
                 DWORD* protocol) override {
        return SCardConnect(context, reader, kShareMode, kProtocols, card, protocol);
    }

    LONG Reconnect(SCARDHANDLE card, DWORD initialization, DWORD* protocol) override {
        return SCardReconnect(card, kShareMode, kProtocols, initialization, protocol);
    }

    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
        return SCardDisconnect(card, disposition);
    }

    LONG GetAtr(SCARDHANDLE card, std::uint8_t* atr, DWORD* length) override {
        char reader[MAX_READERNAME];
        DWORD readerLength = sizeof reader;
        DWORD state = 0;
        DWORD protocol = 0;
        // SCardStatus needs room for the reader's name, state and protocol; only the ATR and its
        // length are handed back.
        return SCardStatus(card, reader, &readerLength, &state, &protocol, atr, length);
    }

    LONG Transmit(SCARDHANDLE card, DWORD protocol, const std::uint8_t* command, DWORD length,
                  std::uint8_t* answer, DWORD* answerLength) override {
        // Any protocol but T=1 is sent with the T=0 header.
        const SCARD_IO_REQUEST* header =
            protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        // No receive header is asked for.
        return SCardTransmit(card, header, command, length, nullptr, answer, answerLength);
    }

    LONG BeginTransaction(SCARDHANDLE card) override { return SCardBeginTransaction(card); }

    LONG EndTransaction(SCARDHANDLE card, DWORD disposition) override {
        return SCardEndTransaction(card, disposition);
    }
};

}  // namespace

IPcscApi& PcscLiteApi() {
    static CNeverDestroyed<CPcscLiteApi> s_api;
    return s_api.Get();
}
