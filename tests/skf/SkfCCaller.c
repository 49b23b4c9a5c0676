/* A C caller of the SKF library, built against SKF.h: it loads the library by path and
 *   names            prints the name of every export it knows, one a line;
 *   calls            calls every export that takes a handle with a null one and otherwise
 *                    valid arguments, and prints each answer other than SAR_INVALIDHANDLEERR;
 *   reload           loads, calls and unloads the library twice;
 *   reload-watches   loads and unloads the library twenty times, each time once its device
 *                    monitor watches, and prints the inotify instances it holds before and
 *                    after, and its memory mappings after the first unload and the last;
 *   exit             loads the library, calls it and ends with exit() while it is loaded;
 *   replace-app      connects a key, deletes one application and creates another in its
 *                    place: prints the two results;
 *   remake-app       connects a key, lists the containers of an application when asked,
 *                    deletes the application, makes it again and a container in it: prints
 *                    the three results;
 *   pin-info         connects a key, opens an application and prints the result, maximum and
 *                    remaining tries of its user PIN's information;
 *   enum-dev         prints the names of the keys listed, one a line;
 *   dev-state        prints the result and the state of a key of that name.
 * The exit code is 0 when everything was as expected. */
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "skf/SKF.h"

/* Handle from Load that every Call_ function and helper looks its exports up in; null after a
   failed dlopen. */
static void* g_library;

/* Input bytes for the calls; zeros, as static storage. */
static BYTE g_bytes[512];
/* Output buffer whose size Room() hands to each call through g_length. */
static BYTE g_out[512];
/* The out-parameters below are shared by every call and overwritten freely; only the calls'
   results are looked at. */
static ULONG g_length;
static ULONG g_count;
static ULONG g_count2;
static BOOL g_flag;
static HANDLE g_handle;
static DEVINFO g_devInfo;
static FILEATTRIBUTE g_fileInfo;
/* The key blobs carry an algorithm and bit length, and the rest is zeros, so each call's other
   arguments are filled in when only the null handle should matter. */
static RSAPUBLICKEYBLOB g_rsaPublic = {SGD_RSA, 1024, {0}, {0}};
static RSAPRIVATEKEYBLOB g_rsaPrivate = {SGD_RSA, 1024, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}};
static ECCPUBLICKEYBLOB g_eccPublic = {256, {0}, {0}};
static ECCPRIVATEKEYBLOB g_eccPrivate = {256, {0}};
static ECCSIGNATUREBLOB g_signature;
/* IV of zeros with an IV length of 16, no padding and no feedback bits. */
static BLOCKCIPHERPARAM g_cipherParam = {{0}, 16, 0, 0};
/* Version 1, SM4 ECB and 256 bits, with zeroed inner blobs whose public key also names 256 bits. */
static ENVELOPEDKEYBLOB g_envelope = {1,   SGD_SM4_ECB,     256,
                                      {0}, {256, {0}, {0}}, {{0}, {0}, {0}, 0, {0}}};
/* The extra 64 bytes past the struct keep the cipher of CipherLen 16 that Cipher() sets inside
   this buffer. */
static BYTE g_cipherBytes[sizeof(ECCCIPHERBLOB) + 64];
/* Writable arrays, as the SKF prototypes take LPSTR rather than const strings. */
static char g_name[] = "NAME";
static char g_pin[] = "12345678";
static char g_newPin[] = "87654321";

/* Used inside argument lists: every call gets the full 512 again, whatever an earlier call left in
   g_length. */
static ULONG* Room(void) {
    g_length = sizeof(g_out);
    return &g_length;
}

/* Resets CipherLen on each use, since a call may have written over it. */
static PECCCIPHERBLOB Cipher(void) {
    PECCCIPHERBLOB blob = (PECCCIPHERBLOB)g_cipherBytes;
    blob->CipherLen = 16;
    return blob;
}

/* Every export: HANDLED with a call taking a null handle, whose answer comes from the
 * frame's handle lookup; OTHER for those without a handle and for those whose own checks
 * answer a bad handle (the e-seal exports have codes of their own). */
