// The motor output report: the scaling of both strengths by the user's motor
// percentage, the setting's defaults and limit, and the 5-byte report that
// reaches the device path.
#include "QV_FF.h"
#include "gamepad_sink.h"
#include "ff_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const DWORD c_dwLongMs = 20000;
const DWORD c_dwQuietMs = 300;

// Each test starts and ends without the setting (the Wine prefix keeps it).
class FFMotorReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeleteSettingKey(FF_MOTOR_PERCENT_KEY);
        ASSERT_TRUE(m_sink.Open());
        m_pSrv.reset(new FFServer(0));
        m_pSrv->SetDevicePath(m_sink.WidePath());
    }
    void TearDown() override
    {
        m_pSrv.reset();
        m_sink.Close();
        DeleteSettingKey(FF_MOTOR_PERCENT_KEY);
    }

    // Writes one report and answers the two motor bytes the device received;
    // checks the report's size and its three leading zeros.
    void Send(UINT32 uLeft, UINT32 uRight, BYTE* pbLeft, BYTE* pbRight)
    {
        size_t n = m_sink.Count();
        EXPECT_EQ(0, m_pSrv->WriteMotorReport(uLeft, uRight));
        ASSERT_TRUE(m_sink.WaitForCount(n + 1, c_dwLongMs));
        QvReport rep = m_sink.Reports()[n];
        EXPECT_EQ(5u, rep.cb);
        EXPECT_EQ(0, rep.ab[0]) << "report identifier";
        EXPECT_EQ(0, rep.ab[1]);
        EXPECT_EQ(0, rep.ab[2]);
        *pbLeft = rep.ab[3];
        *pbRight = rep.ab[4];
    }

    CQvGamepadSink m_sink;
    std::unique_ptr<FFServer> m_pSrv;
};

}  // namespace

// The worked values: strength -> byte at 0, 50, 75 and 100 percent.
TEST_F(FFMotorReportTest, StrengthToByteTable)
{
    const DWORD rgdwPercent[] = {0, 50, 75, 100};
    struct Row {
        UINT32 uStrength;
        BYTE rgb[4];
    };
    const Row rgRows[] = {
        {0, {0, 0, 0, 0}},          {7, {0, 0, 0, 0}},          {8, {0, 1, 2, 3}},
        {100, {0, 18, 27, 36}},     {500, {0, 94, 141, 189}},   {667, {0, 127, 191, 255}},
        {675, {0, 129, 193, 255}},  {894, {0, 169, 254, 255}},  {895, {0, 171, 255, 255}},
        {1334, {0, 255, 255, 255}}, {10000, {0, 255, 255, 255}},
    };
    for (int p = 0; p < 4; ++p) {
        ASSERT_TRUE(SetSettingDword(FF_MOTOR_PERCENT_KEY, rgdwPercent[p]));
        for (const Row& row : rgRows) {
            SCOPED_TRACE(::testing::Message() << row.uStrength << " at " << rgdwPercent[p] << " %");
            BYTE bLeft = 0xEE;
            BYTE bRight = 0xEE;
            Send(row.uStrength, row.uStrength, &bLeft, &bRight);
            EXPECT_EQ(row.rgb[p], bLeft);
            EXPECT_EQ(row.rgb[p], bRight);
        }
    }
}

// The first strength is the left motor (byte 3), the second the right (byte 4).
TEST_F(FFMotorReportTest, LeftAndRightBytes)
{
    struct Row {
        UINT32 uLeft;
        UINT32 uRight;
        BYTE bLeft;
        BYTE bRight;
    };
    const Row rgRows[] = {
        {8, 0, 2, 0},
        {0, 8, 0, 2},
        {895, 894, 255, 254},
        {10000, 10000, 255, 255},
        {500, 100, 141, 27},
        {0, 0, 0, 0},
    };
    ASSERT_TRUE(SetSettingDword(FF_MOTOR_PERCENT_KEY, 75));
    for (const Row& row : rgRows) {
        SCOPED_TRACE(::testing::Message() << row.uLeft << ", " << row.uRight);
        BYTE bLeft = 0xEE;
        BYTE bRight = 0xEE;
        Send(row.uLeft, row.uRight, &bLeft, &bRight);
        EXPECT_EQ(row.bLeft, bLeft);
        EXPECT_EQ(row.bRight, bRight);
    }
}

