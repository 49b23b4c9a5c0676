// The entry point of the key formatting functions.
#include "skf/frame/SKFExportFrame.h"

ULONG DEVAPI SKFI_Func(const SKFI_FUNCTION_LIST**, BYTE*, ULONG) {
    return RunSKFExport(__func__, NotSupportedYet);
}
