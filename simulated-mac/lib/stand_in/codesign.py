"""The simulated Mac's codesign: signs inside the code, in the embedded-signature layout, and
answers every question from the bytes on disk.

Signing: `codesign [--force] --sign ID [--identifier I] [--options runtime] [--timestamp[=none]]
[--preserve-metadata=entitlements] [--generate-entitlement-der] [--entitlements FILE] PATH`.
ID is "-" (ad hoc) or the SHA-1 (or a unique part of the name) of a keychain identity (see the
security stand-in) whose certificate has the code-signing extended key usage and is within its
dates now. An existing signature is replaced only with --force (a linker's ad hoc signature
always is).
- Mach-O (each slice of a universal file): an LC_CODE_SIGNATURE load command and, at the end of
  __LINKEDIT, a SuperBlob: CodeDirectory (SHA-256 of every 4 KiB page up to the signature,
  identifier, team, flags, special slots binding Info.plist, the requirements, CodeResources and
  the entitlements), the requirements (a designated requirement in the binary form), the
  entitlements (XML, and DER with --generate-entitlement-der) and, for an identity, a CMS
  signature of the CodeDirectory made by openssl, with the certificate chain and a signing time;
  --timestamp adds a timestamp attribute.
- Disk images of the simulated kind (hdiutil's): inside the image file, as on a Mac. The
  SuperBlob follows the volume and the header's last line "signature OFFSET" says where it
  starts; the page hashes cover everything before it, that line included. A re-sign replaces it.
- Other files: the same blobs in the extended attributes user.com.apple.cs.CodeDirectory,
  .CodeRequirements, .CodeEntitlements, .CodeEntitlementsDER and .CodeSignature; a bundle's main
  executable that is not Mach-O keeps them as files of those names in _CodeSignature.
- Bundles (Contents/Info.plist + Contents/MacOS/EXECUTABLE, or a framework's
  Versions/Current/Resources/Info.plist): nested code (Mach-O files and .app/.framework/.xpc/
  .appex/.bundle/.plugin directories; a .bundle of data alone, without an executable, is sealed
  as resources) must be signed first; _CodeSignature/CodeResources gets the
  hash2 of each resource, the cdhash and designated requirement of each nested code, and symlink
  targets; the main executable's signature binds it and Info.plist. An app's Contents/CodeResources
  (the stapled notarization ticket) is not sealed.

Display: `-d [-v...|--verbose=N] [--arch A] PATH` (Apple's lines on standard error);
`-d --entitlements - [--xml] PATH` (the entitlements as compact XML on standard output);
`-d --extract-certificates[=PREFIX] PATH` (PREFIX0, PREFIX1 ... DER, leaf first).

Verification: `--verify|-v [--deep] [--strict] [--all-architectures] [-R REQ|-R=REQ] PATH`:
status 1 when the code, a bound file or nested code does not match its signature, 3 when the
requirement fails, 2 when the requirement cannot be parsed. REQ starting with "=" is requirement
text; otherwise it names a requirement file. Without --all-architectures only the host slice
(arm64 when present) is checked.
"""
import base64
import copy
import datetime
import glob
import hashlib
import json
import os
import plistlib
import re
import struct
import sys

from stand_in import SUPERBLOB, Failure, root, superblob

# subprocess and tempfile are imported where openssl is needed: most calls never start it, and
# importing them was a tenth of such a call.
BUNDLE_SUFFIXES = (".app", ".framework", ".xpc", ".appex", ".bundle", ".plugin")
THIN = b"\xcf\xfa\xed\xfe"
FAT = b"\xca\xfe\xba\xbe"
CPU_NAMES = {0x0100000C: "arm64", 0x01000007: "x86_64"}
PAGE = 4096
LC_SEGMENT_64, LC_CODE_SIGNATURE, LC_BUILD_VERSION = 0x19, 0x1D, 0x32
ADHOC, RUNTIME, LINKER_SIGNED = 0x2, 0x10000, 0x20000
FLAG_NAMES = [(ADHOC, "adhoc"), (RUNTIME, "runtime"), (LINKER_SIGNED, "linker-signed")]
DIRECTORY, REQUIREMENTS, REQUIREMENT = 0xFADE0C02, 0xFADE0C01, 0xFADE0C00
ENTITLEMENTS, ENTITLEMENTS_DER, WRAPPER = 0xFADE7171, 0xFADE7172, 0xFADE0B01
SLOT_DIRECTORY, SLOT_REQUIREMENTS, SLOT_ENTITLEMENTS, SLOT_DER, SLOT_SIGNATURE = 0, 2, 5, 7, 0x10000
INFO_SLOT, REQUIREMENTS_SLOT, RESOURCES_SLOT, ENTITLEMENTS_SLOT, DER_SLOT = 1, 2, 3, 5, 7
CMS_RESERVE = 12000
XATTR = "user.com.apple.cs."
IMAGE_MAGIC = b"vesk-simulated-disk-image 1\n"
IMAGE_LOCATOR = b"signature "
SIGNING_TIME_OID = bytes.fromhex("06092a864886f70d010905")
TIMESTAMP_OID = bytes.fromhex("060b2a864886f70d010910020e")
TSTINFO_OID = bytes.fromhex("060b2a864886f70d0109100104")
USAGE = "Usage: codesign -s identity [-fv*] [-o flags] [-r reqs] [-i ident] path ..."


def security_state(*parts):
    return os.path.join(root(), "security", *parts)


def openssl(arguments, **options):
    import subprocess
    host = "/var/lib/vesk-simulated/host/usr/bin/openssl"
    return subprocess.run([host if os.path.exists(host) else "openssl"] + arguments, capture_output=True, **options)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def sha256(data):
    return hashlib.sha256(data).digest()


def read_plist(path):
    try:
        value = plistlib.loads(read_bytes(path))
        return value if isinstance(value, dict) else {}
    except (OSError, plistlib.InvalidFileException, ValueError):
        return {}


def is_macho(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) in (THIN, FAT)
    except OSError:
        return False


# Mach-O layout -------------------------------------------------------------------------------

class Slice:
    """One thin 64-bit little-endian Mach-O image."""

    def __init__(self, data, cputype=None, subtype=None, align=None):
        if data[:4] != THIN or len(data) < 32:
            raise Failure("main executable failed strict validation")
        self.data = bytearray(data)
        self.cputype, self.subtype = struct.unpack_from("<Ii", data, 4)
        self.align = align
        self.arch = CPU_NAMES.get(self.cputype, "unknown")
        self.filetype, self.ncmds, self.sizeofcmds = struct.unpack_from("<III", data, 12)
        self.commands = []
        at = 32
        for _ in range(self.ncmds):
            if at + 8 > 32 + self.sizeofcmds:
                raise Failure("main executable failed strict validation")
            command, size = struct.unpack_from("<II", data, at)
            if size < 8 or at + size > 32 + self.sizeofcmds:
                raise Failure("main executable failed strict validation")
            self.commands.append((command, at, size))
            at += size

    def command(self, kind):
        return next(((at, size) for command, at, size in self.commands if command == kind), None)

    def segment(self, name):
        for command, at, _ in self.commands:
            if command == LC_SEGMENT_64 and self.data[at + 8:at + 24].rstrip(b"\0") == name:
                return at
        return None

    def segment_range(self, name):
        at = self.segment(name)
        if at is None:
            return 0, 0
        return struct.unpack_from("<QQ", self.data, at + 40)

    def sdk(self):
        found = self.command(LC_BUILD_VERSION)
        return struct.unpack_from("<I", self.data, found[0] + 16)[0] if found else 0x000E0000

    def signature(self):
        found = self.command(LC_CODE_SIGNATURE)
        if not found:
            return None, None
        offset, size = struct.unpack_from("<II", self.data, found[0] + 8)
        if offset + size > len(self.data):
            raise Failure("invalid signature (code or signature have been modified)")
        return offset, bytes(self.data[offset:offset + size])

    def unsigned_end(self):
        """Where the code ends without its signature: the old signature's offset, else the end of
        __LINKEDIT."""
        linkedit = self.segment(b"__LINKEDIT")
        if linkedit is None:
            raise Failure("main executable failed strict validation")
        found = self.command(LC_CODE_SIGNATURE)
        if found:
            offset = struct.unpack_from("<I", self.data, found[0] + 8)[0]
            if 0 < offset <= len(self.data):
                return offset
        fileoff, filesize = struct.unpack_from("<QQ", self.data, linkedit + 40)
        return min(fileoff + filesize, len(self.data))

    def first_content(self):
        lowest = len(self.data)
        for command, at, _ in self.commands:
            if command != LC_SEGMENT_64:
                continue
            nsects = struct.unpack_from("<I", self.data, at + 64)[0]
            for index in range(nsects):
                header = at + 72 + 80 * index
                size, offset = struct.unpack_from("<QI", self.data, header + 40)
                if size and offset:
                    lowest = min(lowest, offset)
        return lowest

    def make_room(self):
        """The LC_CODE_SIGNATURE command, added after the last load command when missing."""
        found = self.command(LC_CODE_SIGNATURE)
        if found:
            return found[0]
        at = 32 + self.sizeofcmds
        if at + 16 > self.first_content():
            raise Failure("the __LINKEDIT segment or load commands leave no room for a signature")
        struct.pack_into("<IIII", self.data, at, LC_CODE_SIGNATURE, 16, 0, 0)
        self.ncmds += 1
        self.sizeofcmds += 16
        struct.pack_into("<II", self.data, 16, self.ncmds, self.sizeofcmds)
        self.commands.append((LC_CODE_SIGNATURE, at, 16))
        return at

    def place(self, size):
        """Cuts any old signature, points LC_CODE_SIGNATURE at the end of __LINKEDIT and grows the
        segment for `size` bytes; returns the signature's offset (the code limit)."""
        end = self.unsigned_end()
        command = self.make_room()
        linkedit = self.segment(b"__LINKEDIT")
        fileoff = struct.unpack_from("<Q", self.data, linkedit + 40)[0]
        offset = (end + 15) & ~15
        del self.data[end:]
        self.data += bytes(offset - end)
        page = 0x4000 if self.arch == "arm64" else 0x1000
        filesize = offset + size - fileoff
        struct.pack_into("<QQ", self.data, linkedit + 32, (filesize + page - 1) & ~(page - 1), fileoff)
        struct.pack_into("<Q", self.data, linkedit + 48, filesize)
        struct.pack_into("<II", self.data, command + 8, offset, size)
        return offset


