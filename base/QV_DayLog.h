// Daily log bound to one folder: Write appends a UTC time-stamped entry to the
// day's file <folder>\YYYYMMDD.log and can store an attachment as
// <folder>\YYYYMMDD\HHMMSSmmm.dat, referenced from the entry as "<path>".
#pragma once

#include "QV_Object.h"

#include <atomic>

// Test seam, the clock of Write: GetSystemTime (UTC) by default; tests set a
// fixed time. The shipped DLL never changes it.
typedef void (WINAPI* PFN_QV_DAYLOG_CLOCK)(LPSYSTEMTIME pst);
extern std::atomic<PFN_QV_DAYLOG_CLOCK> g_pfnDayLogClock;

class CQV_DayLog : public CQV_Object {
public:
    // Stores the folder and creates it with its missing parents, the root
    // (the text before the first backslash) never. A folder without any
    // backslash creates nothing; one of more than 259 characters is not
    // stored (it would be a different, cut folder): nothing is created and
    // every entry is dropped.
    explicit CQV_DayLog(const char* pszFolder);
    ~CQV_DayLog() override;

    // Appends one entry; pszText NULL does nothing at all. pvAttachment not
    // NULL makes the day's attachment folder; with cbAttachment above 0 the
    // bytes go into a new attachment file (CREATE_NEW) and the entry
    // references it. Entries of one object never interleave; a day's file
    // held open elsewhere, an attachment file that can't be made (one of the
    // same millisecond exists already), a day's file whose end can't be
    // found, or a name that would not fit 260 characters drops the entry
    // without a byte written.
    virtual void Write(const char* pszText, const void* pvAttachment, DWORD cbAttachment);

protected:
    CRITICAL_SECTION m_cs;
    char m_szFolder[260];
};
