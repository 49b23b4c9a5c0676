// Loads a PKCS#11 module, initialises it and ends the process with exit() while the
// module is loaded and initialised. Prints C_Initialize's answer.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "pkcs11/Pkcs11Types.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) return 3;
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (!getFunctionList || getFunctionList(&functions) != CKR_OK) return 4;
    std::printf("0x%lx\n", functions->C_Initialize(nullptr));
    std::fflush(stdout);
    std::exit(0);
}
