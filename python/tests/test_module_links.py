"""The extension module carries its own C++ runtime and formatting library: the shared libraries
it needs (its ELF DT_NEEDED entries) are C libraries only, so that every exception it throws is
thrown by its own runtime, whose per-thread data lives in the module's static TLS block."""

import struct

import pytest

from zerlo import _zerlo

# Shared libraries the module must not need: the C++ runtime, and the C++ libraries that would
# bring it with them.
REFUSED = ("libstdc++", "libfmt", "libspdlog")

DT_NULL, DT_NEEDED, DT_STRTAB = 0, 1, 5
SHT_DYNAMIC = 6


def elf_sections(path):
    """The bytes of the 64-bit little-endian ELF shared object at `path`, and its section
    headers as (kind, offset, size, link)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "a 64-bit little-endian ELF"
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = []
    for i in range(shnum):
        base = shoff + i * shentsize
        _name, kind, _flags, _addr, offset, size, link = struct.unpack_from("<IIQQQQI", data, base)
        sections.append((kind, offset, size, link))
    return data, sections


def needed_libraries(path):
    """The DT_NEEDED names of the 64-bit little-endian ELF shared object at `path`."""
    data, sections = elf_sections(path)
    dynamic = [s for s in sections if s[0] == SHT_DYNAMIC]
    assert len(dynamic) == 1, "one dynamic section"
    _kind, offset, size, link = dynamic[0]
    strtab = sections[link][1]
    entries = [struct.unpack_from("<qQ", data, offset + i) for i in range(0, size, 16)]
    names = []
    for tag, value in entries:
        if tag == DT_NULL:
            break
        if tag == DT_NEEDED:
            end = data.index(b"\0", strtab + value)
            names.append(data[strtab + value : end].decode())
    return names


def test_the_module_needs_some_shared_library_and_reads_as_elf():
    names = needed_libraries(_zerlo.__file__)
    assert any(name.startswith("libc.so") for name in names), names


@pytest.mark.parametrize("refused", REFUSED)
def test_the_module_needs_no_shared_cxx_library(refused):
    names = needed_libraries(_zerlo.__file__)
    assert [name for name in names if name.startswith(refused)] == []


SHT_DYNSYM = 11


def dynamic_symbol_names(path):
    """The names in the string table of the dynamic symbols of the ELF shared object at `path`."""
    data, sections = elf_sections(path)
    (symtab,) = [s for s in sections if s[0] == SHT_DYNSYM]
    _kind, offset, size, _link = sections[symtab[3]]
    return set(data[offset : offset + size].decode("latin-1").split("\0"))


def test_the_module_registers_no_destructor_of_per_thread_data():
    # Registering one allocates on a thread's first use, and glibc ends the process when that
    # fails: every thread_local of the module is trivially destructible.
    names = dynamic_symbol_names(_zerlo.__file__)
    assert "free" in names, "the table of imported names was read"
    assert [n for n in names if n.startswith("__cxa_thread_atexit")] == []
