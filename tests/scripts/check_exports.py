#!/usr/bin/env python3
"""Checks a deliverable's two tables, and an installed deliverable's stripping.

Exports: exactly the five functions of the in-process server contract, by
plain names at ordinals 1 to 5 in a PE DLL, by name in an ELF shared object.

Imports (PE DLL): every imported DLL and function lies in the set below,
which is what the driver calls plus what the static mingw-w64 runtime brings
along; nothing is imported by ordinal or delay-loaded, and no call that
inspects processes (Toolhelp, handle counts, process times, psapi, ntdll's
system queries) is imported or named anywhere in the file, so a lookup by
GetProcAddress is caught as well.

With --installed (PE DLL): besides, the DLL holds no symbols and no debug
sections, and names by its debug link the file beside it that holds its
debug information, with the checksum of that file.

    check_exports.py [--installed] MODULE"""
import os
import struct
import subprocess
import sys
import zlib

EXPECTED = ["DllCanUnloadNow", "DllGetClassObject", "DllMain", "DllRegisterServer", "DllUnregisterServer"]

# What the driver itself calls.
DRIVER_IMPORTS = {
    "advapi32.dll": {"RegCloseKey", "RegCreateKeyA", "RegCreateKeyExA", "RegDeleteKeyA",
                     "RegOpenKeyExA", "RegQueryValueExA", "RegSetValueExA"},
    "kernel32.dll": {"CloseHandle", "CreateDirectoryA", "CreateFileA", "CreateThread",
                     "DeleteCriticalSection", "EnterCriticalSection", "GetLastError",
                     "GetModuleFileNameA", "GetSystemTime", "GetTickCount",
                     "InitializeCriticalSection", "IsDBCSLeadByte", "LeaveCriticalSection",
                     "OutputDebugStringA", "ResumeThread", "SetFilePointer", "Sleep",
                     "TerminateThread", "WaitForSingleObject", "WideCharToMultiByte", "WriteFile", "lstrlenA"},
    # StringCchPrintfA and the compiler's own block moves.
    "msvcrt.dll": {"_vsnprintf", "memcpy", "memset", "strlen", "strrchr"},
    "ole32.dll": {"StringFromGUID2"},
    "winmm.dll": {"joyGetDevCapsA"},
}

# What the static runtime imports on its own, in both widths.
RUNTIME_IMPORTS = {
    "kernel32.dll": {
        # winpthreads, behind std::mutex, std::call_once and the emulated TLS
        "AddVectoredExceptionHandler", "CreateEventA", "CreateSemaphoreA", "DuplicateHandle",
        "GetCurrentProcess", "GetCurrentProcessId", "GetCurrentThread", "GetCurrentThreadId",
        "GetHandleInformation", "GetProcessAffinityMask", "GetSystemTimeAsFileTime",
        "GetThreadContext", "GetThreadPriority", "GetTickCount64", "IsDebuggerPresent",
        "OpenProcess", "RaiseException", "ReleaseSemaphore", "RemoveVectoredExceptionHandler",
        "ResetEvent", "SetEvent", "SetLastError", "SetProcessAffinityMask", "SetThreadContext",
        "SetThreadPriority", "SuspendThread", "TlsAlloc", "TlsGetValue", "TlsSetValue",
        "TryEnterCriticalSection", "WaitForMultipleObjects",
        # libstdc++'s system_error messages
        "FormatMessageA", "LocalFree",
        # msvcrt's multibyte helpers and rand_s lookup
        "GetModuleHandleW", "GetProcAddress", "IsDBCSLeadByteEx", "LoadLibraryW",
        "MultiByteToWideChar",
        # the start-up code's pseudo-relocations
        "VirtualProtect", "VirtualQuery",
    },
    "msvcrt.dll": {
        "_amsg_exit", "_beginthreadex", "_close", "_endthreadex", "_errno", "_initterm", "_lock",
        "_read", "_strdup", "_ultoa", "_unlock", "abort", "calloc", "exit", "fprintf", "fputc",
        "fputs", "free", "fwrite", "localeconv", "longjmp", "malloc", "memchr", "memcmp",
        "memmove", "printf", "realloc", "strcmp", "strerror", "strncmp", "vfprintf", "wcslen",
    },
}