def split(data):
    """(universal?, [Slice])"""
    if data[:4] == THIN:
        return False, [Slice(data)]
    if data[:4] != FAT or len(data) < 8:
        return None, None
    count = struct.unpack_from(">I", data, 4)[0]
    slices = []
    for index in range(count):
        cputype, subtype, offset, size, align = struct.unpack_from(">IiIII", data, 8 + 20 * index)
        slices.append(Slice(data[offset:offset + size], cputype, subtype, align))
    return True, slices


def join(universal, slices):
    if not universal:
        return bytes(slices[0].data)
    header = bytearray(struct.pack(">II", 0xCAFEBABE, len(slices)))
    body, offset = [], 8 + 20 * len(slices)
    for thin in slices:
        alignment = 1 << thin.align
        start = (offset + alignment - 1) & ~(alignment - 1)
        body.append(bytes(start - offset) + bytes(thin.data))
        header += struct.pack(">IiIII", thin.cputype, thin.subtype, start, len(thin.data), thin.align)
        offset = start + len(thin.data)
    return bytes(header) + b"".join(body)


def host_slice(slices, wanted=None):
    if wanted:
        for thin in slices:
            if thin.arch == wanted:
                return thin
        raise Failure(f"architecture {wanted} not found")
    return next((thin for thin in slices if thin.arch == "arm64"), slices[0])


# Blobs ---------------------------------------------------------------------------------------

def blob(magic, payload):
    return struct.pack(">II", magic, 8 + len(payload)) + payload


def parse_superblob(data):
    if len(data) < 12:
        raise Failure("invalid signature (code or signature have been modified)")
    magic, length, count = struct.unpack_from(">III", data)
    if magic != SUPERBLOB or length > len(data) or 12 + 8 * count > length:
        raise Failure("invalid signature (code or signature have been modified)")
    found = {}
    for index in range(count):
        kind, offset = struct.unpack_from(">II", data, 12 + 8 * index)
        if offset + 8 > length:
            raise Failure("invalid signature (code or signature have been modified)")
        size = struct.unpack_from(">I", data, offset + 4)[0]
        if offset + size > length:
            raise Failure("invalid signature (code or signature have been modified)")
        found[kind] = data[offset:offset + size]
    return found


def code_directory(identifier, team, flags, limit, page_hashes, special, executable, exec_segment, runtime):
    """A version 0x20500 CodeDirectory."""
    header = 96
    ident = identifier.encode() + b"\0"
    team_bytes = team.encode() + b"\0" if team else b""
    count = max(special) if special else 0
    specials = b"".join(special.get(slot, bytes(32)) for slot in range(count, 0, -1))
    ident_offset = header
    team_offset = header + len(ident) if team else 0
    hash_offset = header + len(ident) + len(team_bytes) + len(specials)
    length = hash_offset + 32 * len(page_hashes)
    base, segment_limit = exec_segment
    fields = struct.pack(">IIIIIIIII", DIRECTORY, length, 0x20500, flags, hash_offset, ident_offset, count,
                         len(page_hashes), limit)
    fields += struct.pack(">BBBBI", 32, 2, 0, 12, 0)
    fields += struct.pack(">IIIQQQQII", 0, team_offset, 0, 0, base, segment_limit, 1 if executable else 0, runtime, 0)
    return fields + ident + team_bytes + specials + b"".join(page_hashes)


class Directory:
    """A parsed CodeDirectory."""

    def __init__(self, data):
        try:
            magic, length, version, flags, hash_offset, ident_offset, special, count, limit = \
                struct.unpack_from(">IIIIIIIII", data)
            if magic != DIRECTORY or length != len(data) or data[36] != 32 or data[39] != 12:
                raise ValueError
            self.data, self.version, self.flags, self.limit = data, version, flags, limit
            self.identifier = data[ident_offset:data.index(b"\0", ident_offset)].decode()
            team_offset = struct.unpack_from(">I", data, 48)[0] if version >= 0x20200 else 0
            self.team = data[team_offset:data.index(b"\0", team_offset)].decode() if team_offset else None
            self.runtime = struct.unpack_from(">I", data, 88)[0] if version >= 0x20500 else 0
            self.special = {slot: data[hash_offset - 32 * slot:hash_offset - 32 * slot + 32]
                            for slot in range(1, special + 1)}
            self.pages = [data[hash_offset + 32 * i:hash_offset + 32 * i + 32] for i in range(count)]
            if hash_offset + 32 * count > length or hash_offset < 32 * special:
                raise ValueError
        except (ValueError, struct.error, UnicodeDecodeError):
            raise Failure("invalid signature (code or signature have been modified)")
        self.cdhash = sha256(data)[:20].hex()


def page_hashes(data, limit):
    return [sha256(data[at:min(at + PAGE, limit)]) for at in range(0, limit, PAGE)]


# Requirements: text, binary form and evaluation ----------------------------------------------

OP_FALSE, OP_TRUE, OP_IDENT, OP_APPLE, OP_AND, OP_OR, OP_CDHASH, OP_NOT = 0, 1, 2, 3, 6, 7, 8, 9
OP_FIELD, OP_GENERIC, OP_APPLE_GENERIC = 11, 14, 15
MATCH_EXISTS, MATCH_EQUAL = 0, 1
KEYWORDS = {"and", "or", "anchor", "apple", "generic", "identifier", "certificate", "cert", "exists", "cdhash",
            "always", "never", "true", "false"}


def tokenize(text):
    tokens, index = [], 0
    while index < len(text):
        c = text[index]
        if c.isspace():
            index += 1
        elif text.startswith("/*", index):
            end = text.find("*/", index + 2)
            if end < 0:
                raise Failure("unterminated comment in requirement", 2)
            index = end + 2
        elif c in "()![]=":
            tokens.append(c)
            index += 1
        elif c == '"':
            end, value = index + 1, ""
            while end < len(text) and text[end] != '"':
                if text[end] == "\\" and end + 1 < len(text):
                    end += 1
                value += text[end]
                end += 1
            if end >= len(text):
                raise Failure("unterminated string in requirement", 2)
            tokens.append(("string", value))
            index = end + 1
        else:
            end = index
            while end < len(text) and (text[end].isalnum() or text[end] in "._-+/@:"):
                end += 1
            if end == index:
                raise Failure(f"unexpected character '{c}' in requirement", 2)
            tokens.append(text[index:end])
            index = end
    return tokens


