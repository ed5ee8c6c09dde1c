// What the driver shares with its host. The native layer's sizes, layouts and
// signedness are compile-time facts asserted where it defines them; here stays
// the interface identifier, a value the build links in from elsewhere.
#include "qv_platform.h"

#include <gtest/gtest.h>

TEST(Abi, EffectDriverInterfaceIdentifier)
{
    // {02538130-898F-11D0-9AD0-00A0C9A06E35}
    static const BYTE rgbTail[8] = {0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35};
    const GUID& iid = IID_IDirectInputEffectDriver;
    EXPECT_EQ(0x02538130u, iid.Data1);
    EXPECT_EQ(0x898Fu, iid.Data2);
    EXPECT_EQ(0x11D0u, iid.Data3);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(rgbTail[i], iid.Data4[i]) << i;
}