# What the runtime adds in one width only.
RUNTIME_IMPORTS_BY_WIDTH = {
    64: {
        # the SEH unwinder
        "kernel32.dll": {"RtlCaptureContext", "RtlLookupFunctionEntry", "RtlUnwindEx",
                         "RtlVirtualUnwind", "__C_specific_handler"},
        "msvcrt.dll": {"___lc_codepage_func", "___mb_cur_max_func", "__iob_func", "_setjmp",
                       "signal"},
    },
    32: {
        # crtbegin's frame registration looks for a shared libgcc
        "kernel32.dll": {"FreeLibrary", "GetModuleHandleA", "LoadLibraryA"},
        "msvcrt.dll": {"__mb_cur_max", "_iob", "_setjmp3", "atoi", "setlocale", "strchr"},
    },
}

# Process inspection: never in a deliverable, neither imported nor looked up.
FORBIDDEN_DLLS = {"ntdll.dll", "psapi.dll"}
FORBIDDEN_NAMES = [
    "CreateToolhelp32Snapshot", "Thread32First", "Thread32Next", "Process32First",
    "Process32Next", "Module32First", "Module32Next", "Heap32First", "Heap32ListFirst",
    "Toolhelp32ReadProcessMemory", "GetProcessHandleCount", "GetProcessTimes",
    "NtQuerySystemInformation", "ZwQuerySystemInformation", "NtQueryInformationProcess",
    "EnumProcesses", "EnumProcessModules", "GetProcessMemoryInfo", "QueryFullProcessImageName",
]


class Pe:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        data = self.data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
        nsect = struct.unpack_from("<H", data, pe + 6)[0]
        optsize = struct.unpack_from("<H", data, pe + 20)[0]
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        self.width = 32 if magic == 0x10B else 64
        self.symtab, self.nsyms = struct.unpack_from("<II", data, pe + 12)
        self.ddir = opt + (96 if magic == 0x10B else 112)
        self.sects = []
        self.names = []
        self.rawsizes = []
        for i in range(nsect):
            s = opt + optsize + 40 * i
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
            self.sects.append((va, max(vsize, rawsize), raw))
            self.names.append(self.section_name(data[s:s + 8]))
            self.rawsizes.append(rawsize)

    def section_name(self, raw):
        """A section's name; a long one ("/N") from the string table."""
        name = raw.rstrip(b"\0").decode()
        if name.startswith("/"):
            o = self.symtab + 18 * self.nsyms + int(name[1:])
            name = self.data[o:self.data.index(b"\0", o)].decode()
        return name

    def section(self, name):
        """The raw bytes of the named section."""
        s = self.names.index(name)
        return self.data[self.sects[s][2]:self.sects[s][2] + self.rawsizes[s]]

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.ddir + 8 * index)

    def off(self, rva):
        for va, size, raw in self.sects:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError("rva outside sections")

    def cstr(self, rva):
        o = self.off(rva)
        return self.data[o:self.data.index(b"\0", o)].decode()

    def exports(self):
        exp_rva = self.directory(0)[0]
        e = self.off(exp_rva)
        base, nfuncs, nnames, _funcs, names, ords = struct.unpack_from("<IIIIII", self.data, e + 16)
        result = []
        for i in range(nnames):
            name = self.cstr(struct.unpack_from("<I", self.data, self.off(names) + 4 * i)[0])
            ordinal = base + struct.unpack_from("<H", self.data, self.off(ords) + 2 * i)[0]
            result.append((ordinal, name))
        return sorted(result), nfuncs

    def thunk_names(self, rva):
        size, fmt, flag = (4, "<I", 1 << 31) if self.width == 32 else (8, "<Q", 1 << 63)
        o = self.off(rva)
        while True:
            entry = struct.unpack_from(fmt, self.data, o)[0]
            if entry == 0:
                return
            if entry & flag:
                yield "#%d" % (entry & 0xFFFF)
            else:
                yield self.cstr((entry & 0x7FFFFFFF) + 2)
            o += size

    def table(self, index, fmt, name_field):
        """The entries of a descriptor table (data directory index), up to the
        entry whose name field is 0."""
        rva, size = self.directory(index)
        if rva == 0 or size == 0:
            return
        o = self.off(rva)
        while True:
            fields = struct.unpack_from(fmt, self.data, o)
            if fields[name_field] == 0:
                return
            yield fields
            o += struct.calcsize(fmt)

    def imports(self):
        """(dll, function) pairs of the import table."""
        result = []
        for ilt, _stamp, _chain, name, iat in self.table(1, "<5I", 3):
            dll = self.cstr(name)
            result += [(dll, func) for func in self.thunk_names(ilt if ilt != 0 else iat)]
        return result

    def delay_imports(self):
        """DLL names of the delay-load table."""
        return [self.cstr(fields[1]) for fields in self.table(13, "<8I", 1)]