def parse_requirement(text):
    tokens = tokenize(text)
    position = [0]

    def refuse(message):
        raise Failure(f"{text}: {message}", 2)

    def peek():
        return tokens[position[0]] if position[0] < len(tokens) else None

    def take(expected=None):
        token = peek()
        if token is None:
            refuse("unexpected end of requirement")
        if expected is not None and token != expected:
            refuse(f"unexpected token: {describe(token)}")
        position[0] += 1
        return token

    def describe(token):
        return f'"{token[1]}"' if isinstance(token, tuple) else token

    def string():
        token = take()
        if isinstance(token, tuple):
            return token[1]
        if token in KEYWORDS or token in "()![]=":
            refuse(f"unexpected token: {token}")
        return token

    def slot():
        token = take()
        if token == "leaf":
            return 0
        if token in ("root", "anchor"):
            return -1
        if isinstance(token, str) and re.fullmatch(r"-?[0-9]+", token):
            return int(token)
        refuse(f"unexpected token: {describe(token)}")

    def certificate():
        index = slot()
        take("[")
        field = take()
        if not isinstance(field, str) or not re.fullmatch(r"(subject\.[A-Za-z]+|field\.[0-9]+(\.[0-9]+)+)", field):
            refuse(f"unexpected token: {describe(field)}")
        take("]")
        if peek() == "exists":
            take()
            return ("cert", index, field, MATCH_EXISTS, None)
        take("=")
        return ("cert", index, field, MATCH_EQUAL, string())

    def primary():
        token = take()
        if token == "(":
            inner = disjunction()
            take(")")
            return inner
        if token == "!":
            return ("not", primary())
        if token in ("always", "true"):
            return ("true",)
        if token in ("never", "false"):
            return ("false",)
        if token == "anchor":
            take("apple")
            if peek() == "generic":
                take()
                return ("apple_generic",)
            return ("apple",)
        if token == "identifier":
            if peek() == "=":
                take()
            return ("ident", string())
        if token == "cdhash":
            value = take()
            if not isinstance(value, str) or not re.fullmatch(r"H\"?[0-9a-fA-F]{40}", value):
                refuse(f"unexpected token: {describe(value)}")
            return ("cdhash", value[1:].lower())
        if token in ("certificate", "cert"):
            return certificate()
        refuse(f"unexpected token: {describe(token)}")

    def conjunction():
        left = primary()
        while peek() == "and":
            take()
            left = ("and", left, primary())
        return left

    def disjunction():
        left = conjunction()
        while peek() == "or":
            take()
            left = ("or", left, conjunction())
        return left

    if not tokens:
        refuse("empty requirement")
    tree = disjunction()
    if peek() is not None:
        refuse(f"unexpected token: {describe(peek())}")
    return tree


def oid_bytes(dotted):
    numbers = [int(n) for n in dotted.split(".")]
    out = bytearray([40 * numbers[0] + numbers[1]])
    for number in numbers[2:]:
        chunk = [number & 0x7F]
        number >>= 7
        while number:
            chunk.append(0x80 | (number & 0x7F))
            number >>= 7
        out += bytes(reversed(chunk))
    return bytes(out)


def oid_text(data):
    numbers, value = [data[0] // 40, data[0] % 40], 0
    for byte in data[1:]:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            numbers.append(value)
            value = 0
    return ".".join(str(n) for n in numbers)


def encode_data(data):
    return struct.pack(">I", len(data)) + data + bytes(-len(data) % 4)


def encode(tree):
    kind = tree[0]
    if kind in ("and", "or"):
        return struct.pack(">I", OP_AND if kind == "and" else OP_OR) + encode(tree[1]) + encode(tree[2])
    if kind == "not":
        return struct.pack(">I", OP_NOT) + encode(tree[1])
    if kind in ("true", "false"):
        return struct.pack(">I", OP_TRUE if kind == "true" else OP_FALSE)
    if kind == "apple":
        return struct.pack(">I", OP_APPLE)
    if kind == "apple_generic":
        return struct.pack(">I", OP_APPLE_GENERIC)
    if kind == "ident":
        return struct.pack(">I", OP_IDENT) + encode_data(tree[1].encode())
    if kind == "cdhash":
        return struct.pack(">I", OP_CDHASH) + encode_data(bytes.fromhex(tree[1]))
    _, index, field, match, value = tree
    if field.startswith("field."):
        head = struct.pack(">Ii", OP_GENERIC, index) + encode_data(oid_bytes(field[6:]))
    else:
        head = struct.pack(">Ii", OP_FIELD, index) + encode_data(field.encode())
    return head + struct.pack(">I", match) + (encode_data(value.encode()) if match == MATCH_EQUAL else b"")


def decode(data):
    position = [0]

    def word(signed=False):
        value = struct.unpack_from(">i" if signed else ">I", data, position[0])[0]
        position[0] += 4
        return value

    def chunk():
        length = word()
        value = data[position[0]:position[0] + length]
        position[0] += length + (-length % 4)
        return value

    def expression():
        op = word()
        if op in (OP_AND, OP_OR):
            return ("and" if op == OP_AND else "or", expression(), expression())
        if op == OP_NOT:
            return ("not", expression())
        if op in (OP_TRUE, OP_FALSE):
            return ("true",) if op == OP_TRUE else ("false",)
        if op == OP_APPLE:
            return ("apple",)
        if op == OP_APPLE_GENERIC:
            return ("apple_generic",)
        if op == OP_IDENT:
            return ("ident", chunk().decode())
        if op == OP_CDHASH:
            return ("cdhash", chunk().hex())
        if op in (OP_FIELD, OP_GENERIC):
            index = word(True)
            field = "field." + oid_text(chunk()) if op == OP_GENERIC else chunk().decode()
            match = word()
            return ("cert", index, field, match, chunk().decode() if match == MATCH_EQUAL else None)
        raise Failure("invalid requirement (unknown opcode)")

    try:
        return expression()
    except (struct.error, UnicodeDecodeError):
        raise Failure("invalid requirement")


def text_of(tree, top=True):
    kind = tree[0]
    if kind in ("and", "or"):
        inner = f"{text_of(tree[1], False)} {kind} {text_of(tree[2], False)}"
        return inner if top or kind == "and" else f"({inner})"
    if kind == "not":
        return "!" + text_of(tree[1], False)
    if kind in ("true", "false"):
        return "always" if kind == "true" else "never"
    if kind == "apple":
        return "anchor apple"
    if kind == "apple_generic":
        return "anchor apple generic"
    if kind == "ident":
        return f'identifier "{tree[1]}"'
    if kind == "cdhash":
        return f'cdhash H"{tree[1]}"'
    _, index, field, match, value = tree
    name = {0: "leaf", -1: "root"}.get(index, str(index))
    return f'certificate {name}[{field}]' + (" exists" if match == MATCH_EXISTS else f' = "{value}"')


def requirements_blob(designated):
    if designated is None:
        return blob(REQUIREMENTS, struct.pack(">I", 0))
    requirement = blob(REQUIREMENT, struct.pack(">I", 1) + encode(designated))
    return blob(REQUIREMENTS, struct.pack(">III", 1, 3, 20) + requirement)


def designated_of(requirements):
    """The designated requirement in a requirements blob, or None."""
    if len(requirements) < 12:
        return None
    count = struct.unpack_from(">I", requirements, 8)[0]
    for index in range(count):
        kind, offset = struct.unpack_from(">II", requirements, 12 + 8 * index)
        if kind == 3:
            length = struct.unpack_from(">I", requirements, offset + 4)[0]
            return decode(requirements[offset + 12:offset + length])
    return None


def evaluate(tree, signature):
    kind = tree[0]
    if kind == "and":
        return evaluate(tree[1], signature) and evaluate(tree[2], signature)
    if kind == "or":
        return evaluate(tree[1], signature) or evaluate(tree[2], signature)
    if kind == "not":
        return not evaluate(tree[1], signature)
    if kind in ("true", "false"):
        return kind == "true"
    chain = signature.chain if signature.trusted else []
    if kind == "apple":
        # Apple's own code: a leaf issued by Apple's code-signing authority for Apple itself.
        return bool(chain) and chain[-1]["apple_root"] and chain[0]["subject"].get("O") == "Apple Inc." and \
            chain[0]["issuer"].get("CN", "").startswith("Apple Code Signing Certification Authority")
    if kind == "apple_generic":
        return bool(chain) and chain[-1]["apple_root"]
    if kind == "ident":
        return signature.directory.identifier == tree[1]
    if kind == "cdhash":
        return signature.directory.cdhash == tree[1]
    _, index, field, match, value = tree
    if not chain or not -len(chain) <= index < len(chain):
        return False
    facts = chain[index]
    if field.startswith("field."):
        return field[6:] in facts["oids"] if match == MATCH_EXISTS else False
    found = facts["subject"].get(field.partition(".")[2])
    return found is not None if match == MATCH_EXISTS else found == value


# Certificates --------------------------------------------------------------------------------

# What openssl says about one certificate's bytes, asked once per process: a deep verification
# meets the same chain in every nested code.
CERTIFICATE_FACTS = {}
# What it says depends on those bytes alone, so it is also kept in the state directory under their
# digest: every signing and verification meets the same few certificates, and asking openssl again in
# each process was most of what a signature cost.
FACTS_DATES = ("not_before", "not_after")


def certificate_facts(pem):
    if pem not in CERTIFICATE_FACTS:
        CERTIFICATE_FACTS[pem] = kept_certificate_facts(pem)
    return copy.deepcopy(CERTIFICATE_FACTS[pem])


def kept_certificate_facts(pem):
    directory = os.path.join(root(), "codesign", "certificate-facts")
    path = os.path.join(directory, hashlib.sha256(pem).hexdigest() + ".json")
    try:
        with open(path, encoding="utf-8") as f:
            facts = json.load(f)
        for key in FACTS_DATES:
            if key in facts:
                facts[key] = datetime.datetime.fromisoformat(facts[key])
        facts["pem"] = pem
        return facts
    except (OSError, ValueError, TypeError):
        pass
    facts, read = read_certificate_facts(pem)
    if read:
        kept = {key: value for key, value in facts.items() if key != "pem"}
        for key in FACTS_DATES:
            if key in kept:
                kept[key] = kept[key].isoformat()
        import tempfile
        handle = None
        try:
            os.makedirs(directory, exist_ok=True)
            handle = tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=directory, delete=False)
            with handle:
                json.dump(kept, handle)
            os.chmod(handle.name, 0o644)
            os.replace(handle.name, path)
        except OSError:
            if handle is not None and os.path.exists(handle.name):
                os.unlink(handle.name)
    return facts


