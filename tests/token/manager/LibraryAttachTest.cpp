// Start and stop of the token library, each in a child process of its own: the production
// configuration and the process's token manager are process-wide.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/NamedObjects.h"
#include "support/ChildProcess.h"
#include "token/TestKeys.h"
#include "token/manager/LibraryAttach.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/manager/SlotInfoShareMemory.h"
#include "token/manager/TokenMgr.h"

namespace {

// Checks what attaching and detaching the token library does, each case in a child process whose
// exit code names the step that failed, so the parent test only compares that code with an
// expected value. Each fixture instance initializes its own CTokenMgr before the test and
// finalizes it after. It then removes, by name, the shared-memory segments and mutexes of the slot
// table and the object-change table. LockWhileHeldElsewhere is the common child body: it returns 0
// when Lock(0) succeeds although another thread holds the lock, and 1 when that call gives
// QXR_FAILED.
class LibraryAttachTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_holder.Initialize(0), QXR_OK); }
    void TearDown() override {
        m_holder.Finalize();
        for (const char* name :
             {CSlotInfoShareMemory().GetName(), CPKCSObjectChangeEventShareMemory().GetName()})
            CNamedSharedMemory::Remove(name);
        for (const char* name : {CSlotInfoShareMemory().GetMutexName(),
                                 CPKCSObjectChangeEventShareMemory().GetMutexName()})
            CNamedMutex::Remove(name);
    }

    // Attaches, then answers what Lock(0) of the process's token manager gave while another
    // thread holds the lock; 100 + a step when another step failed.
    static int LockWhileHeldElsewhere() {
        if (LibraryAttachDetach(nullptr, LIBRARY_ATTACH, nullptr) != 1) return 101;
        ITokenMgr* manager = GetITokenMgr();
        manager->Initialize(0);
        SignalPipe held;
        SignalPipe done;
        std::thread holder([&] {
            // held is signalled only once this thread owns the lock, and it keeps the lock until
            // done is signalled.
            if (manager->Lock(0) == QXR_OK) held.Signal();
            done.WaitForSignal();
            manager->Unlock();
        });
        if (!held.WaitForSignal()) return 106;
        // Called while the holder still owns the lock, because done is signalled only after this
        // call returns.
        const QXR locked = manager->Lock(0);
        done.Signal();
        holder.join();
        // Only a lock that was actually taken is released; a failed Unlock reports 102.
        if (locked == QXR_OK && manager->Unlock() != QXR_OK) return 102;
        if (LibraryAttachDetach(nullptr, LIBRARY_DETACH, nullptr) != 1) return 103;
        if (manager->IsInitialized() != 0) return 104;
        return locked == QXR_OK ? 0 : locked == QXR_FAILED ? 1 : 105;
    }

    ScopedNamePrefix m_prefix;
    CTokenMgr m_holder;
};

}  // namespace

TEST_F(LibraryAttachTest, TheConfigurationLibrarySwitchesTheLockOff) {
    ChildProcess configured([] {
        if (!::dlopen(QXK_CONFIG_LIBRARY, RTLD_NOW)) return 110;
        return LockWhileHeldElsewhere();
    });
    EXPECT_EQ(configured.Wait(), 0);
    ChildProcess plain(LockWhileHeldElsewhere);
    EXPECT_EQ(plain.Wait(), 1);
}

// The configuration library is only looked for, never loaded.
TEST_F(LibraryAttachTest, AnUnloadedConfigurationLibraryStaysUnloaded) {
    ChildProcess child([] {
        LibraryAttachDetach(nullptr, LIBRARY_ATTACH, nullptr);
        // RTLD_NOLOAD gives a handle only if the library is already in the process, so 1 would
        // mean that attaching loaded it.
        return ::dlopen(QXK_CONFIG_LIBRARY, RTLD_NOW | RTLD_NOLOAD) ? 1 : 0;
    });
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(LibraryAttachTest, AttachMapsTheTablesAndDetachWithoutInitializeIsHarmless) {
    ChildProcess child([] {
        int module = 0;
        if (LibraryAttachDetach(&module, LIBRARY_ATTACH, nullptr) != 1) return 1;
        if (TokenLayerModule() != &module) return 2;
        if (!CSlotInfoShareMemory::GetInstance()->InitSlotInfos({})) return 3;
        if (CSlotInfoShareMemory::GetInstance()->IsSlotInfosInited() != 1) return 4;
        CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeEvent("0A", 7);
        if (!CPKCSObjectChangeEventShareMemory::GetInstance()->HasChangeEvent("0A")) return 5;
        if (LibraryAttachDetach(&module, LIBRARY_DETACH, nullptr) != 1) return 6;
        if (CSlotInfoShareMemory::GetInstance()->IsSlotInfosInited() != 0) return 7;
        if (GetITokenMgr()->Lock(0) != QXR_INVALID_HANDLE) return 8;
        // A reason that is neither attach nor detach still returns 1.
        if (LibraryAttachDetach(&module, 7, nullptr) != 1) return 9;
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
}