def allowed_imports(width):
    allowed = {}
    for table in (DRIVER_IMPORTS, RUNTIME_IMPORTS, RUNTIME_IMPORTS_BY_WIDTH[width]):
        for dll, funcs in table.items():
            allowed.setdefault(dll, set()).update(funcs)
    return allowed


def check_imports(pe):
    """Problems found in the import table and the file's text; empty when sound."""
    problems = []
    allowed = allowed_imports(pe.width)
    imports = pe.imports()
    print("imports: %d functions from %s" % (
        len(imports), ", ".join(sorted({dll.lower() for dll, _ in imports}))))
    for dll, func in imports:
        key = dll.lower()
        if key in FORBIDDEN_DLLS or func in FORBIDDEN_NAMES:
            problems.append("process inspection imported: %s %s" % (dll, func))
        elif key not in allowed:
            problems.append("DLL outside the expected set: %s (%s)" % (dll, func))
        elif func not in allowed[key]:
            problems.append("function outside the expected set: %s %s" % (dll, func))
    for dll in pe.delay_imports():
        problems.append("delay-loaded DLL: %s" % dll)
    for name in FORBIDDEN_NAMES + sorted(FORBIDDEN_DLLS):
        if name.lower().encode() in pe.data.lower():
            problems.append("process inspection named in the file: %s" % name)
    return sorted(set(problems))


def check_stripped(pe, path):
    """Problems of an installed DLL's stripping; empty when sound."""
    problems = []
    debug = [n for n in pe.names if n.startswith(".debug") or n.startswith(".zdebug")]
    if debug:
        problems.append("debug sections left in: %s" % " ".join(debug))
    if pe.nsyms != 0:
        problems.append("symbol table left in: %d symbols" % pe.nsyms)
    if ".gnu_debuglink" not in pe.names:
        return problems + ["no debug link"]
    link = pe.section(".gnu_debuglink")
    name = link[:link.index(b"\0")].decode()
    crc = struct.unpack_from("<I", link, (len(name) + 4) // 4 * 4)[0]
    debug_path = os.path.join(os.path.dirname(path), name)
    print("debug link: %s, crc %08x" % (name, crc))
    if name != os.path.basename(path) + ".debug":
        problems.append("debug link names %s" % name)
    if not os.path.isfile(debug_path):
        return problems + ["debug information missing: %s" % debug_path]
    debug_data = open(debug_path, "rb").read()
    if zlib.crc32(debug_data) != crc:
        problems.append("debug link checksum differs from %s" % debug_path)
    if ".debug_info" not in Pe(debug_path).names:
        problems.append("no .debug_info in %s" % debug_path)
    return problems


def main():
    installed = "--installed" in sys.argv[1:]
    path = [a for a in sys.argv[1:] if a != "--installed"][0]
    if path.lower().endswith(".dll"):
        pe = Pe(path)
        exports, nfuncs = pe.exports()
        want = [(i + 1, n) for i, n in enumerate(EXPECTED)]
        print("exports:", exports)
        if exports != want or nfuncs != 5:
            print("expected", want, "and 5 functions, found", nfuncs)
            return 1
        problems = check_imports(pe)
        if installed:
            problems += check_stripped(pe, path)
        for problem in problems:
            print(problem)
        if problems:
            return 1
    else:
        out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                             capture_output=True, text=True).stdout
        names = sorted(l.split()[-1] for l in out.splitlines() if l.split()[1] in "TtWi")
        print("exports:", names)
        if names != EXPECTED:
            print("expected", EXPECTED)
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