def read_certificate_facts(pem):
    """The facts, and whether openssl read the certificate (only those are kept)."""
    done = openssl(["x509", "-noout", "-subject", "-issuer", "-nameopt", "sep_multiline,utf8,sname", "-text",
                    "-sha1", "-fingerprint", "-dates"], input=pem)
    text = done.stdout.decode()
    facts = {"subject": {}, "issuer": {}, "pem": pem, "oids": [], "code_signing": False}
    section = None
    for line in text.splitlines():
        if line.startswith("subject="):
            section = "subject"
        elif line.startswith("issuer="):
            section = "issuer"
        elif line.startswith("    ") and section and "=" in line and not line.startswith("     "):
            field, _, value = line.strip().partition("=")
            facts[section][field] = value
        elif not line.startswith(" "):
            section = None
        if line.startswith("SHA1 Fingerprint=") or line.startswith("sha1 Fingerprint="):
            facts["sha1"] = line.partition("=")[2].replace(":", "").upper()
        if line.startswith("notBefore="):
            facts["not_before"] = parse_openssl_date(line.partition("=")[2])
        if line.startswith("notAfter="):
            facts["not_after"] = parse_openssl_date(line.partition("=")[2])
    facts["oids"] = re.findall(r"^\s+([0-9]+(?:\.[0-9]+)+):", text, re.M)
    facts["code_signing"] = bool(re.search(r"X509v3 Extended Key Usage:.*\n\s+.*Code Signing", text))
    facts["self_signed"] = facts["subject"] == facts["issuer"]
    return facts, done.returncode == 0


def parse_openssl_date(text):
    return datetime.datetime.strptime(" ".join(text.split()), "%b %d %H:%M:%S %Y GMT").replace(
        tzinfo=datetime.timezone.utc)


def pem_files(directory):
    return [read_bytes(name) for name in sorted(glob.glob(os.path.join(directory, "*.pem")))]


def order_chain(pems):
    """Leaf first, each issuer after its subject."""
    facts = [certificate_facts(pem) for pem in pems]
    issuers = {tuple(sorted(f["issuer"].items())) for f in facts if not f["self_signed"]}
    leaves = [f for f in facts if tuple(sorted(f["subject"].items())) not in issuers]
    if not leaves:
        return facts
    chain = [leaves[0]]
    while not chain[-1]["self_signed"] and len(chain) < len(facts):
        parent = next((f for f in facts if f["subject"] == chain[-1]["issuer"]), None)
        if parent is None:
            break
        chain.append(parent)
    return chain


def keychain_chain(leaf_pem):
    pool = pem_files(security_state("intermediates")) + pem_files(security_state("anchors"))
    chain = [certificate_facts(leaf_pem)]
    pool_facts = [certificate_facts(pem) for pem in pool]
    while not chain[-1]["self_signed"] and len(chain) < 8:
        parent = next((f for f in pool_facts if f["subject"] == chain[-1]["issuer"]), None)
        if parent is None:
            break
        chain.append(parent)
    return chain


def find_identity(wanted):
    candidates = []
    for pem_path in sorted(glob.glob(security_state("keychain", "*.pem"))):
        key = pem_path[:-4] + ".key"
        if not os.path.exists(key):
            continue
        facts = certificate_facts(read_bytes(pem_path))
        if wanted.upper() == facts.get("sha1") or wanted in facts["subject"].get("CN", ""):
            candidates.append((pem_path, key, facts))
    if not candidates:
        raise Failure(f"{wanted}: no identity found")
    now = datetime.datetime.now(datetime.timezone.utc)
    usable = [c for c in candidates if c[2]["code_signing"] and c[2]["not_before"] <= now <= c[2]["not_after"]]
    if len(usable) > 1:
        raise Failure(f"{wanted}: ambiguous (matches \"{usable[0][2]['subject'].get('CN', '')}\" and "
                      f"\"{usable[1][2]['subject'].get('CN', '')}\" in the keychain)")
    if usable:
        return usable[0]
    facts = candidates[0][2]
    if not facts["code_signing"]:
        raise Failure(f"{wanted}: this identity cannot be used for signing code")
    if now < facts["not_before"]:
        raise Failure(f"{wanted}: CSSMERR_TP_CERT_NOT_VALID_YET")
    raise Failure(f"{wanted}: CSSMERR_TP_CERT_EXPIRED")


# CMS -----------------------------------------------------------------------------------------

def der_length(data, at):
    first = data[at]
    if first < 0x80:
        return first, 1
    count = first & 0x7F
    return int.from_bytes(data[at + 1:at + 1 + count], "big"), 1 + count


def der_header(tag, length):
    if length < 0x80:
        return bytes([tag, length])
    raw = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(raw)]) + raw


def der_children(data, at, end):
    children = []
    while at < end:
        length, size = der_length(data, at + 1)
        children.append((at, 1 + size, length))
        at += 1 + size + length
    return children


def add_unsigned_attribute(cms, attribute):
    """Appends an unsigned attribute to the first SignerInfo, re-encoding the enclosing lengths."""
    def rebuild(data, path, payload):
        # path: indices of the child to descend into at each level; payload goes at the end of the last.
        tag = data[0]
        length, size = der_length(data, 1)
        body = data[1 + size:1 + size + length]
        if not path:
            body = body + payload
        else:
            children = der_children(body, 0, len(body))
            at, head, child_length = children[path[0]]
            child = body[at:at + head + child_length]
            body = body[:at] + rebuild(child, path[1:], payload) + body[at + head + child_length:]
        return der_header(tag, len(body)) + body

    content_info = der_children(cms, 0, len(cms))[0]
    body_start = content_info[1]
    signed_data_holder = der_children(cms, body_start, len(cms))[1]
    holder_body = signed_data_holder[0] + signed_data_holder[1]
    signed_data = der_children(cms, holder_body, holder_body + signed_data_holder[2])[0]
    sd_body = signed_data[0] + signed_data[1]
    parts = der_children(cms, sd_body, sd_body + signed_data[2])
    signer_infos = len(parts) - 1
    unsigned = der_header(0xA1, len(attribute)) + attribute
    return rebuild(cms, [1, 0, signer_infos, 0], unsigned)


def timestamp_attribute(moment):
    stamp = moment.strftime("%Y%m%d%H%M%SZ").encode()
    token = TSTINFO_OID + der_header(0x18, len(stamp)) + stamp
    token = der_header(0x30, len(token)) + token
    value = TIMESTAMP_OID + der_header(0x31, len(token)) + token
    return der_header(0x30, len(value)) + value


def cms_certificates(cms):
    """The certificates a CMS SignedData carries, as PEM (the form openssl writes them in), read
    from the DER here: a deep verification meets one signature per nested code."""
    try:
        content_info = der_children(cms, 0, len(cms))[0]
        holder = der_children(cms, content_info[1], content_info[1] + content_info[2])[1]
        signed_data = der_children(cms, holder[0] + holder[1], holder[0] + holder[1] + holder[2])[0]
        start = signed_data[0] + signed_data[1]
        parts = der_children(cms, start, start + signed_data[2])
        found = next((part for part in parts[3:] if cms[part[0]] == 0xA0), None)
        if found is None:
            return []
        certificates = der_children(cms, found[0] + found[1], found[0] + found[1] + found[2])
    except (IndexError, ValueError):
        return []
    pems = []
    for at, head, length in certificates:
        encoded = base64.b64encode(cms[at:at + head + length]).decode()
        lines = [encoded[i:i + 64] for i in range(0, len(encoded), 64)]
        pems.append(("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n").encode())
    return pems


def time_after(data, oid, tag):
    at = data.find(oid)
    if at < 0:
        return None
    at = data.find(bytes([tag]), at + len(oid))
    if at < 0:
        return None
    length = data[at + 1]
    text = data[at + 2:at + 2 + length].decode()
    form = "%y%m%d%H%M%SZ" if tag == 0x17 else "%Y%m%d%H%M%SZ"
    return datetime.datetime.strptime(text, form).replace(tzinfo=datetime.timezone.utc)


