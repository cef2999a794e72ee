"""Changes to a real minidump for tests and benchmarks: the streams located
through the dump's directory, the program's module renamed."""
import struct


def stream_at(dump, kind):
    """The file offset of the first stream of this type."""
    count, rva = struct.unpack_from("<II", dump, 8)
    for i in range(count):
        k, _, at = struct.unpack_from("<III", dump, rva + 12 * i)
        if k == kind:
            return at
    raise KeyError(kind)


def with_module_name(dump, name):
    """The dump with its first module (the program) renamed: the new name is
    appended as a MINIDUMP_STRING and the module record points at it."""
    d = bytearray(dump)
    while len(d) % 4:
        d.append(0)
    at = len(d)
    text = name.encode("utf-16-le")
    d += struct.pack("<I", len(text)) + text + b"\0\0"
    module = stream_at(d, 4) + 4  # MINIDUMP_MODULE_LIST: count, then the records
    struct.pack_into("<I", d, module + 20, at)  # ModuleNameRva after base, size, checksum, time stamp
    return bytes(d)
