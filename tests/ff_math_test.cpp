// The straight-line interpolation, the direction split of one force onto
// the two motors, and the strength factor of the shares.
#include "QV_FF.h"
#include "FFArith.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>

namespace {

// No row below expects this value, so a result that still holds it was never written. The polar
// test for negative angles relies on that.
const INT32 c_lUntouched = 0x5A5A5A5A;

// One line from lStart at position 0 to lEnd at position lLength. Nothing limits lPosition to that
// span, and lResult is the exact quotient cut toward zero, then held to the INT32 range.
struct LERPCASE {
    INT32 lStart, lEnd, lLength, lPosition, lResult;
};

// Each result is (start * (length - position) + end * position) / length. For {-5000, 5000, 3, 1}
// that is (-10000 + 5000) / 3 = -1666.67, which truncates to -1666; rounding down would give
// -1667.
const LERPCASE c_rgLerp[] = {
    {0, 8000, 100, 50, 4000},
    {0, 8000, 100, 0, 0},
    {0, 8000, 100, 100, 8000},
    {0, 8000, 100, 150, 12000},
    {8000, 0, 200, 1, 7960},
    {10000, 0, 3, 1, 6666},
    {-5000, 5000, 3, 1, -1666},
    // The line continues below the start as well.
    {0, 8000, 100, -50, -4000},
    // A negative length is an ordinary divisor.
    {0, 9000, -3, 1, -3000},
};

TEST(FFInterpolate, WorkedTable)
{
    for (const LERPCASE& c : c_rgLerp) {
        // Set anew for each row, so that a call which writes nothing cannot pass on the row
        // before.
        INT32 lResult = c_lUntouched;
        EXPECT_TRUE(FFServer::Interpolate(&lResult, c.lStart, c.lEnd, c.lLength, c.lPosition));
        EXPECT_EQ(c.lResult, lResult) << c.lStart << " -> " << c.lEnd << " over " << c.lLength << " at "
                                      << c.lPosition;
    }
}

TEST(FFInterpolate, LengthZeroGivesTheStart)
{
    INT32 lResult = c_lUntouched;
    EXPECT_TRUE(FFServer::Interpolate(&lResult, 1234, 9999, 0, 0));
    EXPECT_EQ(1234, lResult);
    // The position is not 0 here: with no length to divide by, the start is the answer wherever
    // the position lies.
    EXPECT_TRUE(FFServer::Interpolate(&lResult, -77, 9999, 0, 55));
    EXPECT_EQ(-77, lResult);
}

// In the range the 32-bit formula covers, every result equals it.
TEST(FFInterpolate, MatchesTheFormulaInItsRange)
{
    // The seed is fixed, so a failing draw comes back on the next run with the same library.
    std::mt19937 gen(20240611u);
    std::uniform_int_distribution<INT32> level(-10000, 10000);
    // 214748 is the longest segment for levels up to 10000: 10000 * 214748 = 2147480000 still fits
    // an INT32, while 214749 would give 2147490000 and overflow. The lower bound of 1 keeps the
    // division below defined.
    std::uniform_int_distribution<INT32> length(1, 214748);
    for (int i = 0; i < 20000; ++i) {
        INT32 a = level(gen), b = level(gen), L = length(gen);
        // With x between 0 and L the two weights add up to L, so neither the products nor their
        // sum exceeds 10000 * L in magnitude.
        INT32 x = std::uniform_int_distribution<INT32>(0, L)(gen);
        INT32 lExpected = (a * (L - x) + b * x) / L;
        INT32 lResult = 0;
        FFServer::Interpolate(&lResult, a, b, L, x);
        ASSERT_EQ(lExpected, lResult) << a << " " << b << " " << L << " " << x;
    }
}

// Long segments and extreme operands, where the 32-bit products would
// overflow: the exact line value, saturated to the INT32 range.
TEST(FFInterpolate, LongSegmentsAndExtremes)
{
    // The operands reach the edge of 64 bits too: INT32_MIN to INT32_MAX over 1 at INT32_MIN has
    // the numerator -2^63 exactly. Even length - position, here 1 + 2^31, needs more than 32 bits.
    const LERPCASE rg[] = {
        // An attack of 4294967 ms to 10000, half way: 21474830000 / 4294967.
        {0, 10000, 4294967, 2147483, 4999},
        {10000, 0, 4294967, 2147483, 5000},
        {0, 10000, 1000000, 500000, 5000},
        {-10000, 10000, 2000000000, 1000000000, 0},
        {0, 10000, 2000000000, 1999999999, 9999},
        // (INT32_MIN + INT32_MAX) / 2 truncates to 0.
        {INT32_MIN, INT32_MAX, 2, 1, 0},
        {INT32_MIN, INT32_MAX, 1, 1, INT32_MAX},
        {INT32_MIN, INT32_MAX, 1, 0, INT32_MIN},
        {INT32_MAX, INT32_MIN, 1, INT32_MIN, INT32_MAX},
        {INT32_MIN, INT32_MAX, 1, INT32_MIN, INT32_MIN},
        {INT32_MIN, INT32_MAX, -1, INT32_MIN, INT32_MAX},
        {0, 10000, 1, INT32_MAX, INT32_MAX},
        {0, 10000, 1, INT32_MIN, INT32_MIN},
        {0, 10000, INT32_MAX, INT32_MAX, 10000},
        {0, 10000, INT32_MIN, INT32_MIN, 10000},
        {7, -7, INT32_MAX, INT32_MAX - 1, -6},
    };
    for (const LERPCASE& c : rg) {
        INT32 lResult = c_lUntouched;
        FFServer::Interpolate(&lResult, c.lStart, c.lEnd, c.lLength, c.lPosition);
        EXPECT_EQ(c.lResult, lResult) << c.lStart << " -> " << c.lEnd << " over " << c.lLength << " at "
                                      << c.lPosition;
    }
}

// With the polar flag lDirection0 is an angle in hundredths of a degree; with the Cartesian flag
// both directions are weights.
struct SPLITCASE {
    INT32 lForce;
    INT32 lDirection0;
    INT32 lDirection1;
    UINT32 cAxes;
    INT32 lLeft, lRight;
};

void ExpectSplit(UINT32 dwFlags, const SPLITCASE& c)
{
    // Entries 2 and 3 stay 0, as no row gives a direction beyond the second.
    INT32 rglDir[FF_MAX_AXES] = {c.lDirection0, c.lDirection1, 0, 0};
    INT32 lLeft = c_lUntouched, lRight = c_lUntouched;
    EXPECT_TRUE(FFServer::MapDirectionToMotors(&lLeft, &lRight, c.lForce, dwFlags, rglDir, c.cAxes));
    EXPECT_EQ(c.lLeft, lLeft) << "force " << c.lForce << " direction " << c.lDirection0 << "," << c.lDirection1;
    EXPECT_EQ(c.lRight, lRight) << "force " << c.lForce << " direction " << c.lDirection0 << ","
                                << c.lDirection1;
}

// The angle is first cut to whole degrees, so 4599 counts as 45, then taken modulo 360. Each
// quadrant measures its own angle from its start and swaps sine and cosine: 35999 is 359 degrees,
// 89 into the fourth, giving -10000 * sin 89 = -9998 and 10000 * cos 89 = 174.
const SPLITCASE c_rgPolar[] = {
    {10000, 0, 0, 1, 10000, 0},
    {10000, 3000, 0, 1, 8660, 4999},
    {10000, 4500, 0, 1, 7071, 7071},
    {10000, 6000, 0, 1, 5000, 8660},
    {10000, 9000, 0, 1, 0, -10000},
    {10000, 13500, 0, 1, 7071, -7071},
    {10000, 18000, 0, 1, -10000, 0},
    {10000, 22500, 0, 1, -7071, -7071},
    {10000, 27000, 0, 1, 0, 10000},
    {10000, 31500, 0, 1, -7071, 7071},
    {10000, 35999, 0, 1, -9998, 174},
    {10000, 36000, 0, 1, 10000, 0},
    {10000, -50, 0, 1, 10000, 0},
    // The quotient by 100 a multiple of 360: also 0 degrees.
    {10000, -36000, 0, 1, 10000, 0},
    {-10000, 3000, 0, 1, 8660, 4999},
    {8000, 4599, 0, 1, 5656, 5656},
    // The sign of the force plays no part, the quadrant decides.
    {-10000, 9000, 0, 1, 0, -10000},
    {-10000, 18000, 0, 1, -10000, 0},
    {0, 3000, 0, 1, 0, 0},
    {0, 22500, 0, 1, 0, 0},
    // The axis count and entry 1 are not read.
    {10000, 3000, 777, 4, 8660, 4999},
};

TEST(FFDirection, PolarTable)
{
    for (const SPLITCASE& c : c_rgPolar)
        ExpectSplit(DIEFF_POLAR, c);
}

TEST(FFDirection, PolarWinsOverCartesianAndOtherBits)
{
    // The rows would fail if the Cartesian bit won: most have one axis, for which that branch
    // gives both motors the full force, so 4500 would yield 10000, 10000 and not 7071, 7071.
    for (const SPLITCASE& c : c_rgPolar)
        ExpectSplit(DIEFF_POLAR | DIEFF_CARTESIAN | DIEFF_OBJECTOFFSETS | 0x80000000u, c);
}

TEST(FFDirection, PolarNegativeAngleWritesNothing)
{
    // -100 is the first angle to reach -1 whole degree; anything from -99 to -1 truncates to 0 and
    // is split as usual.
    const INT32 rglNegative[] = {-100, -4500, -9000, -35999, INT32_MIN};
    for (INT32 lDir : rglNegative) {
        INT32 rglDir[FF_MAX_AXES] = {lDir, 0, 0, 0};
        INT32 lLeft = c_lUntouched, lRight = c_lUntouched;
        // The call answers TRUE although it writes nothing, so a caller cannot tell from the
        // answer and must set both outputs beforehand.
        EXPECT_TRUE(FFServer::MapDirectionToMotors(&lLeft, &lRight, 10000, DIEFF_POLAR, rglDir, 1));
        EXPECT_EQ(c_lUntouched, lLeft) << lDir;
        EXPECT_EQ(c_lUntouched, lRight) << lDir;
    }
}

// A force of magnitude 2^31 gives a share that saturates rather than one
// outside the INT32 range.
TEST(FFDirection, PolarExtremeForces)
{
    // The magnitude of INT32_MIN is 2^31, one more than INT32_MAX. A positive share is therefore
    // capped, while a negative one fits exactly.
    const SPLITCASE rg[] = {
        {INT32_MIN, 0, 0, 1, INT32_MAX, 0},
        {INT32_MIN, 9000, 0, 1, 0, INT32_MIN},
        {INT32_MIN, 18000, 0, 1, INT32_MIN, 0},
        {INT32_MAX, 0, 0, 1, INT32_MAX, 0},
        {INT32_MAX, 27000, 0, 1, 0, INT32_MAX},
    };
    for (const SPLITCASE& c : rg)
        ExpectSplit(DIEFF_POLAR, c);
    // 21474836 = 59652 * 360 + 116: the second quadrant at 26 degrees.
    INT32 rglDir[FF_MAX_AXES] = {INT32_MAX, 0, 0, 0};
    INT32 lLeft = 0, lRight = 0;
    FFServer::MapDirectionToMotors(&lLeft, &lRight, 10000, DIEFF_POLAR, rglDir, 1);
    EXPECT_EQ(4383, lLeft);    // 10000 * sin 26
    EXPECT_EQ(-8987, lRight);  // -10000 * cos 26
}

// Each motor gets force * its weight / the sum of both weights, cut toward zero, so shares may
// fall short of the force: 1000 at 1:2 gives 333 + 666. Weights of mixed sign can exceed it: -1:2
// has the sum 1, giving -9000 and 18000. A sum of 0, or an axis count of 1, gives both motors the
// whole force; a count of 0 still splits.
const SPLITCASE c_rgCartesian[] = {
    {9000, 1, 2, 2, 3000, 6000},
    {9000, 3, 0, 2, 9000, 0},
    {9000, 5, 5, 2, 4500, 4500},
    {9000, 0, 0, 2, 9000, 9000},
    {9000, -1, 2, 2, -9000, 18000},
    {9000, 1, -1, 2, 9000, 9000},
    {1000, 1, 2, 2, 333, 666},
    {-9000, 1, 2, 2, -3000, -6000},
    {9000, 7, 3, 1, 9000, 9000},
    {0, 1, 2, 2, 0, 0},
    {0, 0, 0, 2, 0, 0},
    {9000, 1, 2, 0, 3000, 6000},
};

TEST(FFDirection, CartesianTable)
{
    for (const SPLITCASE& c : c_rgCartesian)
        ExpectSplit(DIEFF_CARTESIAN, c);
}

// Weights whose products or sum leave 32 bits: the quotient of the exact
// values, saturated.
TEST(FFDirection, CartesianLargeWeights)
{
    // Twice INT32_MIN would wrap to 0 in 32 bits and pass for the zero-sum case, giving 10000 on
    // both sides instead of 5000. INT32_MIN with INT32_MAX sums to -1, which flips the signs and
    // drives both shares into saturation.
    const SPLITCASE rg[] = {
        {10000, 1000000, 1000000, 2, 5000, 5000},
        {10000, INT32_MAX, INT32_MAX, 2, 5000, 5000},
        {10000, INT32_MIN, INT32_MIN, 2, 5000, 5000},
        {10000, INT32_MAX, 1, 2, 9999, 0},
        {INT32_MIN, INT32_MIN, INT32_MAX, 2, INT32_MIN, INT32_MAX},
        {10000, INT32_MIN, INT32_MAX, 2, INT32_MAX, INT32_MIN},
        {10000, INT32_MAX, -INT32_MAX, 2, 10000, 10000},
    };
    for (const SPLITCASE& c : rg)
        ExpectSplit(DIEFF_CARTESIAN, c);
}

TEST(FFDirection, NeitherBitGivesBothTheForce)
{
    // Directions that would matter under the other flags, such as the negative angle -100, have no
    // effect here, and both outputs are still written.
    const SPLITCASE rg[] = {
        {9000, 1, 2, 2, 9000, 9000},
        {-6000, 9000, 0, 1, -6000, -6000},
        {0, -100, 0, 1, 0, 0},
        {INT32_MIN, 0, 0, 2, INT32_MIN, INT32_MIN},
    };
    for (const SPLITCASE& c : rg) {
        ExpectSplit(0, c);
        // Spherical directions have no split of their own and are handled as if no direction bit
        // were set.
        ExpectSplit(DIEFF_SPHERICAL | DIEFF_OBJECTIDS, c);
    }
}

// k = level * 5 / 100 + 1 in signed 32-bit arithmetic: a level of 0x80000000
// or more is negative, and where level * 5 would leave the INT32 range the
// product saturates.
TEST(FFStrength, FactorFromTheSignedLevel)
{
    const struct {
        INT32 lLevel;
        INT32 lFactor;
    } rg[] = {
        {0, 1},
        {19, 1},
        {20, 2},
        {79, 4},
        {80, 5},
        {99, 5},
        {100, 6},
        {250, 13},
        // Negative levels truncate toward zero: -1 to -19 give 1, -20 to -39
        // give 0, below that the factor turns negative.
        {-1, 1},
        {-19, 1},
        {-20, 0},
        {-39, 0},
        {-40, -1},
        {-100, -4},
        // 429496729 * 5 = 2147483645 still fits; one more saturates.
        {429496729, 21474837},
        {429496730, 21474837},
        {INT32_MAX, 21474837},
        {-429496729, -21474835},
        {-429496730, -21474835},
        {INT32_MIN, -21474835},
    };
    for (const auto& c : rg) {
        const UINT32 dwLevel = static_cast<UINT32>(c.lLevel);
        EXPECT_EQ(c.lFactor, FFStrengthFactor(dwLevel))
            << "level " << c.lLevel << " (0x" << std::hex << dwLevel << ")";
    }
}

}  // namespace
