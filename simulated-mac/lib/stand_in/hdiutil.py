"""The simulated Mac's /usr/bin/hdiutil: disk images of the stand-in kind (README.md, "Disk images").

- `create [-quiet] [-ov] [-fs HFS+] [-format UDZO|UDRW|ULFO] -volname NAME -srcfolder DIR IMAGE`
  writes the folder's contents (modes, links, extended attributes) as an image.
- `attach IMAGE [-readonly|-readwrite] [-nobrowse] [-noautoopen] [-noverify] [-mountpoint DIR]`
  mounts the image read-only (a tmpfs remounted read-only: nothing, not even root, can write to it)
  at DIR or at a fresh ROOT/Volumes/NAME; `-readwrite` leaves a UDRW image's volume writable (the
  read-only formats refuse it). When the image file carries the download quarantine, every entry
  of the volume carries the same record, as macOS propagates it. The image's checksum (of the volume,
  not of a code signature codesign put after it) is verified unless -noverify.
- `detach MOUNT-POINT|/dev/diskN [-quiet] [-force]` unmounts, which empties the mount point; a
  read-write volume's contents are first written back into its image. A busy volume is refused
  unless -force. ROOT/hdiutil/detach-behaviour "busy" makes every detach fail as a busy volume does,
  "unforced" every detach without -force. A path in ROOT/hdiutil/detach-changes gets a line feed
  appended after every detach, as a file another program changes meanwhile.
- `convert IMAGE [-quiet] -format UDZO|ULFO|UDRW -o OUTPUT` writes the volume in another format
  (unsigned; an existing OUTPUT is refused, as is an image attached read-write).
- `verify [-quiet] IMAGE` checks the header, the volume's checksum and, for a signed image, that the
  signature covers exactly the bytes before it and ends the file: a changed, cut or added byte fails.
- `info -plist` prints the attached disk images as a property list, as macOS does: each image with
  its `image-path` and its `system-entities` (the partition scheme without a mount point, then the
  volume with its `mount-point`). `info` prints the framework lines.

The attached images are the lines "IMAGE<TAB>MOUNT-POINT" of ROOT/hdiutil/attached (an image
attached without a mounted volume has no tab and no mount point); disk numbers count from 4 in
that order. Those attached read-write are also the lines "MOUNT-POINT<TAB>IMAGE" of
ROOT/hdiutil/read-write. ROOT/hdiutil/info.plist, when it exists, is printed instead as the whole answer of
`info -plist`. A test may make the inspection misbehave through ROOT/hdiutil/info-behaviour:
"flood" (endless output) or "hang" (never ends).
"""
import ctypes
import errno
import fcntl
import hashlib
import os
import plistlib
import struct
import subprocess
import sys
import time

from stand_in import Failure, root
MAGIC = b"vesk-simulated-disk-image 1\n"
SUPERBLOB, DIRECTORY = 0xfade0cc0, 0xfade0c02
FORMATS = {"UDZO": "UDIF read-only compressed (zlib)", "ULFO": "UDIF read-only compressed (lzfse)",
           "UDRW": "UDIF read/write"}