// The percentage setting: its defaults, its limit, and that it is read afresh
// for every report.
TEST_F(FFMotorReportTest, PercentSetting)
{
    DWORD dw250 = 250;
    DWORD dw50 = 50;
    struct Row {
        const char* pszWhat;
        DWORD dwType;
        const void* pv;
        DWORD cb;
        BYTE bAt500;  // the byte of strength 500
    };
    const Row rgRows[] = {
        {"50 %", REG_DWORD, &dw50, sizeof(DWORD), 94},
        {"250 counts as 100", REG_DWORD, &dw250, sizeof(DWORD), 189},
        {"a string value", REG_SZ, "50", 3, 141},
        {"a string of four bytes", REG_SZ, "100", 4, 141},
        {"a binary value of four bytes", REG_BINARY, &dw50, sizeof(DWORD), 141},
        {"an 8-byte value", REG_BINARY, "\x32\0\0\0\0\0\0", 8, 141},
        {"0 silences the motors", REG_DWORD, "\0\0\0", sizeof(DWORD), 0},
    };
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.pszWhat);
        ASSERT_TRUE(SetSettingRaw(FF_MOTOR_PERCENT_KEY, row.dwType, row.pv, row.cb));
        BYTE bLeft = 0xEE;
        BYTE bRight = 0xEE;
        Send(500, 10000, &bLeft, &bRight);
        EXPECT_EQ(row.bAt500, bLeft);
        EXPECT_EQ(row.bAt500 == 0 ? 0 : 255, bRight);
    }

    // The key without the value gives 75 as well.
    ASSERT_TRUE(DeleteSettingValue(FF_MOTOR_PERCENT_KEY));
    BYTE bLeft = 0xEE;
    BYTE bRight = 0xEE;
    Send(500, 0, &bLeft, &bRight);
    EXPECT_EQ(141, bLeft);
    EXPECT_EQ(0, bRight);
}

// Without the key the writer creates it, empty, and uses 75 %.
TEST_F(FFMotorReportTest, MissingKeyIsCreatedEmpty)
{
    ASSERT_FALSE(SettingKeyExists(FF_MOTOR_PERCENT_KEY));
    BYTE bLeft = 0xEE;
    BYTE bRight = 0xEE;
    Send(500, 895, &bLeft, &bRight);
    EXPECT_EQ(141, bLeft);
    EXPECT_EQ(255, bRight);
    HKEY hKey = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, FF_MOTOR_PERCENT_KEY, 0, KEY_READ, &hKey));
    DWORD dwType = 0;
    DWORD cb = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(hKey, FF_SETTING_VALUE, NULL, &dwType, NULL, &cb))
        << "the value stays absent";
    RegCloseKey(hKey);

    // A motors-off report reads the setting too: the key comes back.
    DeleteSettingKey(FF_MOTOR_PERCENT_KEY);
    Send(0, 0, &bLeft, &bRight);
    EXPECT_EQ(0, bLeft);
    EXPECT_EQ(0, bRight);
    ASSERT_TRUE(SettingKeyExists(FF_MOTOR_PERCENT_KEY));
}

// A path that does not open: nothing is written, the answer is 0 all the same.
TEST_F(FFMotorReportTest, PathThatDoesNotOpen)
{
    BYTE bLeft = 0;
    BYTE bRight = 0;
    Send(500, 500, &bLeft, &bRight);  // the path works while the sink is open
    m_sink.Close();
    EXPECT_EQ(0, m_pSrv->WriteMotorReport(500, 500));
    m_pSrv->SetDevicePath(QV_W(""));
    EXPECT_EQ(0, m_pSrv->WriteMotorReport(0, 0));
    EXPECT_EQ(1u, m_sink.Count());
}

// The path with its terminator fits 260 bytes or none is kept, not even the
// one held before: a report goes neither to a cut path nor to a stale one.
TEST_F(FFMotorReportTest, DevicePathFitsWholeOrNoneIsKept)
{
    const struct {
        size_t cch;  // characters without the terminator
        bool fKept;
    } rgRows[] = {{259, true}, {260, false}};
    for (const auto& row : rgRows) {
        SCOPED_TRACE(row.cch);
        std::vector<WCHAR> vwsz(row.cch, static_cast<WCHAR>('p'));
        vwsz.push_back(0);
        ASSERT_TRUE(m_pSrv->SetDevicePath(m_sink.WidePath()));
        EXPECT_EQ(row.fKept, m_pSrv->SetDevicePath(vwsz.data()));
        EXPECT_EQ(row.fKept ? std::string(row.cch, 'p') : std::string(), std::string(m_pSrv->DevicePath()));
    }
    EXPECT_EQ(0, m_pSrv->WriteMotorReport(500, 500));
    EXPECT_TRUE(m_sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(0u, m_sink.Count());
}

// Every call writes exactly one report, also when the strengths repeat.
TEST_F(FFMotorReportTest, OneReportPerCall)
{
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(0, m_pSrv->WriteMotorReport(1000, 1000));
    ASSERT_TRUE(m_sink.WaitForCount(5, c_dwLongMs));
    ASSERT_TRUE(m_sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    std::vector<QvReport> reports = m_sink.Reports();
    ASSERT_EQ(5u, reports.size());
    for (const QvReport& rep : reports) {
        EXPECT_EQ(5u, rep.cb);
        EXPECT_EQ(255, rep.ab[3]);
        EXPECT_EQ(255, rep.ab[4]);
    }
}