#define SKF_EXPORTS(HANDLED, OTHER)                                                                \
    OTHER(SKF_WaitForDevEvent)                                                                     \
    OTHER(SKF_CancelWaitForDevEvent)                                                               \
    OTHER(SKF_EnumDev)                                                                             \
    OTHER(SKF_ConnectDev)                                                                          \
    HANDLED(SKF_DisConnectDev, NULL)                                                               \
    OTHER(SKF_GetDevState)                                                                         \
    HANDLED(SKF_SetLabel, NULL, g_name)                                                            \
    HANDLED(SKF_GetDevInfo, NULL, &g_devInfo)                                                      \
    HANDLED(SKF_LockDev, NULL, 0)                                                                  \
    HANDLED(SKF_UnlockDev, NULL)                                                                   \
    HANDLED(SKF_Transmit, NULL, g_bytes, 5, g_out, Room())                                         \
    HANDLED(SKF_ChangeDevAuthKey, NULL, g_bytes, 16)                                               \
    HANDLED(SKF_DevAuth, NULL, g_bytes, 16)                                                        \
    HANDLED(SKF_ChangePIN, NULL, USER_TYPE, g_pin, g_newPin, &g_count)                             \
    HANDLED(SKF_GetPINInfo, NULL, USER_TYPE, &g_count, &g_count2, &g_flag)                         \
    OTHER(SKF_VerifyPIN)                                                                           \
    HANDLED(SKF_UnblockPIN, NULL, g_pin, g_newPin, &g_count)                                       \
    HANDLED(SKF_ClearSecureState, NULL)                                                            \
    HANDLED(SKF_CreateApplication, NULL, g_name, g_pin, 10, g_pin, 10, SECURE_ANYONE_ACCOUNT,      \
            &g_handle)                                                                             \
    HANDLED(SKF_EnumApplication, NULL, (LPSTR)g_out, Room())                                       \
    HANDLED(SKF_DeleteApplication, NULL, g_name)                                                   \
    HANDLED(SKF_OpenApplication, NULL, g_name, &g_handle)                                          \
    HANDLED(SKF_CloseApplication, NULL)                                                            \
    HANDLED(SKF_CreateFile, NULL, g_name, 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT)        \
    HANDLED(SKF_DeleteFile, NULL, g_name)                                                          \
    HANDLED(SKF_EnumFiles, NULL, (LPSTR)g_out, Room())                                             \
    HANDLED(SKF_GetFileInfo, NULL, g_name, &g_fileInfo)                                            \
    HANDLED(SKF_ReadFile, NULL, g_name, 0, 16, g_out, Room())                                      \
    HANDLED(SKF_WriteFile, NULL, g_name, 0, g_bytes, 16)                                           \
    HANDLED(SKF_CreateContainer, NULL, g_name, &g_handle)                                          \
    HANDLED(SKF_DeleteContainer, NULL, g_name)                                                     \
    HANDLED(SKF_OpenContainer, NULL, g_name, &g_handle)                                            \
    HANDLED(SKF_CloseContainer, NULL)                                                              \
    HANDLED(SKF_EnumContainer, NULL, (LPSTR)g_out, Room())                                         \
    HANDLED(SKF_GetContainerType, NULL, &g_count)                                                  \
    HANDLED(SKF_ImportCertificate, NULL, TRUE, g_bytes, 16)                                        \
    HANDLED(SKF_ExportCertificate, NULL, TRUE, g_out, Room())                                      \
    HANDLED(SKF_GenExtRSAKey, NULL, 1024, &g_rsaPrivate)                                           \
    HANDLED(SKF_GenRSAKeyPair, NULL, 1024, &g_rsaPublic)                                           \
    HANDLED(SKF_ImportRSAKeyPair, NULL, SGD_SM4_ECB, g_bytes, 128, g_bytes, 64)                    \
    HANDLED(SKF_RSASignData, NULL, g_bytes, 20, g_out, Room())                                     \
    HANDLED(SKF_RSAVerify, NULL, &g_rsaPublic, g_bytes, 20, g_bytes, 128)                          \
    HANDLED(SKF_RSAExportSessionKey, NULL, SGD_SM4_ECB, &g_rsaPublic, g_out, Room(), &g_handle)    \
    HANDLED(SKF_ExtRSAPubKeyOperation, NULL, &g_rsaPublic, g_bytes, 128, g_out, Room())            \
    HANDLED(SKF_ExtRSAPriKeyOperation, NULL, &g_rsaPrivate, g_bytes, 128, g_out, Room())           \
    HANDLED(SKF_GenECCKeyPair, NULL, SGD_SM2_1, &g_eccPublic)                                      \
    HANDLED(SKF_ImportECCKeyPair, NULL, &g_envelope)                                               \
    HANDLED(SKF_ECCSignData, NULL, g_bytes, 32, &g_signature)                                      \
    HANDLED(SKF_ECCVerify, NULL, &g_eccPublic, g_bytes, 32, &g_signature)                          \
    HANDLED(SKF_ECCExportSessionKey, NULL, SGD_SM4_ECB, &g_eccPublic, Cipher(), &g_handle)         \
    HANDLED(SKF_ExtECCEncrypt, NULL, &g_eccPublic, g_bytes, 16, Cipher())                          \
    HANDLED(SKF_ExtECCDecrypt, NULL, &g_eccPrivate, Cipher(), g_out, Room())                       \
    HANDLED(SKF_ExtECCSign, NULL, &g_eccPrivate, g_bytes, 32, &g_signature)                        \
    HANDLED(SKF_ExtECCVerify, NULL, &g_eccPublic, g_bytes, 32, &g_signature)                       \
    HANDLED(SKF_GenerateAgreementDataWithECC, NULL, SGD_SM4_ECB, &g_eccPublic, g_bytes, 16,        \
            &g_handle)                                                                             \
    HANDLED(SKF_GenerateAgreementDataAndKeyWithECC, NULL, SGD_SM4_ECB, &g_eccPublic, &g_eccPublic, \
            &g_eccPublic, g_bytes, 16, g_bytes, 16, &g_handle)                                     \
    HANDLED(SKF_GenerateKeyWithECC, NULL, &g_eccPublic, &g_eccPublic, g_bytes, 16, &g_handle)      \
    HANDLED(SKF_GenRandom, NULL, g_out, 16)                                                        \
    HANDLED(SKF_ExportPublicKey, NULL, TRUE, g_out, Room())                                        \
    HANDLED(SKF_ImportSessionKey, NULL, SGD_SM4_ECB, g_bytes, 180, &g_handle)                      \
    HANDLED(SKF_SetSymmKey, NULL, g_bytes, SGD_SM4_ECB, &g_handle)                                 \
    HANDLED(SKF_EncryptInit, NULL, g_cipherParam)                                                  \
    HANDLED(SKF_Encrypt, NULL, g_bytes, 16, g_out, Room())                                         \
    HANDLED(SKF_EncryptUpdate, NULL, g_bytes, 16, g_out, Room())                                   \
    HANDLED(SKF_EncryptFinal, NULL, g_out, Room())                                                 \
    HANDLED(SKF_DecryptInit, NULL, g_cipherParam)                                                  \
    HANDLED(SKF_Decrypt, NULL, g_bytes, 16, g_out, Room())                                         \
    HANDLED(SKF_DecryptUpdate, NULL, g_bytes, 16, g_out, Room())                                   \
    HANDLED(SKF_DecryptFinal, NULL, g_out, Room())                                                 \
    HANDLED(SKF_CloseHandle, NULL)                                                                 \
    HANDLED(SKF_DigestInit, NULL, SGD_SM3, NULL, NULL, 0, &g_handle)                               \
    HANDLED(SKF_Digest, NULL, g_bytes, 16, g_out, Room())                                          \
    HANDLED(SKF_DigestUpdate, NULL, g_bytes, 16)                                                   \
    HANDLED(SKF_DigestFinal, NULL, g_out, Room())                                                  \
    HANDLED(SKF_MacInit, NULL, &g_cipherParam, &g_handle)                                          \
    HANDLED(SKF_Mac, NULL, g_bytes, 16, g_out, Room())                                             \
    HANDLED(SKF_MacUpdate, NULL, g_bytes, 16)                                                      \
    HANDLED(SKF_MacFinal, NULL, g_out, Room())                                                     \
    HANDLED(SKF_GenerateKey, NULL, SGD_SM4_ECB, &g_handle)                                         \
    HANDLED(SKF_ECCPrvKeyDecrypt, NULL, 1, Cipher(), g_out, Room())                                \
    HANDLED(SKF_PrvKeyDecrypt, NULL, 1, Cipher(), g_out, Room())                                   \
    HANDLED(SKF_RSAPrvKeyDecrypt, NULL, g_bytes, 128, g_out, Room())                               \
    HANDLED(SKFX_PriKeyDecrypt, NULL, FALSE, g_bytes, 128, g_out, Room())                          \
    HANDLED(SKF_ECCExportSessionKeyByHandle, NULL, &g_eccPublic, Cipher())                         \
    HANDLED(SKF_RSAExportSessionKeyByHandle, NULL, &g_rsaPublic, g_out, Room())                    \
    OTHER(EPS_ImportSymmKey)                                                                       \
    OTHER(EPS_WriteESealData)                                                                      \
    OTHER(EPS_ReadESealData)                                                                       \
    OTHER(EPS_Encrypt)                                                                             \
    OTHER(EPS_Decrypt)                                                                             \
    OTHER(EPS_Mac)                                                                                 \
    OTHER(SKFI_Func)