def cms_sign(directory, identity, timestamp):
    import tempfile
    pem, key, _ = identity
    chain = keychain_chain(read_bytes(pem))
    with tempfile.TemporaryDirectory(prefix="codesign-") as scratch:
        paths = {name: os.path.join(scratch, name) for name in ("cd", "leaf.pem", "issuers.pem", "out")}
        with open(paths["cd"], "wb") as f:
            f.write(directory)
        with open(paths["leaf.pem"], "wb") as f:
            f.write(chain[0]["pem"])
        with open(paths["issuers.pem"], "wb") as f:
            f.write(b"".join(c["pem"] for c in chain[1:]))
        arguments = ["cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-signer", paths["leaf.pem"],
                     "-inkey", key, "-in", paths["cd"], "-out", paths["out"]]
        if len(chain) > 1:
            arguments[-4:-4] = ["-certfile", paths["issuers.pem"]]
        signed = openssl(arguments)
        if signed.returncode != 0:
            raise Failure(f"signing failed: {signed.stderr.decode().strip()}")
        cms = read_bytes(paths["out"])
    if timestamp:
        cms = add_unsigned_attribute(cms, timestamp_attribute(datetime.datetime.now(datetime.timezone.utc)))
    return cms


class Signature:
    """A signature read back from code: its directory, blobs and, for an identity, chain and trust."""

    def __init__(self, directory, blobs, cms):
        self.directory = directory
        self.blobs = blobs
        self.cms = cms
        self.chain = []
        self.trusted = False
        self.signed_time = time_after(cms, SIGNING_TIME_OID, 0x17) if cms else None
        self.timestamp = time_after(cms, TIMESTAMP_OID, 0x18) if cms else None

    def read_chain(self):
        if not self.cms or self.chain:
            return
        self.chain = order_chain(cms_certificates(self.cms))
        anchors = pem_files(security_state("anchors"))
        for facts in self.chain:
            facts["apple_root"] = facts["self_signed"] and facts["subject"].get("CN") == "Apple Root CA" and \
                any(certificate_facts(a).get("sha1") == facts.get("sha1") for a in anchors)

    def check_cms(self, name):
        self.read_chain()
        anchors = b"".join(pem_files(security_state("anchors")))
        moment = self.timestamp or datetime.datetime.now(datetime.timezone.utc)
        # Checked at the signing time it carries, a signature's verdict depends on bytes alone: the
        # signature, its code directory and the trusted anchors. One that passed is remembered in
        # the state directory, as a deep verification meets every nested code's signature again in
        # each process; one checked at the present moment is always asked again.
        verdict = None
        if self.timestamp:
            digest = hashlib.sha256()
            for part in (self.cms, self.directory.data, anchors, str(int(moment.timestamp())).encode()):
                digest.update(hashlib.sha256(part).digest())
            verdict = os.path.join(root(), "codesign", "verified", digest.hexdigest())
            if os.path.exists(verdict):
                self.trusted = True
                return
        import tempfile
        with tempfile.TemporaryDirectory(prefix="codesign-") as scratch:
            content, message = os.path.join(scratch, "cd"), os.path.join(scratch, "cms")
            bundle = os.path.join(scratch, "anchors.pem")
            for path, data in ((content, self.directory.data), (message, self.cms), (bundle, anchors)):
                with open(path, "wb") as f:
                    f.write(data)
            checked = openssl(["cms", "-verify", "-binary", "-inform", "DER", "-in", message, "-content", content,
                               "-CAfile", bundle, "-purpose", "any", "-attime", str(int(moment.timestamp())),
                               "-out", os.devnull])
        if checked.returncode != 0:
            error = checked.stderr.decode()
            if "digest failure" in error or "signature failure" in error:
                raise Failure(f"{name}: invalid signature (code or signature have been modified)")
            raise Failure(f"{name}: CSSMERR_TP_NOT_TRUSTED")
        if verdict:
            try:
                os.makedirs(os.path.dirname(verdict), exist_ok=True)
                with open(verdict, "wb"):
                    pass
            except OSError:
                pass
        self.trusted = True

    def entitlements(self):
        data = self.blobs.get(SLOT_ENTITLEMENTS)
        return data[8:] if data else None


def read_embedded(piece):
    """The Signature of one slice, or None when it has none."""
    offset, data = piece.signature()
    if data is None:
        return None
    blobs = parse_superblob(data)
    if SLOT_DIRECTORY not in blobs:
        raise Failure("invalid signature (code or signature have been modified)")
    wrapper = blobs.get(SLOT_SIGNATURE)
    cms = wrapper[8:] if wrapper and len(wrapper) > 8 else None
    return Signature(Directory(blobs[SLOT_DIRECTORY]), blobs, cms), offset


SIGNATURE_FILES = (("CodeDirectory", SLOT_DIRECTORY), ("CodeRequirements", SLOT_REQUIREMENTS),
                   ("CodeEntitlements", SLOT_ENTITLEMENTS), ("CodeEntitlementsDER", SLOT_DER),
                   ("CodeSignature", SLOT_SIGNATURE))


def detached_store(code):
    """Where a bundle keeps the signature of a main executable that is not Mach-O: files in
    _CodeSignature, as macOS does (an extended attribute could not hold a large file's page
    hashes). None for a lone file, whose signature lives in its extended attributes."""
    return os.path.join(code.base, "_CodeSignature") if code.base else None


def read_stored(path, name, store):
    if store:
        with open(os.path.join(store, name), "rb") as f:
            return f.read()
    return os.getxattr(path, XATTR + name)


def read_attributes(path, store=None):
    blobs = {}
    for name, slot in SIGNATURE_FILES:
        try:
            blobs[slot] = read_stored(path, name, store)
        except OSError:
            pass
    if SLOT_DIRECTORY not in blobs:
        return None
    wrapper = blobs.get(SLOT_SIGNATURE)
    cms = wrapper[8:] if wrapper and len(wrapper) > 8 else None
    return Signature(Directory(blobs[SLOT_DIRECTORY]), blobs, cms)


# Disk images ---------------------------------------------------------------------------------

def is_image(path):
    try:
        with open(path, "rb") as f:
            head = f.read(PAGE)
    except OSError:
        return False
    return head.startswith(IMAGE_MAGIC) and b"\n\n" in head


def image_parts(name, data):
    """(header lines but the locator, payload, signature offset or None, signature bytes)."""
    end = data.find(b"\n\n")
    lines = [line for line in data[len(IMAGE_MAGIC):end].split(b"\n") if line]
    kept = [line for line in lines if not line.startswith(IMAGE_LOCATOR)]
    located = [line[len(IMAGE_LOCATOR):] for line in lines if line.startswith(IMAGE_LOCATOR)]
    start = end + 2
    if not located:
        return kept, data[start:], None, b""
    if len(located) != 1 or not located[0].isdigit() or not start <= int(located[0]) <= len(data):
        raise Failure(f"{name}: invalid signature (code or signature have been modified)")
    offset = int(located[0])
    return kept, data[start:offset], offset, data[offset:]


def read_image(path):
    """(Signature, bytes, code limit) of a disk image, or None when it is unsigned."""
    data = read_bytes(path)
    _, _, offset, signature = image_parts(path, data)
    if offset is None:
        return None
    try:
        blobs = parse_superblob(signature)
        # Anything after the SuperBlob is a change to the file.
        if SLOT_DIRECTORY not in blobs or struct.unpack_from(">I", signature, 4)[0] != len(signature):
            raise Failure("invalid signature (code or signature have been modified)")
        directory = Directory(blobs[SLOT_DIRECTORY])
    except Failure as failure:
        raise Failure(f"{path}: {failure}")
    wrapper = blobs.get(SLOT_SIGNATURE)
    cms = wrapper[8:] if wrapper and len(wrapper) > 8 else None
    return Signature(directory, blobs, cms), data, offset


def plain_signature(code):
    """(Signature, bytes, code limit) of code that is not Mach-O, or None when it is unsigned."""
    if is_image(code.executable):
        return read_image(code.executable)
    signature = read_attributes(code.executable, detached_store(code))
    if signature is None:
        return None
    data = read_bytes(code.executable)
    return signature, data, len(data)


# Code and bundles ----------------------------------------------------------------------------

