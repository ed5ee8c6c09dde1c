// The sizes and layouts the driver shares with its host: Windows sizes on every
// build, and the published DirectInput layouts for the build's pointer width.
#include "qv_platform.h"

#include <gtest/gtest.h>

// Checks integer types, DirectInput structures and published constants against the numbers a host
// is built with, because both sides read the same memory and a shifted field would be misread. The
// tests share no state and can run in any order. Layouts that hold pointers take their expected
// number from the build's pointer width.
TEST(Abi, WindowsIntegerSizes)
{
    EXPECT_EQ(1u, sizeof(BYTE));
    EXPECT_EQ(4u, sizeof(BOOL));
    EXPECT_EQ(4u, sizeof(DWORD));
    EXPECT_EQ(4u, sizeof(UINT32));
    EXPECT_EQ(4u, sizeof(ULONG));
    EXPECT_EQ(4u, sizeof(LONG));
    EXPECT_EQ(4u, sizeof(INT32));
    EXPECT_EQ(4u, sizeof(HRESULT));
    EXPECT_EQ(2u, sizeof(WCHAR));
    EXPECT_EQ(sizeof(void*), sizeof(HANDLE));
    EXPECT_EQ(16u, sizeof(GUID));
    // Size alone can't tell signed from unsigned: -1 stays below zero as a LONG but becomes
    // 0xFFFFFFFF as a DWORD.
    EXPECT_LT(static_cast<LONG>(-1), 0);
    EXPECT_GT(static_cast<DWORD>(-1), 0u);
}

TEST(Abi, DirectInputLayouts)
{
    const bool f64 = sizeof(void*) == 8;
    EXPECT_EQ(20u, sizeof(DIENVELOPE));
    EXPECT_EQ(4u, sizeof(DICONSTANTFORCE));
    EXPECT_EQ(8u, sizeof(DIRAMPFORCE));
    EXPECT_EQ(16u, sizeof(DIPERIODIC));
    EXPECT_EQ(24u, sizeof(DICONDITION));
    EXPECT_EQ(16u, sizeof(DIDRIVERVERSIONS));
    EXPECT_EQ(12u, sizeof(DIDEVICESTATE));
    // Eight 4-byte fields put rgdwAxes at 32. With 8-byte pointers, two of them bring lpEnvelope
    // to 48, 4 bytes of padding follow the count at 56, and 4 more at the end give 80. With 4-byte
    // pointers nothing is padded: 40, 44, 48, 52, 56.
    EXPECT_EQ(f64 ? 80u : 56u, sizeof(DIEFFECT));
    EXPECT_EQ(32u, offsetof(DIEFFECT, rgdwAxes));
    EXPECT_EQ(f64 ? 48u : 40u, offsetof(DIEFFECT, lpEnvelope));
    EXPECT_EQ(f64 ? 56u : 44u, offsetof(DIEFFECT, cbTypeSpecificParams));
    EXPECT_EQ(f64 ? 64u : 48u, offsetof(DIEFFECT, lpvTypeSpecificParams));
    EXPECT_EQ(f64 ? 72u : 52u, offsetof(DIEFFECT, dwStartDelay));
    EXPECT_EQ(f64 ? 8u : 4u, offsetof(DIHIDFFINITINFO, pwszDeviceInterface));
}

TEST(Abi, PublishedValues)
{
    EXPECT_EQ(static_cast<HRESULT>(0x80040208), DIERR_EFFECTPLAYING);
    EXPECT_EQ(static_cast<HRESULT>(0x80004005), E_FAIL);
    EXPECT_EQ(static_cast<HRESULT>(0x80070057), E_INVALIDARG);
    EXPECT_EQ(static_cast<HRESULT>(0x80040110), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(static_cast<HRESULT>(0x80040201), SELFREG_E_CLASS);
    EXPECT_EQ(0x20u, static_cast<DWORD>(DIEFF_POLAR));
    EXPECT_EQ(0x10u, static_cast<DWORD>(DIEFF_CARTESIAN));
    EXPECT_EQ(0x20000000u, static_cast<DWORD>(DIEP_START));
    EXPECT_EQ(0x40000000u, static_cast<DWORD>(DIEP_NORESTART));
    const GUID& iid = IID_IDirectInputEffectDriver;
    EXPECT_EQ(0x02538130u, iid.Data1);
    EXPECT_EQ(0x898Fu, iid.Data2);
    EXPECT_EQ(0x11D0u, iid.Data3);
    EXPECT_EQ(0x35u, iid.Data4[7]);
}
