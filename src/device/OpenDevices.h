// The device objects of this process, listed so that a forked child, whose one thread holds
// none of the keys its parent's threads held, starts with every object's hold free.
#pragma once

class CDevice;

// A member of the device object: lists it from its construction to its destruction.
class COpenDevice {
public:
    explicit COpenDevice(CDevice* device);
    ~COpenDevice();
    COpenDevice(const COpenDevice&) = delete;
    COpenDevice& operator=(const COpenDevice&) = delete;

private:
    static void _FreeHoldsInChild();

    CDevice* m_pDevice;
    COpenDevice* m_pNext = nullptr;
    COpenDevice* m_pPrevious = nullptr;
};
