// A PKCS#11 module loaded by path, as a host loads it, for the lifetime of the object.
#pragma once

#include <dlfcn.h>

#include "pkcs11/Pkcs11Types.h"

class LoadedModule {
public:
    explicit LoadedModule(const char* path) : m_handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedModule() {
        if (m_handle) dlclose(m_handle);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool Loaded() const { return m_handle != nullptr; }
    void* Symbol(const char* name) const { return dlsym(m_handle, name); }

    CK_FUNCTION_LIST* Functions() const {
        auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(Symbol("C_GetFunctionList"));
        CK_FUNCTION_LIST* functions = nullptr;
        if (getFunctionList) getFunctionList(&functions);
        return functions;
    }

private:
    void* m_handle;
};