/* Calls the loaded library's export through the type SKF.h gives it. */
#define DEFINE_CALL(name, ...)                        \
    static ULONG Call_##name(void) {                  \
        __typeof__(&name) function;                   \
        void* symbol = dlsym(g_library, #name);       \
        memcpy(&function, &symbol, sizeof(function)); \
        return function(__VA_ARGS__);                 \
    }
/* Expands to nothing, so OTHER exports get no Call_ function. */
#define NO_CALL(name)
/* Makes one static Call_ function for each HANDLED export. Each looks its symbol up at call time
   and copies the object pointer into a function pointer of the SKF.h type, so it may run only
   after a Load that found every export. */
SKF_EXPORTS(DEFINE_CALL, NO_CALL)

struct Export {
    /* The exported symbol's name, as Load and the names mode use it. */
    const char* name;
    ULONG (*call)(void); /* null: not called */
};

/* HANDLED rows pair the name with its Call_ function. */
#define HANDLED_ROW(name, ...) {#name, Call_##name},
/* OTHER rows pair the name with a null call, which CallWithNullHandles skips. */
#define OTHER_ROW(name) {#name, NULL},
/* Lists every export in the macro's order, which is also the order names prints. */
static const struct Export kExports[] = {SKF_EXPORTS(HANDLED_ROW, OTHER_ROW)};
/* The number of rows, derived from the table so it follows the macro. */
#define EXPORT_COUNT (sizeof(kExports) / sizeof(kExports[0]))