QUARANTINE = "user.com.apple.quarantine"
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_REMOUNT = 1, 2, 4, 32
MNT_FORCE, MNT_DETACH = 1, 2
EMPTY = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>framework</key>
\t<string>671.100.2</string>
\t<key>images</key>
\t<array/>
\t<key>revision</key>
\t<string>671.100.2</string>
\t<key>vendor</key>
\t<string>Apple</string>
</dict>
</plist>
"""


def state(*names):
    return os.path.join(root(), "hdiutil", *names)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def libc_call(name, *arguments):
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*arguments) != 0:
        return ctypes.get_errno()
    return 0


def encoded(text):
    return None if text is None else os.fsencode(text)


def mount(source, target, fstype, flags, data):
    return libc_call("mount", encoded(source), encoded(target), encoded(fstype), ctypes.c_ulong(flags),
                     encoded(data))


class Attached:
    """ROOT/hdiutil/attached under an exclusive lock, so that concurrent attaches keep every line."""

    def __enter__(self):
        os.makedirs(state(), exist_ok=True)
        self.lock = open(state(".lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.lines = (read(state("attached")) or "").splitlines()
        self.writable = (read(state("read-write")) or "").splitlines()
        return self

    def save(self, name="attached", lines=None):
        temporary = state(f".{name}-{os.getpid()}")
        with open(temporary, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in (self.lines if lines is None else lines)))
        os.replace(temporary, state(name))

    def save_writable(self, lines):
        self.writable = lines
        self.save("read-write", lines)

    def writable_image(self, mount_point):
        for line in self.writable:
            point, _, image = line.partition("\t")
            if point == mount_point:
                return image
        return None

    def __exit__(self, *_):
        self.lock.close()


# The image format --------------------------------------------------------------------------------

def header(fields):
    return MAGIC + b"".join(f"{key} {value}\n".encode() for key, value in fields) + b"\n"


def parse_image(path, verb="attach"):
    """(fields, payload) of an image file, or the refusal a Mac gives for what is not one."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise Failure(f"hdiutil: {verb} failed - No such file or directory")
    except IsADirectoryError:
        raise Failure(f"hdiutil: {verb} failed - image not recognized")
    end = data.find(b"\n\n")
    if not data.startswith(MAGIC) or end < 0:
        raise Failure(f"hdiutil: {verb} failed - image not recognized")
    fields = {}
    for line in data[len(MAGIC):end].decode("utf-8", "replace").splitlines():
        key, _, value = line.partition(" ")
        fields[key] = value
    if not {"format", "volume", "sha256"} <= fields.keys() or fields["format"] not in FORMATS:
        raise Failure(f"hdiutil: {verb} failed - image not recognized")
    # A signed image carries its code signature after the volume, where "signature OFFSET" says.
    limit = len(data)
    if "signature" in fields:
        offset = fields["signature"]
        if not offset.isdigit() or not end + 2 <= int(offset) <= len(data):
            raise Failure(f"hdiutil: {verb} failed - image not recognized")
        limit = int(offset)
    return fields, data[end + 2:limit]


def volume_archive(folder, verb):
    archive = subprocess.run(["tar", "--create", "--format=posix", "--xattrs", "--xattrs-include=user.*",
                              "--numeric-owner", "--sort=name", "--file=-", "--directory", folder, "."],
                             capture_output=True)
    if archive.returncode != 0:
        raise Failure(f"hdiutil: {verb} failed - " + archive.stderr.decode("utf-8", "replace").strip())
    return archive.stdout


def write_image(image, image_format, volume, payload):
    fields = [("format", image_format), ("volume", volume), ("sha256", hashlib.sha256(payload).hexdigest())]
    temporary = f"{image}.{os.getpid()}.partial"
    with open(temporary, "wb") as f:
        f.write(header(fields) + payload)
    os.replace(temporary, image)


def create(argv):
    options = {"-fs": "HFS+", "-format": "UDZO", "-volname": None, "-srcfolder": None}
    quiet = overwrite = False
    rest = []
    index = 0
    while index < len(argv):
        word = argv[index]
        if word in options and index + 1 < len(argv):
            options[word] = argv[index + 1]
            index += 2
            continue
        if word == "-quiet":
            quiet = True
        elif word == "-ov":
            overwrite = True
        elif word.startswith("-"):
            raise Failure(f"hdiutil: create: unsupported option {word} (not simulated)")
        else:
            rest.append(word)
        index += 1
    if len(rest) != 1 or not options["-volname"] or not options["-srcfolder"]:
        raise Failure("Usage: hdiutil create [-quiet] [-ov] [-fs HFS+] [-format UDZO|UDRW|ULFO] -volname NAME "
                      "-srcfolder DIR IMAGE (the simulated hdiutil creates from a folder only)")
    if options["-format"] not in FORMATS or options["-fs"] != "HFS+":
        raise Failure(f"hdiutil: create failed - format {options['-format']} on {options['-fs']} is not simulated")
    source = options["-srcfolder"]
    if not os.path.isdir(source):
        raise Failure("hdiutil: create failed - No such file or directory")
    image = rest[0] if rest[0].endswith(".dmg") else rest[0] + ".dmg"
    if os.path.lexists(image) and not overwrite:
        raise Failure("hdiutil: create failed - File exists")
    write_image(image, options["-format"], options["-volname"], volume_archive(source, "create"))
    if not quiet:
        print(f"created: {os.path.abspath(image)}")
    return 0


