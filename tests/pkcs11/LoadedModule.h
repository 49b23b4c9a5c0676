// A PKCS#11 module loaded by path, as a host loads it, for the lifetime of the object.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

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

// Loads the module at path and initialises it; fails the calling test when it cannot.
inline void LoadAndInitialize(const char* path, std::unique_ptr<LoadedModule>* module,
                              CK_FUNCTION_LIST** functions) {
    *module = std::make_unique<LoadedModule>(path);
    ASSERT_TRUE((*module)->Loaded()) << dlerror();
    *functions = (*module)->Functions();
    ASSERT_NE(*functions, nullptr);
    ASSERT_EQ((*functions)->C_Initialize(nullptr), CKR_OK);
}