static int Load(const char* path) {
    /* RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than
       at a call; RTLD_LOCAL keeps the library's symbols out of the global scope. */
    g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    /* Prints the loader's reason and leaves g_library null. */
    if (!g_library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 0;
    }
    int complete = 1;
    /* Checks every export without stopping at the first one missing, so each missing name is
       printed. The library stays loaded even when incomplete, and main closes it in calls mode. */
    for (size_t i = 0; i < EXPORT_COUNT; ++i) {
        if (!dlsym(g_library, kExports[i].name)) {
            printf("missing %s\n", kExports[i].name);
            complete = 0;
        }
    }
    /* 1 only when all exports were found; callers chain their work behind it with &&. */
    return complete;
}

/* 1 when every handled export answered SAR_INVALIDHANDLEERR. */
static int CallWithNullHandles(void) {
    int expected = 1;
    for (size_t i = 0; i < EXPORT_COUNT; ++i) {
        /* OTHER rows have no call. */
        if (!kExports[i].call) continue;
        ULONG result = kExports[i].call();
        /* Any other answer is printed as the export's name and its result in hex and fails the
           mode, but the remaining exports are still called. */
        if (result != SAR_INVALIDHANDLEERR) {
            printf("%s 0x%08x\n", kExports[i].name, (unsigned)result);
            expected = 0;
        }
    }
    return expected;
}

