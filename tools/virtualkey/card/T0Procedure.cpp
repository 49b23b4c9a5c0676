/*
 * Turns a card's answers into T=0 exchanges. Deliver either passes an answer through or parks it,
 * either as data for GET RESPONSE or as an answer for a resend. AnswerWaiting, called before a
 * command runs, hands a parked answer to GET RESPONSE or to the repeated command, and drops it on
 * any other command.
 */
#include "virtualkey/card/T0Procedure.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kGetResponseCla = 0x00;
constexpr std::uint8_t kGetResponseIns = 0xC0;

CardAnswer ProcedureWord(std::uint8_t sw1, std::size_t count) {
    // Only the low byte of count is kept, so a 6C for 256 bytes becomes 6C 00, which a short Le
    // reads as 256.
    return CardAnswer::Status(static_cast<std::uint16_t>(sw1 << 8 | (count & 0xFF)));
}

// What a 61 xx may announce: at most 255 bytes a time, so that xx is never 00.
CardAnswer BytesAvailable(std::size_t count) {
    return ProcedureWord(kSw1BytesAvailable, std::min<std::size_t>(count, 0xFF));
}

std::array<std::uint8_t, 4> HeaderOf(const CCommandApdu& command) {
    return {command.Cla(), command.Ins(), command.P1(), command.P2()};
}

}  // namespace

void CT0Procedure::Clear() {
    m_pending.clear();
    m_resendHeader.reset();
    m_resendAnswer = {};
}

std::optional<CardAnswer> CT0Procedure::AnswerWaiting(const CCommandApdu& command) {
    if (command.Cla() == kGetResponseCla && command.Ins() == kGetResponseIns) {
        m_resendHeader.reset();
        if (m_pending.empty()) return CardAnswer::Status(kSwConditionsNotSatisfied);
        if (command.P1P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
        if (command.HasData() || command.Ne() == 0) return CardAnswer::Status(kSwWrongLength);
        // The data stays waiting on every refusal here. For example, 40 bytes waiting and Le 64
        // answer 6C 28, and the host then reads again with Le 28.
        if (command.Ne() > m_pending.size()) return ProcedureWord(kSw1WrongLe, m_pending.size());
        const auto end = m_pending.begin() + static_cast<std::ptrdiff_t>(command.Ne());
        CardAnswer answer = CardAnswer::Data({m_pending.begin(), end});
        m_pending.erase(m_pending.begin(), end);
        if (!m_pending.empty()) answer.sw = BytesAvailable(m_pending.size()).sw;
        return answer;
    }
    // A resend matches only with the same four header bytes, no data and an Le naming exactly the
    // parked length. Whatever the outcome, Clear below drops everything, so a second resend runs
    // the command anew.
    const bool bResend = m_resendHeader && *m_resendHeader == HeaderOf(command) &&
                         !command.HasData() && command.Ne() == m_resendAnswer.data.size();
    std::optional<CardAnswer> answer;
    if (bResend) answer = std::move(m_resendAnswer);
    Clear();
    return answer;
}

CardAnswer CT0Procedure::Deliver(const CCommandApdu& command, CardAnswer answer) {
    if (answer.sw != kSwOk || answer.data.empty()) return answer;
    // Answers longer than a short Le can name wait for GET RESPONSE as well.
    if (command.HasData() || answer.data.size() > 256) {
        m_pending = std::move(answer.data);
        return BytesAvailable(m_pending.size());
    }
    if (command.Ne() == answer.data.size()) return answer;
    const std::size_t length = answer.data.size();
    m_resendHeader = HeaderOf(command);
    m_resendAnswer = std::move(answer);
    return ProcedureWord(kSw1WrongLe, length);
}
