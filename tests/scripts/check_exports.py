#!/usr/bin/env python3
"""Checks that a deliverable exports exactly the five functions of the
in-process server contract: by plain names at ordinals 1 to 5 in a PE DLL,
by name in an ELF shared object."""
import struct
import subprocess
import sys

EXPECTED = ["DllCanUnloadNow", "DllGetClassObject", "DllMain", "DllRegisterServer", "DllUnregisterServer"]


def pe_exports(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    nsect = struct.unpack_from("<H", data, pe + 6)[0]
    optsize = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    ddir = opt + (96 if magic == 0x10B else 112)
    exp_rva = struct.unpack_from("<I", data, ddir)[0]
    sects = []
    for i in range(nsect):
        s = opt + optsize + 40 * i
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
        sects.append((va, max(vsize, rawsize), raw))

    def off(rva):
        for va, size, raw in sects:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError("rva outside sections")

    e = off(exp_rva)
    base, nfuncs, nnames, _funcs, names, ords = struct.unpack_from("<IIIIII", data, e + 16)
    result = []
    for i in range(nnames):
        name_rva = struct.unpack_from("<I", data, off(names) + 4 * i)[0]
        o = off(name_rva)
        name = data[o:data.index(b"\0", o)].decode()
        ordinal = base + struct.unpack_from("<H", data, off(ords) + 2 * i)[0]
        result.append((ordinal, name))
    return sorted(result), nfuncs


def main():
    path = sys.argv[1]
    if path.lower().endswith(".dll"):
        exports, nfuncs = pe_exports(path)
        want = [(i + 1, n) for i, n in enumerate(EXPECTED)]
        print("exports:", exports)
        if exports != want or nfuncs != 5:
            print("expected", want, "and 5 functions, found", nfuncs)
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
