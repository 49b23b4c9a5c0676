// A prompter that answers in the user's place and keeps what it was asked.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "manager/MessagePrompter.h"

struct PromptRecord {
    std::string text;
    PromptIcon icon;
    PromptButtons buttons;
    QWidget* parent;
};

class CRecordingPrompter final : public IMessagePrompter {
public:
    PromptAnswer Prompt(QWidget* parent, const std::string& text, PromptIcon icon,
                        PromptButtons buttons) override {
        m_prompts.push_back({text, icon, buttons, parent});
        if (m_whilePrompting) m_whilePrompting();
        return buttons == PromptButtons::YesNo ? PromptAnswer::Yes : PromptAnswer::Ok;
    }

    const std::vector<PromptRecord>& Prompts() const { return m_prompts; }
    // Runs while the next prompts are shown, as a user acting behind a message box.
    void WhilePrompting(std::function<void()> action) { m_whilePrompting = std::move(action); }

private:
    std::vector<PromptRecord> m_prompts;
    std::function<void()> m_whilePrompting;
};