# Attach and detach -------------------------------------------------------------------------------

def fresh_volume(name):
    volumes = os.path.join(root(), "Volumes")
    os.makedirs(volumes, exist_ok=True)
    candidate, number = os.path.join(volumes, name), 1
    while os.path.lexists(candidate):
        candidate, number = os.path.join(volumes, f"{name} {number}"), number + 1
    os.mkdir(candidate)
    return candidate


def quarantine_of(path):
    try:
        return os.getxattr(path, QUARANTINE)
    except OSError as error:
        if error.errno == errno.ENODATA:
            return None
        raise


def mark(volume, record):
    """Every entry but links (Linux keeps no user attributes on a link) carries the record."""
    for directory, names, files in os.walk(volume):
        for name in [*names, *files]:
            path = os.path.join(directory, name)
            if not os.path.islink(path):
                os.setxattr(path, QUARANTINE, record, follow_symlinks=False)
    os.setxattr(volume, QUARANTINE, record)


def attach(argv):
    image, mount_point, verify, writable = None, None, True, False
    index = 0
    while index < len(argv):
        word = argv[index]
        if word == "-mountpoint" and index + 1 < len(argv):
            mount_point = argv[index + 1]
            index += 2
            continue
        if word == "-noverify":
            verify = False
        elif word == "-readwrite":
            writable = True
        elif word in ("-readonly", "-nobrowse", "-noautoopen", "-quiet"):
            pass
        elif word.startswith("-") or image is not None:
            raise Failure(f"hdiutil: attach: unsupported option {word} (not simulated)")
        else:
            image = word
        index += 1
    if image is None:
        raise Failure("Usage: hdiutil attach IMAGE [-readonly|-readwrite] [-nobrowse] [-noautoopen] [-mountpoint DIR]")
    fields, payload = parse_image(image)
    if verify and hashlib.sha256(payload).hexdigest() != fields["sha256"]:
        raise Failure("hdiutil: attach failed - corrupt image")
    if writable and (fields["format"] != "UDRW" or "signature" in fields):
        raise Failure("hdiutil: attach failed - Read-only file system")
    record = quarantine_of(image)
    image = os.path.realpath(image)
    with Attached() as attached:
        if mount_point is None:
            mount_point = fresh_volume(fields["volume"])
        elif not os.path.isdir(mount_point):
            raise Failure("hdiutil: attach failed - No such file or directory")
        mount_point = os.path.realpath(mount_point)
        if os.path.ismount(mount_point):
            raise Failure("hdiutil: attach failed - Resource busy")
        size = max(4 * len(payload), 1 << 20)
        failed = mount("vesk-disk-image", mount_point, "tmpfs", MS_NOSUID | MS_NODEV, f"mode=0755,size={size}")
        if failed:
            raise Failure(f"hdiutil: attach failed - {os.strerror(failed)}")
        try:
            extract = subprocess.run(["tar", "--extract", "--xattrs", "--xattrs-include=user.*", "--numeric-owner",
                                      "--preserve-permissions", "--file=-", "--directory", mount_point],
                                     input=payload, capture_output=True)
            if extract.returncode != 0:
                raise Failure("hdiutil: attach failed - image not recognized")
            if record is not None:
                mark(mount_point, record)
            if not writable:
                failed = mount(None, mount_point, None, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, None)
                if failed:
                    raise Failure(f"hdiutil: attach failed - {os.strerror(failed)}")
        except BaseException:
            libc_call("umount2", encoded(mount_point), MNT_DETACH)
            raise
        attached.lines.append(f"{image}\t{mount_point}")
        attached.save()
        if writable:
            attached.save_writable(attached.writable + [f"{mount_point}\t{image}"])
        number = len(attached.lines) + 3
    print(f"/dev/disk{number}          \tGUID_partition_scheme          \t")
    print(f"/dev/disk{number}s1        \tApple_HFS                      \t{mount_point}")
    return 0


