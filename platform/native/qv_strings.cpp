// Code-page conversion (the ANSI code page is UTF-8 natively) and the
// bounded string calls.
#include "qv_faults.h"
#include "qv_native.h"

#include <stdio.h>
#include <string.h>

namespace {

// Converts text between UTF-16 and UTF-8 and offers bounded format, copy, append and length calls.
// Each conversion reads its input twice: the first pass only sums the output size, the second
// writes, so a buffer that is too small is refused before anything is stored. Both passes go
// through the same decoder, NextWide or NextUtf8, which keeps the counted and the written size
// equal. Ill-formed text does not fail a conversion; it comes out as kReplacement.
const char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t ch)
{
    return ch >= 0xD800 && ch <= 0xDBFF;
}

bool IsLowSurrogate(char32_t ch)
{
    return ch >= 0xDC00 && ch <= 0xDFFF;
}

// Reads one code point of UTF-16 at pwsz[*pi]; a lone surrogate reads as
// U+FFFD, as Windows converts it.
char32_t NextWide(LPCWSTR pwsz, size_t cch, size_t* pi)
{
    char32_t ch = pwsz[(*pi)++];
    if (IsHighSurrogate(ch)) {
        // The next unit is consumed only if it completes the pair; otherwise it stays in place and
        // is read as a character of its own.
        if (*pi < cch && IsLowSurrogate(pwsz[*pi])) {
            char32_t chLow = pwsz[(*pi)++];
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            return 0x10000 + ((ch - 0xD800) << 10) + (chLow - 0xDC00);
        }
        return kReplacement;
    }
    if (IsLowSurrogate(ch))
        return kReplacement;
    return ch;
}

// Must agree with the bytes PutUtf8 stores, since the callers size and advance their output by it.
size_t Utf8Length(char32_t ch)
{
    return ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
}

// Writes no terminator and checks no room; the caller has already compared the whole size with its
// buffer.
void PutUtf8(char32_t ch, char* pch)
{
    BYTE* pb = reinterpret_cast<BYTE*>(pch);
    switch (Utf8Length(ch)) {
    case 1:
        pb[0] = static_cast<BYTE>(ch);
        break;
    case 2:
        pb[0] = static_cast<BYTE>(0xC0 | (ch >> 6));
        pb[1] = static_cast<BYTE>(0x80 | (ch & 0x3F));
        break;
    case 3:
        // U+20AC, for example, becomes E2 82 AC.
        pb[0] = static_cast<BYTE>(0xE0 | (ch >> 12));
        pb[1] = static_cast<BYTE>(0x80 | ((ch >> 6) & 0x3F));
        pb[2] = static_cast<BYTE>(0x80 | (ch & 0x3F));
        break;
    default:
        pb[0] = static_cast<BYTE>(0xF0 | (ch >> 18));
        pb[1] = static_cast<BYTE>(0x80 | ((ch >> 12) & 0x3F));
        pb[2] = static_cast<BYTE>(0x80 | ((ch >> 6) & 0x3F));
        pb[3] = static_cast<BYTE>(0x80 | (ch & 0x3F));
        break;
    }
}

bool IsUtf8CodePage(UINT uCodePage)
{
    return uCodePage == CP_ACP || uCodePage == CP_UTF8;
}

}  // namespace