class Code:
    """A piece of code: a file, or a bundle whose main executable carries the signature."""

    def __init__(self, path):
        self.path = path
        self.base = None
        self.info = None
        self.kind = "file"
        if os.path.isfile(path):
            bundle = owning_bundle(path)
            if bundle is None:
                self.executable = os.path.realpath(path)
                return
            path = bundle
        if not os.path.isdir(path):
            raise Failure(f"{path}: No such file or directory")
        current = os.path.join(path, "Versions", "Current")
        if os.path.isdir(current) or os.path.isfile(os.path.join(path, "Resources", "Info.plist")):
            self.kind = "framework"
            self.base = os.path.realpath(current if os.path.isdir(current) else path)
            self.info = os.path.join(self.base, "Resources", "Info.plist")
            default = os.path.basename(os.path.realpath(path))
            default = default[: -len(".framework")] if default.endswith(".framework") else default
            directory = self.base
        elif os.path.isfile(os.path.join(path, "Contents", "Info.plist")):
            self.kind = "app"
            self.base = os.path.realpath(os.path.join(path, "Contents"))
            self.info = os.path.join(self.base, "Info.plist")
            default = None
            directory = os.path.join(self.base, "MacOS")
        else:
            raise Failure(f"{path}: bundle format unrecognized, invalid, or unsuitable")
        name = read_plist(self.info).get("CFBundleExecutable", default)
        self.executable = os.path.realpath(os.path.join(directory, name)) if name else None
        if not self.executable or not os.path.isfile(self.executable):
            raise Failure(f"{path}: bundle format unrecognized, invalid, or unsuitable")

    def default_identifier(self):
        if self.info:
            identifier = read_plist(self.info).get("CFBundleIdentifier")
            if identifier:
                return identifier
        name = os.path.basename(self.executable)
        return name.rsplit(".", 1)[0] if "." in name else name

    def slices(self):
        try:
            return split(read_bytes(self.executable))
        except OSError as error:
            raise Failure(f"{self.path}: {error.strerror}")

    def format(self, arch=None):
        universal, slices = self.slices()
        if slices is None:
            inner = "disk image" if is_image(self.executable) else "generic"
        elif arch or not universal:
            inner = f"Mach-O thin ({arch or slices[0].arch})"
        else:
            inner = f"Mach-O universal ({' '.join(piece.arch for piece in slices)})"
        if self.kind == "app":
            return f"app bundle with {inner}"
        if self.kind == "framework":
            return f"bundle with {inner}"
        return inner

    def bound_files(self):
        """The special-slot hashes of the files a bundle's signature binds."""
        special = {}
        if self.info and os.path.isfile(self.info):
            special[INFO_SLOT] = sha256(read_bytes(self.info))
        sealed = self.resources_path()
        if sealed and os.path.isfile(sealed):
            special[RESOURCES_SLOT] = sha256(read_bytes(sealed))
        return special

    def resources_path(self):
        return os.path.join(self.base, "_CodeSignature", "CodeResources") if self.base else None


def owning_bundle(path):
    """The bundle whose main executable the file is, as codesign resolves it, or None."""
    real = os.path.realpath(path)
    directory, name = os.path.split(real)
    contents = os.path.dirname(directory)
    if os.path.basename(directory) == "MacOS" and os.path.basename(contents) == "Contents":
        if read_plist(os.path.join(contents, "Info.plist")).get("CFBundleExecutable") == name:
            return os.path.dirname(contents)
    if read_plist(os.path.join(directory, "Resources", "Info.plist")).get("CFBundleExecutable") == name:
        versions = os.path.dirname(directory)
        if os.path.basename(versions) == "Versions":
            return os.path.dirname(versions)
        return directory
    return None


def signatures(code, arch=None, every=False):
    """[(arch, Signature)] of the chosen slices; Failure when one is unsigned or malformed."""
    universal, slices = code.slices()
    if slices is None:
        found = plain_signature(code)
        if found is None:
            raise Failure(f"{code.path}: code object is not signed at all")
        return [(None, found[0])]
    chosen = slices if every else [host_slice(slices, arch)]
    result = []
    for piece in chosen:
        found = read_embedded(piece)
        if found is None:
            raise Failure(f"{code.path}: code object is not signed at all")
        result.append((piece.arch, found[0]))
    return result


def resource_only(path):
    """A .bundle of data alone (a package build's resource bundle): its Info.plist names no
    executable and it has no MacOS directory. codesign seals such a bundle file by file."""
    contents = os.path.join(path, "Contents")
    info = os.path.join(contents, "Info.plist")
    return path.endswith(".bundle") and os.path.isfile(info) and "CFBundleExecutable" not in read_plist(info) \
        and not os.path.lexists(os.path.join(contents, "MacOS"))


def nested_bundle(path):
    return path.endswith(BUNDLE_SUFFIXES) and os.path.isdir(path) and not os.path.islink(path) \
        and not resource_only(path)


def resources(code):
    """The files2 map of a bundle: every entry below the resource root except the signature
    directory, the main executable and Info.plist; nested code by its cdhash and requirement."""
    files = {}
    skip = {code.executable, os.path.realpath(code.info)}
    if code.kind == "app":
        # An app's stapled notarization ticket lies outside its seal, as on a Mac.
        skip.add(os.path.join(code.base, "CodeResources"))
    for directory, names, filenames in os.walk(code.base):
        relative_directory = os.path.relpath(directory, code.base)
        if relative_directory == "_CodeSignature":
            names[:] = []
            continue
        kept = []
        for name in sorted(names):
            full = os.path.join(directory, name)
            if os.path.islink(full):
                files[os.path.relpath(full, code.base)] = {"symlink": os.readlink(full)}
            elif nested_bundle(full):
                files[os.path.relpath(full, code.base)] = nested_entry(full)
            else:
                kept.append(name)
        names[:] = kept
        for name in filenames:
            full = os.path.join(directory, name)
            relative = os.path.relpath(full, code.base)
            if os.path.islink(full):
                files[relative] = {"symlink": os.readlink(full)}
            elif os.path.realpath(full) in skip:
                continue
            elif is_macho(full):
                files[relative] = nested_entry(full)
            else:
                data = read_bytes(full)
                files[relative] = {"hash": hashlib.sha1(data).digest(), "hash2": sha256(data)}
    return files


def nested_entry(path):
    try:
        code = Code(path)
        _, signature = signatures(code)[0]
    except Failure:
        raise Failure(f"{path}: code object is not signed at all\nIn subcomponent: {path}")
    requirement = designated_of(signature.blobs.get(SLOT_REQUIREMENTS, b""))
    if requirement is None:
        requirement = ("cdhash", signature.directory.cdhash)
    return {"cdhash": bytes.fromhex(signature.directory.cdhash), "requirement": text_of(requirement)}


def code_resources(files):
    return plistlib.dumps({
        "files": {k: v["hash"] for k, v in files.items() if "hash" in v},
        "files2": files,
        "rules": {"^Resources/": True, "^Resources/.*\\.lproj/": {"optional": True, "weight": 1000.0},
                  "^version.plist$": True},
        "rules2": {"^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/"
                   "(Automator|Spotlight|LoginItems))/": {"nested": True, "weight": 10.0},
                   "^.*": True, "^Info\\.plist$": {"omit": True, "weight": 20.0},
                   "^Resources/": {"weight": 20.0}, "^[^/]+$": {"nested": True, "weight": 10.0},
                   "^_CodeSignature/": {"omit": True, "weight": 2000.0}},
    })


# Entitlements --------------------------------------------------------------------------------

def load_entitlements(data, name):
    try:
        value = plistlib.loads(data)
    except (plistlib.InvalidFileException, ValueError) as error:
        raise Failure(f"Failed to parse entitlements: AMFIUnserializeXML: syntax error ({error}) in {name}")
    if not isinstance(value, dict):
        raise Failure("Failed to parse entitlements: not a dictionary")
    return value


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def xml_value(value):
    if isinstance(value, bool):
        return "<true/>" if value else "<false/>"
    if isinstance(value, int):
        return f"<integer>{value}</integer>"
    if isinstance(value, str):
        return f"<string>{escape(value)}</string>"
    if isinstance(value, list):
        return "<array>" + "".join(xml_value(v) for v in value) + "</array>"
    if isinstance(value, dict):
        return "<dict>" + "".join(f"<key>{escape(k)}</key>{xml_value(value[k])}" for k in sorted(value)) + "</dict>"
    raise Failure("Failed to parse entitlements: unsupported value")


def compact_xml(value):
    return ('<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            '"http://www.apple.com/DTDs/PropertyList-1.0.dtd"><plist version="1.0">' + xml_value(value) + "</plist>")


def der_value(value):
    if isinstance(value, bool):
        return b"\x01\x01" + (b"\xff" if value else b"\x00")
    if isinstance(value, int):
        raw = value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True)
        return der_header(0x02, len(raw)) + raw
    if isinstance(value, str):
        raw = value.encode()
        return der_header(0x0C, len(raw)) + raw
    if isinstance(value, list):
        raw = b"".join(der_value(v) for v in value)
        return der_header(0x30, len(raw)) + raw
    if isinstance(value, dict):
        pairs = sorted(der_header(0x30, len(p)) + p for p in (der_value(k) + der_value(v) for k, v in value.items()))
        raw = b"".join(pairs)
        return der_header(0xB0, len(raw)) + raw
    raise Failure("Failed to parse entitlements: unsupported value")


def der_entitlements(value):
    raw = b"\x02\x01\x01" + der_value(value)
    return der_header(0x70, len(raw)) + raw


# Signing -------------------------------------------------------------------------------------

def designated_for(identifier, identity):
    if identity is None:
        return None
    facts = identity[2]
    tree = ("and", ("ident", identifier), ("apple_generic",))
    for oid in ("1.2.840.113635.100.6.1.13", "1.2.840.113635.100.6.1.12"):
        if oid in facts["oids"]:
            tree = ("and", tree, ("cert", 0, "field." + oid, MATCH_EXISTS, None))
    if facts["subject"].get("OU"):
        tree = ("and", tree, ("cert", 0, "subject.OU", MATCH_EQUAL, facts["subject"]["OU"]))
    return tree


def existing_signature(code):
    """The host slice's signature before signing, or None (a malformed one counts as none)."""
    try:
        return signatures(code)[0][1]
    except Failure:
        return None


