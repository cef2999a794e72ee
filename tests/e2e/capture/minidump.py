"""A small reader of minidump files, written from the published format (the
MINIDUMP_HEADER, MINIDUMP_DIRECTORY and stream layouts of the Windows SDK's
minidumpapiset.h), to check what the crash helper writes."""
import struct

THREAD_LIST = 3
MODULE_LIST = 4
MEMORY_LIST = 5
EXCEPTION = 6
SYSTEM_INFO = 7
MEMORY64_LIST = 9
UNLOADED_MODULE_LIST = 14
THREAD_INFO_LIST = 17
STACK = 0x56580001  # ours: the crash helper's walk of the crashing thread (stackwalk/stack_stream.h)
STACK_MAGIC = 0x4B535856
TRUST = ("context", "unwind data", "symbol CFI", "scan", "frame pointer")


class Minidump:
    def __init__(self, data):
        self.data = data
        if len(data) < 32 or data[:4] != b"MDMP":
            raise ValueError("no minidump signature")
        _, version, count, directory, _, _, self.flags = struct.unpack_from("<4sIIIIIQ", data, 0)
        if version & 0xFFFF != 0xA793:
            raise ValueError(f"unknown minidump version {version:#x}")
        self.streams = {}
        for i in range(count):
            kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
            if rva + size > len(data):
                raise ValueError(f"stream {kind} runs past the end of the file")
            self.streams.setdefault(kind, (rva, size))

    def _stream(self, kind):
        if kind not in self.streams:
            raise KeyError(f"no stream {kind}")
        return self.streams[kind]

    def string(self, rva):
        (length,) = struct.unpack_from("<I", self.data, rva)
        return self.data[rva + 4:rva + 4 + length].decode("utf-16-le")

    def exception(self):
        """(thread id, exception code, flags, address, parameters)."""
        rva, _ = self._stream(EXCEPTION)
        thread_id, = struct.unpack_from("<I", self.data, rva)
        code, flags, _, address, count = struct.unpack_from("<IIQQI", self.data, rva + 8)
        params = struct.unpack_from("<15Q", self.data, rva + 8 + 32)[:count]
        return thread_id, code, flags, address, list(params)

    def thread_ids(self):
        rva, _ = self._stream(THREAD_LIST)
        (count,) = struct.unpack_from("<I", self.data, rva)
        return [struct.unpack_from("<I", self.data, rva + 4 + 48 * i)[0] for i in range(count)]

    def modules(self):
        """[(file name, base, size)] of the module list."""
        rva, _ = self._stream(MODULE_LIST)
        (count,) = struct.unpack_from("<I", self.data, rva)
        result = []
        for i in range(count):
            base, size, _, _, name_rva = struct.unpack_from("<QIIII", self.data, rva + 4 + 108 * i)
            result.append((self.string(name_rva).replace("/", "\\").rsplit("\\", 1)[-1], base, size))
        return result

    def stack(self):
        """The helper's stack stream: (thread id, [(pc, sp, trust name)]), read from its
        documented layout."""
        rva, size = self._stream(STACK)
        if size < 20:
            raise ValueError("stack stream shorter than its header")
        magic, version, thread_id, count, record_size = struct.unpack_from("<5I", self.data, rva)
        if magic != STACK_MAGIC or version != 1 or record_size < 24 or 20 + count * record_size > size:
            raise ValueError(f"not a stack stream: magic {magic:#x} version {version} {count} x {record_size}")
        frames = []
        for i in range(count):
            pc, sp, trust = struct.unpack_from("<QQB", self.data, rva + 20 + i * record_size)
            frames.append((pc, sp, TRUST[trust]))
        return thread_id, frames

    def where(self, address):
        """'module+0xOFFSET' by the module list, or the bare address."""
        for name, base, size in self.modules():
            if base <= address < base + size:
                return f"{name}+0x{address - base:X}"
        return f"0x{address:016X}"

    def memory_bytes(self):
        """Bytes of memory the dump holds (memory list and 64-bit memory list)."""
        total = 0
        if MEMORY_LIST in self.streams:
            rva, _ = self.streams[MEMORY_LIST]
            (count,) = struct.unpack_from("<I", self.data, rva)
            for i in range(count):
                total += struct.unpack_from("<QII", self.data, rva + 4 + 16 * i)[1]
        if MEMORY64_LIST in self.streams:
            rva, _ = self.streams[MEMORY64_LIST]
            count, _ = struct.unpack_from("<QQ", self.data, rva)
            for i in range(count):
                total += struct.unpack_from("<QQ", self.data, rva + 16 + 16 * i)[1]
        return total


def read(path):
    with open(path, "rb") as f:
        return Minidump(f.read())


if __name__ == "__main__":
    import sys
    dump = read(sys.argv[1])
    print("streams", sorted(dump.streams))
    tid, code, flags, address, params = dump.exception()
    print(f"exception thread {tid} code {code:#x} flags {flags:#x} address {address:#x} params {[hex(p) for p in params]}")
    print("threads", dump.thread_ids())
    print("modules", [m[0] for m in dump.modules()])
    if STACK in dump.streams:
        thread, frames = dump.stack()
        print(f"stack of thread {thread}:")
        for pc, sp, trust in frames:
            print(f"  {dump.where(pc)}  sp {sp:#x}  {trust}")
    print("memory bytes", dump.memory_bytes())