/* Thread body for exit-waiting: binds SKF_WaitForDevEvent and blocks in it until an event comes or
   the wait is cancelled; the result is ignored. */
static void* WaitForOneEvent(void* unused) {
    (void)unused;
    __typeof__(&SKF_WaitForDevEvent) wait;
    void* symbol = dlsym(g_library, "SKF_WaitForDevEvent");
    memcpy(&wait, &symbol, sizeof(wait));
    char name[64];
    /* Room for one device name; the call gets the buffer's size. */
    ULONG length = sizeof(name);
    ULONG event = 0;
    wait(name, &length, &event);
    return NULL;
}

/* The inotify instances the process holds. */
static int CountInotifyInstances(void) {
    /* Counts the open descriptors whose /proc/self/fd link names an inotify instance; -1 when the
       folder cannot be opened. */
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return -1;
    int count = 0;
    for (struct dirent* entry; (entry = readdir(folder)) != NULL;) {
        /* Sized for the prefix and the longest d_name, so snprintf never cuts the path. */
        char link[sizeof("/proc/self/fd/") + sizeof(entry->d_name)];
        char target[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%s", entry->d_name);
        /* readlink writes no terminator, so one byte is kept for it; a target longer than 63 bytes
           is cut and cannot equal the inotify name. */
        ssize_t length = readlink(link, target, sizeof(target) - 1);
        /* "." and ".." and any descriptor closed meanwhile give no target and are skipped. */
        if (length <= 0) continue;
        target[length] = 0;
        if (strcmp(target, "anon_inode:inotify") == 0) ++count;
    }
    closedir(folder);
    return count;
}

/* The process's mappings of the libraries' named objects, whose files all carry the
 * project's name; the allocator's own mappings come and go with what it holds. */
static int CountMappings(void) {
    /* Counts each line of the process's memory map that contains the marker; -1 when the map
       cannot be opened. */
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return -1;
    int count = 0;
    char line[4096];
    while (fgets(line, sizeof line, maps))
        if (strstr(line, "qxk40652")) ++count;
    fclose(maps);
    return count;
}

/* Loads and unloads the library twenty times, each time after its device monitor has made
 * its watch (or after 10 s without one); prints the instances held before and after, and
 * the mappings after the first round (which may keep libraries that stay once loaded) and
 * after the last. */
static int ReloadWatching(const char* path) {
    /* Instances held before the first load, printed first. */
    const int before = CountInotifyInstances();
    int mappings = -1;
    for (int round = 0; round < 20; ++round) {
        /* The count before this round's load; the wait below ends once the count rises above it. */
        const int loaded = CountInotifyInstances();
        if (!Load(path)) return 0;
        /* 10 ms pauses, at most 1000 of them, so a round waits at most 10 s for the monitor's
           watch. */
        struct timespec pause = {0, 10 * 1000 * 1000};
        for (int wait = 0; wait < 1000 && CountInotifyInstances() <= loaded; ++wait)
            nanosleep(&pause, NULL);
        /* A failed unload ends the mode with 0 and nothing printed. */
        if (dlclose(g_library) != 0) return 0;
        /* Mappings after the first unload, to compare with those after the last: growth between
           them means each round left some behind. */
        if (round == 0) mappings = CountMappings();
    }
    /* Prints four numbers; e.g. "0 0 3 3" when each unload gave its watch back and the mappings
       stayed as after the first round. */
    printf("%d %d %d %d\n", before, CountInotifyInstances(), mappings, CountMappings());
    return 1;
}

/* Connects the key at devicePath and tries its caller-held lock at once: prints the result. */
static int ProbeLock(const char* devicePath) {
    __typeof__(&SKF_ConnectDev) connect;
    __typeof__(&SKF_LockDev) lock;
    __typeof__(&SKF_UnlockDev) unlock;
    void* symbol = dlsym(g_library, "SKF_ConnectDev");
    memcpy(&connect, &symbol, sizeof(connect));
    symbol = dlsym(g_library, "SKF_LockDev");
    memcpy(&lock, &symbol, sizeof(lock));
    symbol = dlsym(g_library, "SKF_UnlockDev");
    memcpy(&unlock, &symbol, sizeof(unlock));
    DEVHANDLE device = NULL;
    /* A failed connect ends the mode with 0, which main turns into exit code 1. */
    if (connect((LPSTR)devicePath, &device) != SAR_OK) return 0;
    /* A timeout of 0 tries the lock at once rather than waiting for another holder. */
    ULONG result = lock(device, 0);
    printf("0x%08x\n", (unsigned)result);
    /* Unlocks only a lock it got. */
    if (result == SAR_OK) unlock(device);
    return 1;
}

/* Deletes application oldName of the key at devicePath and creates newName; prints both
 * results. */
static int ReplaceApplication(const char* devicePath, const char* oldName, const char* newName) {
    __typeof__(&SKF_ConnectDev) connect;
    __typeof__(&SKF_DeleteApplication) deleteApp;
    __typeof__(&SKF_CreateApplication) create;
    __typeof__(&SKF_CloseApplication) closeApp;
    __typeof__(&SKF_DisConnectDev) disconnect;
    void* symbol = dlsym(g_library, "SKF_ConnectDev");
    memcpy(&connect, &symbol, sizeof(connect));
    symbol = dlsym(g_library, "SKF_DeleteApplication");
    memcpy(&deleteApp, &symbol, sizeof(deleteApp));
    symbol = dlsym(g_library, "SKF_CreateApplication");
    memcpy(&create, &symbol, sizeof(create));
    symbol = dlsym(g_library, "SKF_CloseApplication");
    memcpy(&closeApp, &symbol, sizeof(closeApp));
    symbol = dlsym(g_library, "SKF_DisConnectDev");
    memcpy(&disconnect, &symbol, sizeof(disconnect));
    DEVHANDLE device = NULL;
    if (connect((LPSTR)devicePath, &device) != SAR_OK) return 0;
    /* The deletion's result is printed whatever it is, and the creation runs even when the
       deletion failed. */
    ULONG deleted = deleteApp(device, (LPSTR)oldName);
    HAPPLICATION application = NULL;
    /* Admin PIN g_pin and user PIN g_newPin, 10 tries each, files creatable by anyone. */
    ULONG created = create(device, (LPSTR)newName, g_pin, 10, g_newPin, 10, SECURE_ANYONE_ACCOUNT,
                           &application);
    printf("0x%08x 0x%08x\n", (unsigned)deleted, (unsigned)created);
    /* Closes the application only when creation gave a handle. */
    if (created == SAR_OK) closeApp(application);
    disconnect(device);
    return 1;
}

/* Binds one export to a variable of its SKF.h type; do-while(0) makes it one statement, usable
   after an if. */
#define BIND(variable, name)                           \
    do {                                               \
        void* bound = dlsym(g_library, name);          \
        memcpy(&(variable), &bound, sizeof(variable)); \
    } while (0)

/* With touch "1" lists the containers of application name first, so that this process has
 * read its files; then deletes it, makes it again with the user PIN g_newPin and makes
 * container in it. Prints the results of the deletion, the creation and the container's. */
static int RemakeApplication(const char* devicePath, const char* name, const char* container,
                             const char* touch) {
    __typeof__(&SKF_ConnectDev) connect;
    __typeof__(&SKF_OpenApplication) openApp;
    __typeof__(&SKF_EnumContainer) enumContainers;
    __typeof__(&SKF_DeleteApplication) deleteApp;
    __typeof__(&SKF_CreateApplication) create;
    __typeof__(&SKF_VerifyPIN) verify;
    __typeof__(&SKF_CreateContainer) createContainer;
    __typeof__(&SKF_CloseContainer) closeContainer;
    __typeof__(&SKF_CloseApplication) closeApp;
    __typeof__(&SKF_DisConnectDev) disconnect;
    BIND(connect, "SKF_ConnectDev");
    BIND(openApp, "SKF_OpenApplication");
    BIND(enumContainers, "SKF_EnumContainer");
    BIND(deleteApp, "SKF_DeleteApplication");
    BIND(create, "SKF_CreateApplication");
    BIND(verify, "SKF_VerifyPIN");
    BIND(createContainer, "SKF_CreateContainer");
    BIND(closeContainer, "SKF_CloseContainer");
    BIND(closeApp, "SKF_CloseApplication");
    BIND(disconnect, "SKF_DisConnectDev");
    DEVHANDLE device = NULL;
    if (connect((LPSTR)devicePath, &device) != SAR_OK) return 0;
    HAPPLICATION application = NULL;
    /* Only the string "1" lists first; any other value goes straight to the deletion. */
    if (strcmp(touch, "1") == 0) {
        char names[256];
        ULONG size = sizeof(names);
        /* A failed open or listing ends the mode with 0 before anything is deleted. */
        if (openApp(device, (LPSTR)name, &application) != SAR_OK ||
            enumContainers(application, names, &size) != SAR_OK)
            return 0;
        closeApp(application);
    }
    /* Deletes and makes the application again under the same name, in the same connection. */
    ULONG deleted = deleteApp(device, (LPSTR)name);
    ULONG created =
        create(device, (LPSTR)name, g_pin, 10, g_newPin, 10, SECURE_ANYONE_ACCOUNT, &application);
    /* Starts as the creation's result, so when creation fails the third number repeats it. */
    ULONG contained = created;
    if (created == SAR_OK) {
        HCONTAINER made = NULL;
        ULONG tries = 0;
        /* The new application's user PIN is verified before the container is made; a failed
           verification is printed as the third result. */
        contained = verify(application, USER_TYPE, g_newPin, &tries);
        if (contained == SAR_OK) contained = createContainer(application, (LPSTR)container, &made);
        if (contained == SAR_OK) closeContainer(made);
        closeApp(application);
    }
    printf("0x%08x 0x%08x 0x%08x\n", (unsigned)deleted, (unsigned)created, (unsigned)contained);
    disconnect(device);
    return 1;
}

/* Prints "<result> <maximum> <remaining>" of the user PIN of application name. */
static int PrintPINInfo(const char* devicePath, const char* name) {
    __typeof__(&SKF_ConnectDev) connect;
    __typeof__(&SKF_OpenApplication) openApp;
    __typeof__(&SKF_GetPINInfo) pinInfo;
    __typeof__(&SKF_CloseApplication) closeApp;
    __typeof__(&SKF_DisConnectDev) disconnect;
    void* symbol = dlsym(g_library, "SKF_ConnectDev");
    memcpy(&connect, &symbol, sizeof(connect));
    symbol = dlsym(g_library, "SKF_OpenApplication");
    memcpy(&openApp, &symbol, sizeof(openApp));
    symbol = dlsym(g_library, "SKF_GetPINInfo");
    memcpy(&pinInfo, &symbol, sizeof(pinInfo));
    symbol = dlsym(g_library, "SKF_CloseApplication");
    memcpy(&closeApp, &symbol, sizeof(closeApp));
    symbol = dlsym(g_library, "SKF_DisConnectDev");
    memcpy(&disconnect, &symbol, sizeof(disconnect));
    DEVHANDLE device = NULL;
    if (connect((LPSTR)devicePath, &device) != SAR_OK) return 0;
    HAPPLICATION application = NULL;
    /* When the open fails its result is printed, with maximum and remaining left at 0. */
    ULONG result = openApp(device, (LPSTR)name, &application);
    ULONG maximum = 0;
    ULONG remaining = 0;
    BOOL isDefault = FALSE;
    if (result == SAR_OK) {
        result = pinInfo(application, USER_TYPE, &maximum, &remaining, &isDefault);
        closeApp(application);
    }
    printf("0x%08x %u %u\n", (unsigned)result, (unsigned)maximum, (unsigned)remaining);
    disconnect(device);
    return 1;
}

static int PrintDevNames(void) {
    __typeof__(&SKF_EnumDev) enumDev;
    void* symbol = dlsym(g_library, "SKF_EnumDev");
    memcpy(&enumDev, &symbol, sizeof(enumDev));
    char names[512];
    ULONG size = sizeof(names);
    /* TRUE lists only keys present. The names come back as strings one after another, ended by an
       empty one. */
    if (enumDev(TRUE, names, &size) != SAR_OK) return 0;
    /* Steps past each name and its terminator until the empty string that ends the list. */
    for (const char* name = names; *name; name += strlen(name) + 1) printf("%s\n", name);
    return 1;
}

static int PrintDevState(const char* name) {
    __typeof__(&SKF_GetDevState) getDevState;
    void* symbol = dlsym(g_library, "SKF_GetDevState");
    memcpy(&getDevState, &symbol, sizeof(getDevState));
    /* Preset to 0xFF, so a state the call never wrote prints as 255. */
    ULONG state = 0xFF;
    ULONG result = getDevState((LPSTR)name, &state);
    printf("0x%08x %u\n", (unsigned)result, (unsigned)state);
    return 1;
}

/* Modes with extra arguments are matched by count and name first; the rest need exactly two
   arguments, and a wrong count or unknown mode returns 2. */
int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "pin-info") == 0) {
        int good = Load(argv[2]) && PrintPINInfo(argv[3], argv[4]);
        return good ? 0 : 1;
    }
    if (argc == 6 && strcmp(argv[1], "replace-app") == 0) {
        int good = Load(argv[2]) && ReplaceApplication(argv[3], argv[4], argv[5]);
        return good ? 0 : 1;
    }
    if (argc == 7 && strcmp(argv[1], "remake-app") == 0) {
        int good = Load(argv[2]) && RemakeApplication(argv[3], argv[4], argv[5], argv[6]);
        return good ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "enum-dev") == 0) {
        int good = Load(argv[2]) && PrintDevNames();
        return good ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "dev-state") == 0) {
        int good = Load(argv[2]) && PrintDevState(argv[3]);
        return good ? 0 : 1;
    }
    /* Connects the key named by argv[3] and prints the result of trying its lock at once. */
    if (argc == 4 && strcmp(argv[1], "lock-probe") == 0) {
        int good = Load(argv[2]) && ProbeLock(argv[3]);
        return good ? 0 : 1;
    }
    if (argc != 3) return 2;
    const char* mode = argv[1];
    const char* path = argv[2];
    if (strcmp(mode, "names") == 0) {
        /* Needs no load: the path is not used. */
        for (size_t i = 0; i < EXPORT_COUNT; ++i) printf("%s\n", kExports[i].name);
        return 0;
    }
    if (strcmp(mode, "calls") == 0) {
        int good = Load(path) && CallWithNullHandles();
        /* Closes the library even when Load found it incomplete. */
        if (g_library) dlclose(g_library);
        return good ? 0 : 1;
    }
    if (strcmp(mode, "reload") == 0) {
        /* Two rounds, so a second load after an unload must work as well as the first. */
        for (int round = 0; round < 2; ++round) {
            if (!Load(path)) return 1;
            /* A null handle must still answer SAR_INVALIDHANDLEERR after a reload. */
            if (Call_SKF_CloseHandle() != SAR_INVALIDHANDLEERR) return 1;
            if (dlclose(g_library) != 0) return 1;
        }
        return 0;
    }
    if (strcmp(mode, "reload-watches") == 0) return ReloadWatching(path) ? 0 : 1;
    /* Ends with exit() while a second thread waits for a device event in the loaded library. */
    if (strcmp(mode, "exit-waiting") == 0) {
        /* The unload cancels the waiter, which may or may not be inside by then. */
        pthread_t waiter;
        if (!Load(path) || pthread_create(&waiter, NULL, WaitForOneEvent, NULL) != 0) return 1;
        struct timespec pause = {0, 200 * 1000 * 1000};
        /* 200 ms to let the waiter start its wait. */
        nanosleep(&pause, NULL);
        /* Exits with the library still loaded and never closed, so its teardown runs during the
           process's exit. */
        exit(0);
    }
    if (strcmp(mode, "exit") == 0) {
        /* One null-handle call first, so the library has been used before the exit. */
        if (!Load(path) || Call_SKF_CloseHandle() != SAR_INVALIDHANDLEERR) return 1;
        exit(0);
    }
    /* An unknown mode with two arguments. */
    return 2;
}
