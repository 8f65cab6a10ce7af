"""The simulated Mac's otool: -h, -l, -L and -v over llvm-objdump-14 --macho, in Apple's layout.

Each slice is cut out (by llvm-lipo-14 unless the universal header is a plain one of arm64 and
x86_64 slices that lie whole and apart in the file) and read on its own, so `-arch NAME` and `-arch all` pick
slices exactly; headers are "PATH:" for a thin file and "PATH (architecture NAME):" per slice of a
universal one. Without -arch only the host's slice (arm64) is shown, headed "PATH:", when the file
has it; every slice otherwise. Build versions print their platform and tool
numbers ("platform 1") and minos before sdk, as Apple's otool does.
"""
import os
import struct
import subprocess
import sys
import tempfile

LLVM = "/usr/lib/llvm-14/bin"
THIN_MAGICS = {b"\xfe\xed\xfa\xce", b"\xfe\xed\xfa\xcf", b"\xce\xfa\xed\xfe", b"\xcf\xfa\xed\xfe"}
FAT_MAGICS = {b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf", b"\xbe\xba\xfe\xca", b"\xbf\xba\xfe\xca"}
PLATFORMS = {"macos": 1, "ios": 2, "tvos": 3, "watchos": 4, "bridgeos": 5, "maccatalyst": 6,
             "iossim": 7, "iossimulator": 7, "tvossim": 8, "tvossimulator": 8, "watchossim": 9,
             "watchossimulator": 9, "driverkit": 10}
TOOLS = {"clang": 1, "swift": 2, "ld": 3}
USAGE = "Usage: otool [-arch arch_type] [-hlLv] <object file> ...\n"


def tool(name):
    path = os.path.join(LLVM, name)
    return path if os.access(path, os.X_OK) else name + "-14"


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def parse(argv):
    arches, flags, files = [], set(), []
    i = 0
    while i < len(argv):
        word = argv[i]
        if word == "-arch":
            if i + 1 >= len(argv):
                fail("otool: missing argument to -arch option\n" + USAGE.rstrip())
            arches.append(argv[i + 1])
            i += 2
            continue
        if word == "-version":
            flags.add("version")
        elif word.startswith("-") and len(word) > 1:
            for letter in word[1:]:
                if letter not in "hlLv":
                    fail(f"otool: unknown char `{letter}' in flag {word}\n" + USAGE.rstrip())
                flags.add(letter)
        else:
            files.append(word)
        i += 1
    return arches, flags, files


def kind(path):
    try:
        with open(path, "rb") as f:
            magic = f.read(4)
    except OSError as error:
        fail(f"otool: can't open file: {path} ({error.strerror})")
    if magic in THIN_MAGICS:
        return "thin"
    if magic in FAT_MAGICS:
        return "fat"
    return None


# A thin file's header names its one architecture; only these are read here, llvm-lipo-14 names
# every other (and checks universal files): starting it cost more than the rest of a call.
THIN_ARCHES = {(0x0100000C, 0): "arm64", (0x01000007, 3): "x86_64"}


def thin_name(path):
    try:
        with open(path, "rb") as f:
            header = f.read(32)
    except OSError:
        return None
    if len(header) < 32 or header[:4] != b"\xcf\xfa\xed\xfe":
        return None
    cputype, subtype = struct.unpack_from("<Ii", header, 4)
    return THIN_ARCHES.get((cputype, subtype & 0x00FFFFFF))


def fat_slices(path):
    """Offset and size of each slice, by name, when the universal header is a plain 32-bit one of
    known thin slices that lie aligned, whole and apart in the file, each headed as its entry says;
    None sends every other file to llvm-lipo-14, which names and refuses the rest."""
    try:
        with open(path, "rb") as f:
            length = os.fstat(f.fileno()).st_size
            head = f.read(8)
            if len(head) < 8 or head[:4] != b"\xca\xfe\xba\xbe":
                return None
            count = struct.unpack_from(">I", head, 4)[0]
            end = 8 + 20 * count
            if not 0 < count <= 8 or end > length:
                return None
            entries = f.read(20 * count)
            slices, taken = {}, []
            for i in range(count):
                cputype, subtype, offset, size, align = struct.unpack_from(">IiIII", entries, 20 * i)
                name = THIN_ARCHES.get((cputype, subtype & 0x00FFFFFF))
                if name is None or name in slices or align > 15 or offset % (1 << align) or offset < end \
                        or size < 32 or offset + size > length or any(offset < b and a < offset + size for a, b in taken):
                    return None
                f.seek(offset)
                header = f.read(12)
                if header[:4] != b"\xcf\xfa\xed\xfe" or struct.unpack_from("<Ii", header, 4) != (cputype, subtype):
                    return None
                slices[name] = (offset, size)
                taken.append((offset, offset + size))
            return slices
    except OSError:
        return None


def slice_names(path, slices):
    name = thin_name(path)
    if name is not None:
        return [name]
    if slices is not None:
        return list(slices)
    done = subprocess.run([tool("llvm-lipo"), "-archs", path], capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"{path}: is not an object file")
    return done.stdout.split()


def objdump(path, *options):
    done = subprocess.run([tool("llvm-objdump"), "--macho", *options, path], capture_output=True, text=True)
    if done.returncode != 0:
        fail(done.stderr.strip() or f"{path}: is not an object file")
    lines = done.stdout.splitlines()
    return lines[1:] if lines and lines[0] == path + ":" else lines


def build_version_lines(block, verbose):
    """Apple's order and numbers for one LC_BUILD_VERSION block."""
    out = []
    for line in block:
        key, _, value = line.strip().partition(" ")
        if key == "platform" and not verbose and value.lower() in PLATFORMS:
            line = f" platform {PLATFORMS[value.lower()]}"
        elif key == "platform" and verbose:
            line = f" platform {value.upper()}"
        elif key == "tool" and not verbose and value in TOOLS:
            line = f"     tool {TOOLS[value]}"
        out.append(line)
    # minos comes before sdk.
    keys = [line.strip().partition(" ")[0] for line in out]
    if "sdk" in keys and "minos" in keys and keys.index("sdk") < keys.index("minos"):
        a, b = keys.index("sdk"), keys.index("minos")
        out[a], out[b] = out[b], out[a]
    return out


def load_commands(lines, verbose):
    """The load-command part of the private headers, with build versions rewritten."""
    start = next((i for i, line in enumerate(lines) if line.startswith("Load command ")), len(lines))
    out, block, in_build = [], [], False
    for line in lines[start:]:
        if line.startswith("Load command "):
            if in_build:
                out += build_version_lines(block, verbose)
            block, in_build = [], False
            out.append(line)
            continue
        if line.strip() == "cmd LC_BUILD_VERSION":
            in_build = True
        (block if in_build else out).append(line)
    if in_build:
        out += build_version_lines(block, verbose)
    return out


def mach_header(lines):
    start = next((i for i, line in enumerate(lines) if line == "Mach header"), None)
    return [] if start is None else lines[start:start + 3]


def show(path, thin_path, flags):
    verbose = "v" in flags
    options = ["--private-headers"] if verbose else ["--private-headers", "--non-verbose"]
    lines = objdump(thin_path, *options) if flags & {"h", "l"} else []
    if "h" in flags:
        print("\n".join(mach_header(lines)))
    if "l" in flags:
        print("\n".join(load_commands(lines, verbose)))
    if "L" in flags:
        for line in objdump(thin_path, "--dylibs-used"):
            print(line)


def process(path, arches, flags):
    form = kind(path)
    if form is None:
        print(f"{path}: is not an object file")
        return False
    slices = fat_slices(path) if form == "fat" else None
    names = slice_names(path, slices)
    host_only = not arches and "arm64" in names
    wanted = names if not arches or "all" in arches else [a for a in arches if a in names]
    if host_only:
        wanted = ["arm64"]
    for arch in arches:
        if arch != "all" and arch not in names:
            fail(f"fatal error: otool: file: {path} does not contain architecture: {arch}")
    if form == "thin":
        print(f"{path}:")
        show(path, path, flags)
        return True
    with tempfile.TemporaryDirectory(prefix="otool-") as scratch:
        for arch in wanted:
            thin_path = os.path.join(scratch, arch)
            if slices is not None:
                offset, size = slices[arch]
                with open(path, "rb") as f, open(thin_path, "wb") as out:
                    f.seek(offset)
                    out.write(f.read(size))
            else:
                done = subprocess.run([tool("llvm-lipo"), path, "-thin", arch, "-output", thin_path],
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    fail(done.stderr.strip())
            # Only the host's slice: headed like a thin file, as Apple's otool does.
            print(f"{path}:" if host_only else f"{path} (architecture {arch}):")
            show(path, thin_path, flags)
    return True


def main(argv):
    arches, flags, files = parse(argv)
    if "version" in flags:
        print("llvm-otool(1): Apple Inc. version cctools-1010.6 (simulated)")
        return 0
    if not files or not flags & {"h", "l", "L"}:
        sys.stderr.write(USAGE)
        return 1
    ok = True
    for path in files:
        ok = process(path, arches, flags) and ok
    sys.stdout.flush()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
