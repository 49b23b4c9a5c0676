// A pcscd of the test's own with virtual readers of vsmartcard's vpcd, inside the test's
// private namespace (PrivateNamespace.h): its socket lies in a /run of the namespace and
// the readers' TCP ports in a network namespace of the test process, so neither the
// machine's own pcscd nor a test running beside it is touched.
#pragma once

#include <cstdint>
#include <string>

#include "support/ServingProgram.h"
#include "support/TempFolder.h"

class PrivatePcscd {
public:
    // One reader entry: two slots, "NAME 00 00" whose card connects to port and
    // "NAME 00 01" whose card connects to port + 1.
    static constexpr std::uint16_t kFirstSlotPort = 35963;

    // Null when a private pcscd can run here, else why not (for GTEST_SKIP): needs the
    // private namespace, pcscd and the vpcd driver. Moves the process into its own network
    // namespace and gives it its own /run on first use.
    static const char* Unavailable();

    explicit PrivatePcscd(std::string readerName) : m_readerName(std::move(readerName)) {}
    ~PrivatePcscd() { Stop(); }

    // Starts pcscd and waits until it lists the readers.
    bool Start(std::string* fault);
    void Stop();

    // The name of slot 0 or 1.
    std::string SlotName(int slot) const;
    // Waits until the reader of slot holds a card (bPresent) or none; false after 5 s.
    bool WaitForCard(int slot, bool bPresent) const;

private:
    std::string m_readerName;
    TempFolder m_config;
    ServingProgram m_daemon;
};