int WideCharToMultiByte(UINT uCodePage, DWORD dwFlags, LPCWSTR pwsz, int cchWide, LPSTR psz,
                        int cbMulti, LPCSTR pszDefault, LPBOOL pfUsedDefault)
{
    if (DWORD dwFault = QvCallFault(QVCALL_WideCharToMultiByte)) {
        SetLastError(dwFault);
        return 0;
    }
    if (!IsUtf8CodePage(uCodePage) || pwsz == NULL || cchWide == 0 || cchWide < -1 || cbMulti < 0 ||
        (psz == NULL && cbMulti > 0) ||
        (uCodePage == CP_UTF8 && (pszDefault != NULL || pfUsedDefault != NULL))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (pfUsedDefault != NULL)
        *pfUsedDefault = FALSE;  // UTF-8 has every character
    size_t cch = static_cast<size_t>(cchWide);
    if (cchWide == -1) {
        cch = 0;
        while (pwsz[cch] != 0)
            ++cch;
        ++cch;  // the terminator counts and is converted
    }
    size_t cbNeeded = 0;
    for (size_t i = 0; i < cch;)
        cbNeeded += Utf8Length(NextWide(pwsz, cch, &i));
    if (cbNeeded > 0x7FFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cbMulti == 0)
        return static_cast<int>(cbNeeded);
    if (cbNeeded > static_cast<size_t>(cbMulti)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    size_t cbOut = 0;
    for (size_t i = 0; i < cch;) {
        char32_t ch = NextWide(pwsz, cch, &i);
        PutUtf8(ch, psz + cbOut);
        cbOut += Utf8Length(ch);
    }
    return static_cast<int>(cbOut);
}

// Counts bytes, not characters; NULL counts as empty.
int lstrlenA(LPCSTR psz)
{
    return psz == NULL ? 0 : static_cast<int>(strlen(psz));
}

const char* QvFindBackslash(const char* psz)
{
    // A UTF-8 trail byte is never 0x5C, so a plain search steps over whole characters.
    return psz == NULL ? NULL : strchr(psz, '\\');
}

HRESULT StringCchPrintfA(LPSTR psz, size_t cch, LPCSTR pszFormat, ...)
{
    if (psz == NULL || cch == 0 || cch > STRSAFE_MAX_CCH)
        return STRSAFE_E_INVALID_PARAMETER;
    if (pszFormat == NULL) {
        psz[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, pszFormat);
    // vsnprintf returns the length of the full text even when it cuts it, which is how truncation
    // is noticed below.
    int n = vsnprintf(psz, cch, pszFormat, args);
    va_end(args);
    if (n < 0) {
        psz[0] = '\0';  // an encoding error: no partial text
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (static_cast<size_t>(n) >= cch)
        return STRSAFE_E_INSUFFICIENT_BUFFER;  // cut at cch - 1, terminated
    return S_OK;
}

HRESULT StringCchCopyA(LPSTR psz, size_t cch, LPCSTR pszSrc)
{
    if (psz == NULL || cch == 0 || cch > STRSAFE_MAX_CCH)
        return STRSAFE_E_INVALID_PARAMETER;
    if (pszSrc == NULL)
        pszSrc = "";
    size_t i = 0;
    // One place is kept for the terminator: with cch 4, "abcd" is stored as "abc".
    for (; i + 1 < cch && pszSrc[i] != '\0'; ++i)
        psz[i] = pszSrc[i];
    psz[i] = '\0';
    // Tells why the loop stopped: at the end of the source, or with text left over.
    return pszSrc[i] == '\0' ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

HRESULT StringCchCatA(LPSTR psz, size_t cch, LPCSTR pszSrc)
{
    if (psz == NULL || cch == 0 || cch > STRSAFE_MAX_CCH)
        return STRSAFE_E_INVALID_PARAMETER;
    size_t cchUsed = strnlen(psz, cch);
    if (cchUsed == cch)
        return STRSAFE_E_INVALID_PARAMETER;  // the destination is not terminated
    // At least one place remains here, so the result stays terminated even when the appended text
    // is cut.
    return StringCchCopyA(psz + cchUsed, cch - cchUsed, pszSrc);
}

HRESULT StringCchLengthA(LPCSTR psz, size_t cchMax, size_t* pcch)
{
    size_t cch = 0;
    HRESULT hr = STRSAFE_E_INVALID_PARAMETER;
    if (psz != NULL && cchMax <= STRSAFE_MAX_CCH) {
        cch = strnlen(psz, cchMax);
        // Reaching cchMax means no terminator was found within the limit, so a cchMax of 0 fails
        // too and the reported length is 0.
        if (cch < cchMax)
            hr = S_OK;
        else
            cch = 0;
    }
    if (pcch != NULL)
        *pcch = cch;
    return hr;
}

// ---- Only the tests and tools call what follows. ----

namespace {

// Reads one code point of UTF-8 at psz[*pi]; an ill-formed byte reads as
// U+FFFD and is passed over alone.
char32_t NextUtf8(const BYTE* pb, size_t cb, size_t* pi)
{
    BYTE b0 = pb[(*pi)++];
    if (b0 < 0x80)
        return b0;
    size_t cbTrail;
    char32_t ch;
    char32_t chMin;
    // C0 and C1 could begin only overlong forms, and bytes above F4 only values past U+10FFFF, so
    // both fall to the last branch together with stray trail bytes. chMin is the smallest value
    // that needs the chosen length.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        cbTrail = 1;
        ch = b0 & 0x1F;
        chMin = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        cbTrail = 2;
        ch = b0 & 0x0F;
        chMin = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        cbTrail = 3;
        ch = b0 & 0x07;
        chMin = 0x10000;
    } else {
        return kReplacement;
    }
    // The sequence is cut off by the end of the input. Only the lead byte has been passed, so E2
    // 82 at the end reads as two replacements.
    if (*pi + cbTrail > cb)
        return kReplacement;
    for (size_t k = 0; k < cbTrail; ++k) {
        // Trail bytes are looked at without moving *pi, so a byte that breaks the sequence is read
        // again: E2 41 42 gives U+FFFD, 'A', 'B'.
        BYTE b = pb[*pi + k];
        if ((b & 0xC0) != 0x80)
            return kReplacement;
        ch = (ch << 6) | (b & 0x3F);
    }
    // Overlong forms, encoded surrogates and values past U+10FFFF are ill-formed.
    if (ch < chMin || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF))
        return kReplacement;
    *pi += cbTrail;
    return ch;
}

}  // namespace

int MultiByteToWideChar(UINT uCodePage, DWORD dwFlags, LPCSTR psz, int cbMulti, LPWSTR pwsz,
                        int cchWide)
{
    if (!IsUtf8CodePage(uCodePage) || psz == NULL || cbMulti == 0 || cbMulti < -1 || cchWide < 0 ||
        (pwsz == NULL && cchWide > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const BYTE* pb = reinterpret_cast<const BYTE*>(psz);
    // With -1 the terminator is converted too; with an explicit count the output is terminated
    // only if the input includes a zero.
    size_t cb = cbMulti == -1 ? strlen(psz) + 1 : static_cast<size_t>(cbMulti);
    size_t cchNeeded = 0;
    // Code points from 0x10000 up need a surrogate pair, hence two units.
    for (size_t i = 0; i < cb;)
        cchNeeded += NextUtf8(pb, cb, &i) >= 0x10000 ? 2 : 1;
    if (cchNeeded > 0x7FFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cchWide == 0)
        return static_cast<int>(cchNeeded);
    if (cchNeeded > static_cast<size_t>(cchWide)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    size_t cchOut = 0;
    for (size_t i = 0; i < cb;) {
        char32_t ch = NextUtf8(pb, cb, &i);
        if (ch >= 0x10000) {
            // The reverse of NextWide: 0x1F600 leaves 0xF600, which splits into D83D and DE00.
            ch -= 0x10000;
            pwsz[cchOut++] = static_cast<WCHAR>(0xD800 + (ch >> 10));
            pwsz[cchOut++] = static_cast<WCHAR>(0xDC00 + (ch & 0x3FF));
        } else {
            pwsz[cchOut++] = static_cast<WCHAR>(ch);
        }
    }
    return static_cast<int>(cchOut);
}
