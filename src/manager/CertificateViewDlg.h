// The certificate viewer: a certificate as OpenSSL prints it, under the program's caption.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

class CCertificateViewDlg final : public QDialog {
public:
    CCertificateViewDlg(const std::string& text, QWidget* parent);
};

// Shows the DER certificate modally over parent; nothing when the bytes hold no certificate.
void ShowCertificate(const std::vector<std::uint8_t>& der, QWidget* parent);