def sign(path, options):
    code = Code(path)
    previous = existing_signature(code)
    if previous and not options["force"] and not previous.directory.flags & LINKER_SIGNED:
        raise Failure(f"{path}: is already signed")
    entitlements = None
    if options["entitlements"]:
        try:
            entitlements = read_bytes(options["entitlements"])
        except OSError as error:
            raise Failure(f"{options['entitlements']}: {error.strerror}")
        load_entitlements(entitlements, options["entitlements"])
    elif options["preserve"] and previous:
        entitlements = previous.entitlements()
    identity = None if options["sign"] == "-" else find_identity(options["sign"])
    identifier = options["identifier"] or code.default_identifier()
    team = identity[2]["subject"].get("OU") if identity else None
    flags = (ADHOC if identity is None else 0) | (RUNTIME if options["runtime"] else 0)
    fixed = [(SLOT_REQUIREMENTS, requirements_blob(designated_for(identifier, identity)))]
    if entitlements is not None:
        fixed.append((SLOT_ENTITLEMENTS, blob(ENTITLEMENTS, entitlements)))
        if options["der"]:
            fixed.append((SLOT_DER, blob(ENTITLEMENTS_DER, der_entitlements(load_entitlements(entitlements, "")))))
    if code.base:
        write_resources(code)
    special = code.bound_files()
    for slot, data in fixed:
        special[{SLOT_REQUIREMENTS: REQUIREMENTS_SLOT, SLOT_ENTITLEMENTS: ENTITLEMENTS_SLOT, SLOT_DER: DER_SLOT}[slot]] \
            = sha256(data)
    context = (identifier, team, flags, special, fixed, identity, options["timestamp"])
    universal, slices = code.slices()
    if slices is None and is_image(code.executable):
        sign_image(code.executable, context)
    elif slices is None:
        sign_attributes(code.executable, context, detached_store(code))
    else:
        for piece in slices:
            sign_slice(piece, context)
        replace_file(code.executable, join(universal, slices))


def write_resources(code):
    path = code.resources_path()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = code_resources(resources(code))
    with open(path, "wb") as f:
        f.write(data)


def signature_blobs(data, limit, exec_segment, executable, runtime, context):
    identifier, team, flags, special, fixed, identity, timestamp = context
    directory = code_directory(identifier, team, flags, limit, page_hashes(data, limit), special, executable,
                               exec_segment, runtime if flags & RUNTIME else 0)
    entries = [(SLOT_DIRECTORY, directory)] + fixed
    cms = cms_sign(directory, identity, timestamp) if identity else b""
    return entries, cms


def sign_slice(piece, context):
    identifier, team, flags, special, fixed, identity, _ = context
    # The signature's size depends only on the page count, so the layout is fixed before hashing.
    limit = (piece.unsigned_end() + 15) & ~15
    pages = [bytes(32)] * ((limit + PAGE - 1) // PAGE)
    directory = code_directory(identifier, team, flags, limit, pages, special, False, (0, 0), 0)
    size = len(superblob([(SLOT_DIRECTORY, directory)] + fixed + [(SLOT_SIGNATURE, blob(WRAPPER, b""))]))
    size += CMS_RESERVE if identity else 0
    if piece.place(size) != limit:
        raise Failure("internal error: signature layout moved")
    entries, cms = signature_blobs(piece.data, limit, piece.segment_range(b"__TEXT"), piece.filetype == 2,
                                   piece.sdk(), context)
    entries.append((SLOT_SIGNATURE, blob(WRAPPER, cms)))
    data = superblob(entries)
    if len(data) > size:
        raise Failure("signature too large")
    piece.data += data + bytes(size - len(data))


def sign_attributes(path, context, store=None):
    data = read_bytes(path)
    entries, cms = signature_blobs(data, len(data), (0, 0), False, 0, context)
    values = dict(entries)
    values[SLOT_SIGNATURE] = blob(WRAPPER, cms)
    try:
        for name, slot in SIGNATURE_FILES:
            if store:
                target = os.path.join(store, name)
                if slot in values:
                    with open(target, "wb") as f:
                        f.write(values[slot])
                elif os.path.exists(target):
                    os.remove(target)
            elif slot in values:
                os.setxattr(path, XATTR + name, values[slot])
            else:
                try:
                    os.removexattr(path, XATTR + name)
                except OSError:
                    pass
    except OSError as error:
        where = "the bundle's signature files" if store else "extended attributes"
        raise Failure(f"{path}: cannot store the signature in {where}: {error.strerror}")


def sign_image(path, context):
    lines, payload, _, _ = image_parts(path, read_bytes(path))
    head = IMAGE_MAGIC + b"".join(line + b"\n" for line in lines)
    # The locator names its own end of the hashed bytes, so its digits settle the offset.
    offset, body = -1, b""
    while len(body) != offset:
        offset = len(body)
        body = head + IMAGE_LOCATOR + b"%d\n\n" % offset + payload
    entries, cms = signature_blobs(body, offset, (0, 0), False, 0, context)
    entries.append((SLOT_SIGNATURE, blob(WRAPPER, cms)))
    # Rewritten in place, so the file keeps its extended attributes (a download's quarantine).
    with open(path, "r+b") as f:
        f.write(body + superblob(entries))
        f.truncate()


def replace_file(path, data):
    temporary = path + ".cstemp"
    mode = os.stat(path).st_mode & 0o7777
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, mode)
    os.replace(temporary, path)


# Verification --------------------------------------------------------------------------------

def check_slice(name, piece, signature, offset, special):
    directory = signature.directory
    if directory.limit != offset or page_hashes(piece.data, offset) != directory.pages:
        raise Failure(f"{name}: invalid signature (code or signature have been modified)")
    check_special(name, signature, special)


def check_special(name, signature, special):
    directory = signature.directory
    blob_slots = ((SLOT_REQUIREMENTS, REQUIREMENTS_SLOT), (SLOT_ENTITLEMENTS, ENTITLEMENTS_SLOT), (SLOT_DER, DER_SLOT))
    for blob_slot, slot in blob_slots:
        data = signature.blobs.get(blob_slot)
        expected = directory.special.get(slot, bytes(32))
        if (sha256(data) if data is not None else bytes(32)) != expected:
            raise Failure(f"{name}: invalid signature (code or signature have been modified)")
    messages = {INFO_SLOT: "invalid Info.plist (plist or signature have been modified)",
                RESOURCES_SLOT: "invalid resource directory (directory or signature have been modified)"}
    for slot, message in messages.items():
        bound = directory.special.get(slot, bytes(32))
        actual = special.get(slot)
        if bound == bytes(32) and actual is None:
            continue
        if actual != bound:
            if slot == RESOURCES_SLOT and actual is None:
                raise Failure(f"{name}: code object is not signed at all")
            raise Failure(f"{name}: {message}")


def verify_code(path, options):
    """Checks one code object; returns its host-slice Signature (of every slice when asked)."""
    code = Code(path)
    universal, slices = code.slices()
    special = code.bound_files()
    checked = []
    if slices is None:
        found = plain_signature(code)
        if found is None:
            raise Failure(f"{path}: code object is not signed at all")
        signature, data, limit = found
        if signature.directory.limit != limit or page_hashes(data, limit) != signature.directory.pages:
            raise Failure(f"{path}: invalid signature (code or signature have been modified)")
        check_special(path, signature, special)
        checked.append(signature)
    else:
        chosen = slices if options["all_architectures"] else [host_slice(slices)]
        for piece in chosen:
            found = read_embedded(piece)
            if found is None:
                raise Failure(f"{path}: code object is not signed at all")
            check_slice(path, piece, found[0], found[1], special)
            checked.append(found[0])
    for signature in checked:
        if signature.cms:
            signature.check_cms(path)
        elif not signature.directory.flags & ADHOC:
            raise Failure(f"{path}: invalid signature (code or signature have been modified)")
    if code.base:
        verify_resources(code, path, options)
    return checked


def verify_resources(code, path, options):
    sealed = code.resources_path()
    try:
        expected = plistlib.loads(read_bytes(sealed))["files2"]
    except (OSError, KeyError, plistlib.InvalidFileException, ValueError):
        raise Failure(f"{path}: code object is not signed at all")
    if options["deep"]:
        for name in sorted(expected):
            nested = os.path.join(code.base, name)
            if "cdhash" not in expected[name] or not os.path.exists(nested):
                continue
            try:
                verify_code(nested, options)
            except Failure as failure:
                reason = str(failure).split("\n", 1)[0].split(": ", 1)[-1]
                raise Failure(f"{path}: {reason}\nIn subcomponent: {nested}")
    try:
        actual = resources(code)
    except Failure as failure:
        raise Failure(f"{path}: a sealed resource is missing or invalid\n{failure}")
    changes = [f"file added: {os.path.join(code.base, k)}" for k in sorted(set(actual) - set(expected))]
    changes += [f"file missing: {os.path.join(code.base, k)}" for k in sorted(set(expected) - set(actual))]
    changes += [f"file modified: {os.path.join(code.base, k)}" for k in sorted(set(actual) & set(expected))
                if actual[k] != expected[k]]
    if changes:
        raise Failure(f"{path}: a sealed resource is missing or invalid\n" + "\n".join(changes))
    if options["strict"]:
        # A main executable named directly stands for its bundle, links and all.
        bundle_root = os.path.realpath((owning_bundle(path) if os.path.isfile(path) else None) or path)
        for name, entry in actual.items():
            if "symlink" in entry:
                target = os.path.realpath(os.path.join(code.base, os.path.dirname(name), entry["symlink"]))
                if not (target + "/").startswith(bundle_root + "/"):
                    raise Failure(f"{path}: invalid destination for symbolic link in bundle")


