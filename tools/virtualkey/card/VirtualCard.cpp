/*
 * Runs a virtual card. Every exchange takes the mutex and answers the ATR request directly. When
 * the protocol is T=0, other commands pass through the T=0 layer. They then run on the command
 * table against the state and the session, and a changed state is saved to the state file. Reset
 * ties the session to the state's MF, so it must follow every replacement of the state.
 */
#include "virtualkey/card/VirtualCard.h"

#include <algorithm>

#include "virtualkey/card/CardCommands.h"
#include "virtualkey/card/CardStateFile.h"

namespace {

constexpr std::uint8_t kAtrRequest[] = {0x00, 0x00, 0x00, 0x00, 0x00};

CardState BlankCard(CardProfile profile, CardProtocol protocol) {
    std::string fault;
    CardSetup setup;
    setup.profile = profile;
    setup.protocol = protocol;
    // The profile's defaults are always consistent.
    return std::move(*MakeBlankCard(setup, &fault));
}

}  // namespace

CVirtualCard::CVirtualCard(CardProfile profile, CardProtocol protocol)
    : CVirtualCard(BlankCard(profile, protocol)) {}

CVirtualCard::CVirtualCard(CardState state) : m_state(std::move(state)) { Reset(); }

std::unique_ptr<CVirtualCard> CVirtualCard::Open(const std::filesystem::path& stateFile,
                                                 QXR* status, std::string* fault) {
    CardState state;
    std::string problem;
    *status = LoadCardState(stateFile, &state, &problem);
    if (fault) *fault = problem;
    if (*status != QXR_OK) return nullptr;
    auto card = std::make_unique<CVirtualCard>(std::move(state));
    card->m_stateFile = stateFile;
    return card;
}

QXR CVirtualCard::SaveTo(const std::filesystem::path& stateFile) {
    std::lock_guard lock(m_mutex);
    const QXR status = SaveCardState(m_state, stateFile);
    // The file is switched only on success, so after a failed save, later changes still go to the
    // previous file.
    if (status == QXR_OK) m_stateFile = stateFile;
    return status;
}

std::vector<std::uint8_t> CVirtualCard::Atr() const {
    std::lock_guard lock(m_mutex);
    return m_state.identity.atr;
}

void CVirtualCard::Reset() {
    m_session = CardSession{};
    // The current DF points into m_state, so this must be redone whenever m_state is replaced.
    m_session.currentDf = m_state.mf.get();
    m_t0.Clear();
}

std::vector<std::uint8_t> CVirtualCard::Transmit(const std::uint8_t* apdu, std::size_t length) {
    std::lock_guard lock(m_mutex);
    return _Execute(apdu, length);
}

void CVirtualCard::SetCommandTrace(CommandTrace trace) {
    std::lock_guard lock(m_mutex);
    m_trace = std::move(trace);
}

std::vector<std::uint8_t> CVirtualCard::_Execute(const std::uint8_t* apdu, std::size_t length) {
    // The ATR request is answered before the trace and the parser, so it is neither traced nor
    // parsed as an APDU.
    if (apdu && length == sizeof kAtrRequest && std::equal(apdu, apdu + length, kAtrRequest))
        return CardAnswer::Data(m_state.identity.atr).Bytes();
    if (m_trace) m_trace(apdu, length);
    const auto command = CCommandApdu::Parse(apdu, length);
    if (!command) return CardAnswer::Status(kSwWrongLength).Bytes();
    const bool bT0 = m_state.protocol == CardProtocol::T0;
    if (bT0) {
        if (auto waiting = m_t0.AnswerWaiting(*command)) return waiting->Bytes();
    }
    CardContext context{m_state, m_session};
    CardAnswer answer = CardCommandTable().Execute(context, *command);
    // Saving runs before Deliver. A failed save's 65 81 is not 90 00, so the T=0 layer passes it
    // through unchanged.
    if (context.bChanged && !_Persist()) answer = CardAnswer::Status(kSwMemoryFailure);
    if (bT0) answer = m_t0.Deliver(*command, std::move(answer));
    return answer.Bytes();
}

bool CVirtualCard::_Persist() {
    if (m_stateFile.empty() || SaveCardState(m_state, m_stateFile) == QXR_OK) return true;
    CardState saved;
    std::string fault;
    // If the file cannot be read back either, the unsaved change stays in memory and only false is
    // reported.
    if (LoadCardState(m_stateFile, &saved, &fault) == QXR_OK) {
        m_state = std::move(saved);
        Reset();
    }
    return false;
}
