// The certificate manager's message boxes, each with the program's caption (text 103). The
// dialogs take the prompter as an interface, so that a test can answer in the user's place.
#pragma once

#include <string>

class QWidget;

enum class PromptIcon { Information, Warning };
enum class PromptButtons { Ok, YesNo };
enum class PromptAnswer { Ok, Yes, No };

class IMessagePrompter {
public:
    virtual ~IMessagePrompter() = default;
    // Shows text over parent (none: over no window) and waits for the user's answer.
    virtual PromptAnswer Prompt(QWidget* parent, const std::string& text, PromptIcon icon,
                                PromptButtons buttons) = 0;
};

// The program's prompter: a modal message box; closing it counts as No or OK.
class CMessageBoxPrompter final : public IMessagePrompter {
public:
    PromptAnswer Prompt(QWidget* parent, const std::string& text, PromptIcon icon,
                        PromptButtons buttons) override;
};