def requirement_text(argument):
    if argument.startswith("="):
        return argument[1:]
    try:
        data = read_bytes(argument)
    except OSError as error:
        raise Failure(f"{argument}: {error.strerror}", 2)
    if data[:4] == struct.pack(">I", REQUIREMENT):
        return decode(data[12:])
    return data.decode(errors="replace")


def verify(path, options):
    requirement = None
    if options["requirement"] is not None:
        requirement = requirement_text(options["requirement"])
        if isinstance(requirement, str):
            requirement = parse_requirement(requirement)
    checked = verify_code(path, options)
    for signature in checked:
        designated = designated_of(signature.blobs.get(SLOT_REQUIREMENTS, b"")) or \
            ("cdhash", signature.directory.cdhash)
        if not evaluate(designated, signature):
            raise Failure(f"{path}: valid on disk\n{path}: does not satisfy its designated Requirement")
    if requirement is not None and not all(evaluate(requirement, signature) for signature in checked):
        raise Failure(f"{path}: valid on disk\n{path}: does not satisfy its designated Requirement\n"
                      f"test-requirement: code failed to satisfy specified code requirement(s)", 3)


# Display -------------------------------------------------------------------------------------

def flags_text(flags):
    names = [name for bit, name in FLAG_NAMES if flags & bit]
    return f"0x{flags:x}({','.join(names) if names else 'none'})"


def stamp_text(moment):
    hour = moment.hour % 12 or 12
    return f"{moment.strftime('%b')} {moment.day}, {moment.year} at {hour}:{moment.strftime('%M:%S')} " \
           f"{'AM' if moment.hour < 12 else 'PM'}"


def version_text(value):
    return f"{value >> 16}.{(value >> 8) & 0xFF}.{value & 0xFF}"


def details(code, arch, signature, verbosity):
    directory = signature.directory
    lines = [f"Executable={code.executable}", f"Identifier={directory.identifier}",
             f"Format={code.format(arch)}",
             f"CodeDirectory v={directory.version:x} size={len(directory.data)} flags={flags_text(directory.flags)} "
             f"hashes={len(directory.pages)}+{len(directory.special)} location=embedded"]
    if verbosity >= 3:
        full = sha256(directory.data).hex()
        lines += ["Hash type=sha256 size=32", f"CandidateCDHash sha256={full[:40]}",
                  f"CandidateCDHashFull sha256={full}", "Hash choices=sha256",
                  f"CMSDigest={full}", "CMSDigestType=2", f"Page size={PAGE}", f"CDHash={full[:40]}"]
    if signature.cms:
        signature.read_chain()
        lines.append(f"Signature size={len(signature.cms)}")
        lines += [f"Authority={facts['subject'].get('CN', '')}" for facts in signature.chain]
        if signature.timestamp:
            lines.append(f"Timestamp={stamp_text(signature.timestamp)}")
        else:
            if signature.signed_time:
                lines.append(f"Signed Time={stamp_text(signature.signed_time)}")
            lines.append("Timestamp=none")
    else:
        lines.append("Signature=adhoc")
    if directory.special.get(INFO_SLOT, bytes(32)) != bytes(32) and code.info:
        lines.append(f"Info.plist entries={len(read_plist(code.info))}")
    else:
        lines.append("Info.plist=not bound")
    lines.append(f"TeamIdentifier={directory.team or 'not set'}")
    if directory.flags & RUNTIME:
        lines.append(f"Runtime Version={version_text(directory.runtime)}")
    if directory.special.get(RESOURCES_SLOT, bytes(32)) != bytes(32):
        try:
            count = len(plistlib.loads(read_bytes(code.resources_path()))["files2"])
        except (OSError, KeyError, ValueError, plistlib.InvalidFileException):
            count = 0
        lines.append(f"Sealed Resources version=2 rules=13 files={count}")
    else:
        lines.append("Sealed Resources=none")
    requirements = signature.blobs.get(SLOT_REQUIREMENTS)
    if requirements is not None:
        lines.append(f"Internal requirements count={struct.unpack_from('>I', requirements, 8)[0]} "
                     f"size={len(requirements)}")
    else:
        lines.append("Internal requirements=none")
    return "\n".join(lines) + "\n"


def display(path, options):
    code = Code(path)
    arch, signature = signatures(code, options["arch"])[0]
    if options["show_entitlements"]:
        data = signature.entitlements()
        if data:
            sys.stdout.write(compact_xml(load_entitlements(data, path)))
    if options["extract"] is not None:
        signature.read_chain()
        for index, facts in enumerate(signature.chain):
            der = openssl(["x509", "-outform", "DER"], input=facts["pem"]).stdout
            with open(f"{options['extract']}{index}", "wb") as f:
                f.write(der)
    if options["verbosity"]:
        sys.stderr.write(details(code, options["arch"], signature, options["verbosity"]))
    elif not options["show_entitlements"]:
        sys.stderr.write(f"Executable={code.executable}\n")


# Command line --------------------------------------------------------------------------------

def parse(argv):
    options = {"sign": None, "force": False, "runtime": False, "timestamp": False, "preserve": False,
               "entitlements": None, "display": False, "verify": False, "verbosity": 0, "deep": False,
               "strict": False, "requirement": None, "extract": None, "show_entitlements": False, "paths": [],
               "der": False, "identifier": None, "arch": None, "all_architectures": False}

    def value(index):
        if index >= len(argv):
            raise Failure(USAGE, 2)
        return argv[index]

    index = 0
    while index < len(argv):
        word = argv[index]
        index += 1
        if word in ("--sign", "-s"):
            options["sign"] = value(index)
            index += 1
        elif word in ("--identifier", "-i"):
            options["identifier"] = value(index)
            index += 1
        elif word == "--arch":
            options["arch"] = value(index)
            index += 1
        elif word in ("--force", "-f"):
            options["force"] = True
        elif word in ("--options", "-o"):
            options["runtime"] = "runtime" in value(index).split(",")
            index += 1
        elif word == "--timestamp":
            options["timestamp"] = True
        elif word == "--timestamp=none":
            options["timestamp"] = False
        elif word.startswith("--preserve-metadata="):
            options["preserve"] = "entitlements" in word.split("=", 1)[1].split(",")
        elif word == "--generate-entitlement-der":
            options["der"] = True
        elif word == "--entitlements":
            options["entitlements"] = value(index)
            index += 1
        elif word == "--xml":
            pass
        elif word.startswith("--extract-certificates"):
            options["extract"] = word.partition("=")[2] or "codesign"
        elif word == "--verify":
            options["verify"] = True
        elif word == "--display":
            options["display"] = True
        elif word.startswith("--verbose"):
            options["verbosity"] += int(word.partition("=")[2] or "1")
        elif word == "--deep":
            options["deep"] = True
        elif word == "--all-architectures":
            options["all_architectures"] = True
        elif word == "--strict" or word.startswith("--strict="):
            options["strict"] = True
        elif word in ("-R", "--test-requirement"):
            options["requirement"] = value(index)
            index += 1
        elif word.startswith("-R="):
            options["requirement"] = word[3:]
        elif word.startswith("--test-requirement="):
            options["requirement"] = word.partition("=")[2]
        elif word.startswith("-") and not word.startswith("--") and set(word[1:]) <= {"d", "v", "f"} and word != "-":
            options["display"] |= "d" in word
            options["force"] |= "f" in word
            options["verbosity"] += word.count("v")
        elif word.startswith("-") and word != "-":
            raise Failure(f"codesign: unrecognized option `{word}'", 2)
        else:
            options["paths"].append(word)
    return options


def main(argv):
    try:
        options = parse(argv)
        if not options["paths"]:
            raise Failure(USAGE, 2)
        if options["sign"] is None:
            options["show_entitlements"] = options["entitlements"] is not None
        for path in options["paths"]:
            if options["sign"] is not None:
                sign(path, options)
                if options["verbosity"]:
                    print(f"{path}: signed {Code(path).format()}", file=sys.stderr)
            elif options["display"]:
                display(path, options)
            elif options["verify"] or options["verbosity"]:
                verify(path, options)
                if options["verbosity"]:
                    print(f"{path}: valid on disk\n{path}: satisfies its Designated Requirement", file=sys.stderr)
                    if options["requirement"] is not None:
                        print(f"{path}: explicit requirement satisfied", file=sys.stderr)
            else:
                raise Failure(USAGE, 2)
        return 0
    except Failure as failure:
        print(str(failure), file=sys.stderr)
        return failure.status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