def detach(argv):
    quiet = force = False
    targets = []
    for word in argv:
        if word == "-quiet":
            quiet = True
        elif word == "-force":
            force = True
        elif word.startswith("-"):
            raise Failure(f"hdiutil: detach: unsupported option {word} (not simulated)")
        else:
            targets.append(word)
    if len(targets) != 1:
        raise Failure("Usage: hdiutil detach MOUNT-POINT|DEVICE [-quiet] [-force]")
    target = targets[0]
    with Attached() as attached:
        found = None
        for position, line in enumerate(attached.lines):
            _, _, mount_point = line.partition("\t")
            number = position + 4
            if target in (f"/dev/disk{number}", f"/dev/disk{number}s1") or (
                    mount_point and os.path.realpath(target) == mount_point):
                found = position, number, mount_point
        if found is None:
            if not os.path.lexists(target):
                raise Failure("hdiutil: detach failed - No such file or directory")
            raise Failure(f"hdiutil: detach: \"{target}\" is not an attached disk image")
        position, number, mount_point = found
        behaviour = read(state("detach-behaviour"))
        if behaviour == "busy" or (behaviour == "unforced" and not force):
            raise Failure(f"hdiutil: couldn't unmount \"disk{number}\" - Resource busy", 16)
        image = attached.writable_image(mount_point) if mount_point else None
        if image is not None:
            # The volume's contents go back into its image before it lets go of them.
            fields, _ = parse_image(image, "detach")
            write_image(image, fields["format"], fields["volume"], volume_archive(mount_point, "detach"))
        if mount_point:
            failed = libc_call("umount2", encoded(mount_point), MNT_DETACH if force else 0)
            if failed == errno.EBUSY:
                raise Failure(f"hdiutil: couldn't unmount \"disk{number}\" - Resource busy", 16)
            if failed and failed != errno.EINVAL:
                raise Failure(f"hdiutil: detach failed - {os.strerror(failed)}")
        del attached.lines[position]
        attached.save()
        if image is not None:
            attached.save_writable([line for line in attached.writable if not line.startswith(mount_point + "\t")])
    changed = read(state("detach-changes"))
    if changed:
        # Another program writes to that file while the volume goes.
        with open(changed, "ab") as f:
            f.write(b"\n")
    if not quiet:
        print(f"\"disk{number}\" ejected.")
    return 0


# Convert and verify -------------------------------------------------------------------------------

def convert(argv):
    image, output, image_format, quiet = None, None, None, False
    index = 0
    while index < len(argv):
        word = argv[index]
        if word in ("-format", "-o") and index + 1 < len(argv):
            if word == "-format":
                image_format = argv[index + 1]
            else:
                output = argv[index + 1]
            index += 2
            continue
        if word == "-quiet":
            quiet = True
        elif word.startswith("-") or image is not None:
            raise Failure(f"hdiutil: convert: unsupported option {word} (not simulated)")
        else:
            image = word
        index += 1
    if image is None or output is None or image_format is None:
        raise Failure("Usage: hdiutil convert IMAGE [-quiet] -format UDZO|ULFO|UDRW -o OUTPUT")
    if image_format not in FORMATS:
        raise Failure(f"hdiutil: convert failed - format {image_format} is not simulated")
    fields, payload = parse_image(image, "convert")
    if hashlib.sha256(payload).hexdigest() != fields["sha256"]:
        raise Failure("hdiutil: convert failed - corrupt image")
    with Attached() as attached:
        canonical = os.path.realpath(image)
        if any(line.partition("\t")[2] == canonical for line in attached.writable):
            raise Failure("hdiutil: convert failed - Resource temporarily unavailable")
    output = output if output.endswith(".dmg") else output + ".dmg"
    if os.path.lexists(output):
        raise Failure("hdiutil: convert failed - File exists")
    write_image(output, image_format, fields["volume"], payload)
    if not quiet:
        print(f"created: {os.path.abspath(output)}")
    return 0


