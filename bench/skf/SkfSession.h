// The SKF side of the benchmark: the library loaded by path, the first key connected, its
// first application opened with the user PIN verified, a container (by default "skfbench")
// with an SM2 signing pair and an SM4-ECB session key.
#pragma once

#include <string>

#include "skf/SKF.h"

class CSkfSession {
public:
    explicit CSkfSession(std::string path, std::string container = "skfbench")
        : m_strPath(std::move(path)), m_strContainer(std::move(container)) {}
    ~CSkfSession();
    CSkfSession(const CSkfSession&) = delete;
    CSkfSession& operator=(const CSkfSession&) = delete;

    // False with the failed step in *fault.
    bool Open(const std::string& userPin, std::string* fault);

    // The export of that name, typed as SKF.h declares it.
    template <class Function>
    Function* Export(const char* name) const {
        return reinterpret_cast<Function*>(Symbol(name));
    }

    DEVHANDLE Device() const { return m_hDev; }
    HCONTAINER Container() const { return m_hContainer; }
    HANDLE Sm4Key() const { return m_hSm4Key; }
    const ECCPUBLICKEYBLOB& SigningKey() const { return m_signingKey; }

private:
    void* Symbol(const char* name) const;

    std::string m_strPath;
    std::string m_strContainer;
    void* m_pHandle = nullptr;
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hContainer = nullptr;
    HANDLE m_hSm4Key = nullptr;
    ECCPUBLICKEYBLOB m_signingKey{};
};

#define SKF_CALL(session, name) (session).Export<decltype(::name)>(#name)
