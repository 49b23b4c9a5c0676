// The T=0 answers of a card: an answer with data to a command that carried data waits
// for GET RESPONSE (61 xx); an answer whose length differs from the command's Le waits
// for the same command with Le xx (6C xx). Without this, every answer goes at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "virtualkey/card/CardAnswer.h"
#include "virtualkey/card/CommandApdu.h"

class CT0Procedure {
public:
    // Answers GET RESPONSE, or the resend of a command answered with 6C xx, from what is
    // waiting; nullopt when the command is to run. Any other command drops what waits.
    std::optional<CardAnswer> AnswerWaiting(const CCommandApdu& command);
    // The T=0 form of the answer to a command that ran.
    CardAnswer Deliver(const CCommandApdu& command, CardAnswer answer);
    void Clear();

private:
    std::vector<std::uint8_t> m_pending;  // for GET RESPONSE
    std::optional<std::array<std::uint8_t, 4>> m_resendHeader;
    CardAnswer m_resendAnswer;
};