def signature_ends_file(data, offset):
    """Whether a SuperBlob starts at offset, ends the file and its CodeDirectory hashes what precedes it."""
    blob = data[offset:]
    if len(blob) < 12 or struct.unpack_from(">III", blob)[:2] != (SUPERBLOB, len(blob)):
        return False
    count = struct.unpack_from(">I", blob, 8)[0]
    for index in range(count):
        kind, at = struct.unpack_from(">II", blob, 12 + 8 * index)
        if kind != 0 or at + 44 > len(blob):
            continue
        magic, length, _, _, hashes, _, _, pages, limit = struct.unpack_from(">IIIIIIIII", blob, at)
        size, page = blob[at + 36], 1 << blob[at + 39]
        if magic != DIRECTORY or limit != offset or at + length > len(blob) or size != 32:
            return False
        expected = [hashlib.sha256(data[start:min(start + page, limit)]).digest() for start in range(0, limit, page)]
        start = at + hashes
        return pages == len(expected) and all(
            blob[start + 32 * i:start + 32 * i + 32] == digest for i, digest in enumerate(expected))
    return False


def verify(argv):
    quiet = "-quiet" in argv
    images = [word for word in argv if word != "-quiet"]
    if len(images) != 1 or images[0].startswith("-"):
        raise Failure("Usage: hdiutil verify [-quiet] IMAGE")
    image = images[0]
    fields, payload = parse_image(image, "verify")
    with open(image, "rb") as f:
        data = f.read()
    sound = hashlib.sha256(payload).hexdigest() == fields["sha256"]
    if sound and "signature" in fields:
        sound = signature_ends_file(data, int(fields["signature"]))
    if not sound:
        raise Failure("hdiutil: verify failed - corrupt image")
    if not quiet:
        print(f"\"{os.path.basename(image)}\" checksum is VALID")
    return 0


# Info ----------------------------------------------------------------------------------------------

def image_type(image):
    try:
        with open(image, "rb") as f:
            head = f.read(4096)
    except OSError:
        head = b""
    for line in head.split(b"\n\n", 1)[0].decode("utf-8", "replace").splitlines():
        if line.startswith("format ") and line[7:] in FORMATS:
            return FORMATS[line[7:]]
    return FORMATS["UDZO"]


def info():
    behaviour = read(state("info-behaviour"))
    if behaviour == "flood":
        chunk = "x" * 65536
        while True:
            sys.stdout.write(chunk)
    if behaviour == "hang":
        while True:
            time.sleep(60)
    listing = read(state("info.plist"))
    if listing is not None:
        sys.stdout.write(listing + "\n")
        return 0
    attached = read(state("attached"))
    if not attached:
        sys.stdout.write(EMPTY)
        return 0
    images = []
    for number, line in enumerate(attached.splitlines(), 4):
        image, _, mount = line.partition("\t")
        entities = [{"content-hint": "GUID_partition_scheme", "dev-entry": f"/dev/disk{number}",
                     "potentially-mountable": False, "unmapped-content-hint": "GUID_partition_scheme"}]
        volume = {"content-hint": "Apple_HFS", "dev-entry": f"/dev/disk{number}s1", "potentially-mountable": True,
                  "unmapped-content-hint": "48465300-0000-11AA-AA11-00306543ECAC", "volume-kind": "hfs"}
        if mount:
            volume["mount-point"] = mount
        entities.append(volume)
        images.append({"image-encrypted": False, "image-path": image, "image-type": image_type(image),
                       "owner-uid": os.getuid(), "removable": True, "system-entities": entities, "writeable": False})
    answer = {"framework": "671.100.2", "images": images, "revision": "671.100.2", "vendor": "Apple"}
    sys.stdout.write(plistlib.dumps(answer).decode())
    return 0


def main(argv):
    if argv == ["info", "-plist"]:
        return info()
    if argv == ["info"]:
        print("framework       : 671.100.2\ndriver          : 671.100.2")
        return 0
    verbs = {"create": create, "attach": attach, "detach": detach, "convert": convert, "verify": verify}
    if argv and argv[0] in verbs:
        try:
            return verbs[argv[0]](argv[1:])
        except Failure as failure:
            print(failure, file=sys.stderr)
            return failure.status
    print("hdiutil: unknown verb or options: " + " ".join(argv), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
