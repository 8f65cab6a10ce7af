"""The simulated Mac's xcrun: only `xcrun notarytool` and `xcrun stapler`, with the notary
service's state under ROOT/notary.

notarytool (credentials: `--keychain-profile NAME`, or `--key FILE --key-id ID --issuer ISSUER`):
- `submit FILE CREDENTIALS [--wait] [--output-format json|plain]`: FILE is a zip archive or a disk
  image. The service decides at once, from the signatures the codesign stand-in wrote: every
  bundle and Mach-O file in it (and a disk image itself) must verify, be signed by a "Developer ID
  Application" identity that chains to "Apple Root CA", of the submitting team (ROOT/notary/team,
  SIMTEAM001 when absent), with a secure timestamp, and every executable with the hardened
  runtime. Otherwise the status is "Invalid" and the log names each fault. Every submission is
  recorded as ROOT/notary/submissions/ID.json; an accepted one publishes a ticket
  ROOT/notary/tickets/CDHASH for each of its CDHashes (the host slice's, as `codesign -dvvv`
  shows them), which is where Gatekeeper looks online.
- `log ID CREDENTIALS`: the submission's log (JSON); an unknown ID fails.
- `history CREDENTIALS [--output-format json|plain]`: the recorded submissions.
Credentials: while ROOT/notary/credentials exists, only the profile names and key identifiers it
lists (one a line) are known; any other is refused as macOS refuses a missing keychain profile
(status 1). A key file must exist.

stapler:
- `staple PATH`: an app bundle or a disk image whose CDHash has a published ticket gets that ticket
  (an app as Contents/CodeResources, an image as a blob of its signature); otherwise status 65.
- `validate PATH`: the stapled ticket must be the published one of an accepted submission for the
  code's CDHash, and the code must still verify (a changed byte fails); otherwise status 65.
"""
import datetime
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import uuid

from stand_in import SUPERBLOB, Failure, root, superblob
ZIP = b"PK\x03\x04"
IMAGE_MAGIC = b"vesk-simulated-disk-image 1\n"
IMAGE_LOCATOR = b"signature "
THIN, FAT = b"\xcf\xfa\xed\xfe", b"\xca\xfe\xba\xbe"
BUNDLE_SUFFIXES = (".app", ".framework", ".xpc", ".appex", ".bundle", ".plugin")
TICKET_SLOT, TICKET_MAGIC = 0x10002, 0xFADE0D00
MH_EXECUTE = 2


def notary(*parts):
    return os.path.join(root(), "notary", *parts)


def codesign(*arguments):
    return subprocess.run(["/usr/bin/codesign", *arguments], capture_output=True, text=True)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_new(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    scratch = f"{path}.{os.getpid()}.tmp"
    with open(scratch, "wb") as f:
        f.write(data)
    os.replace(scratch, path)


# Code facts, through codesign ----------------------------------------------------------------

def shown(path):
    """The `codesign -dvvv` lines of PATH as key -> [values], or None when it is unsigned."""
    result = codesign("-d", "-vvv", path)
    if result.returncode != 0:
        return None
    facts = {}
    for line in result.stderr.splitlines():
        key, _, value = line.partition("=")
        facts.setdefault(key, []).append(value)
    return facts


def cdhash_of(path):
    facts = shown(path)
    return facts["CDHash"][0] if facts and facts.get("CDHash") else None


def macho_type(path):
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None
    if head[:4] == THIN and len(head) >= 16:
        return struct.unpack_from("<I", head, 12)[0]
    if head[:4] == FAT and len(head) >= 16:
        offset = struct.unpack_from(">I", head, 16)[0]
        with open(path, "rb") as f:
            f.seek(offset)
            inner = f.read(16)
        return struct.unpack_from("<I", inner, 12)[0] if inner[:4] == THIN else None
    return None


def resource_only(path):
    contents = os.path.join(path, "Contents")
    return path.endswith(".bundle") and not os.path.lexists(os.path.join(contents, "MacOS"))


def code_items(top):
    """(bundles, Mach-O files) below top, links not followed."""
    bundles, machos = [], []
    for directory, names, files in os.walk(top):
        for name in names:
            full = os.path.join(directory, name)
            if name.endswith(BUNDLE_SUFFIXES) and not os.path.islink(full) and not resource_only(full):
                bundles.append(full)
        for name in files:
            full = os.path.join(directory, name)
            if not os.path.islink(full) and macho_type(full) is not None:
                machos.append(full)
    return sorted(bundles), sorted(machos)


def team():
    try:
        return read_bytes(notary("team")).decode().split("\n")[0].strip() or "SIMTEAM001"
    except OSError:
        return "SIMTEAM001"


def faults(path, shown_as, executable):
    """The issues of one code, and its CDHash."""
    facts = shown(path)
    if facts is None:
        return [issue(shown_as, "The binary is not signed.")], None
    cdhash = facts.get("CDHash", [None])[0]
    authorities = facts.get("Authority", [])
    found = []
    if "adhoc" in facts.get("Signature", []) or not authorities \
            or not authorities[0].startswith("Developer ID Application: ") or authorities[-1] != "Apple Root CA":
        found.append(issue(shown_as, "The binary is not signed with a valid Developer ID certificate."))
    signing_team = facts.get("TeamIdentifier", ["not set"])[0]
    if authorities and signing_team != team():
        found.append(issue(shown_as, f"The binary is signed by team {signing_team}, not by the submitting team {team()}."))
    if facts.get("Timestamp", ["none"])[0] == "none":
        found.append(issue(shown_as, "The signature does not include a secure timestamp."))
    flags = next((line for line in facts.get("CodeDirectory v", []) if "flags=" in line), "")
    if executable and "runtime" not in flags:
        found.append(issue(shown_as, "The executable does not have the hardened runtime enabled."))
    return found, cdhash


def issue(path, message):
    return {"severity": "error", "path": path, "message": message, "docUrl": None, "architecture": "arm64"}


def main_executable(bundle):
    try:
        import plistlib
        info = plistlib.loads(read_bytes(os.path.join(bundle, "Contents", "Info.plist")))
        return os.path.join(bundle, "Contents", "MacOS", info["CFBundleExecutable"])
    except (OSError, KeyError, ValueError, TypeError):
        return None


def inspect_tree(top, name):
    """(issues, cdhashes) of every bundle and Mach-O file below top."""
    bundles, machos = code_items(top)
    if not bundles and not machos:
        return [issue(name, "The archive contains no code to notarize.")], []
    found, cdhashes = [], []
    for bundle in bundles:
        shown_as = f"{name}/{os.path.relpath(bundle, top)}"
        verified = codesign("--verify", "--deep", "--strict", bundle)
        if verified.returncode != 0 and shown(bundle) is not None:
            reason = (verified.stderr.splitlines() or ["invalid signature"])[0]
            found.append(issue(shown_as, f"The signature of the binary is invalid. ({reason})"))
            continue
        executable = main_executable(bundle)
        bundle_faults, cdhash = faults(bundle, shown_as, executable is not None)
        found += bundle_faults
        if cdhash:
            cdhashes.append(cdhash)
    for macho in machos:
        shown_as = f"{name}/{os.path.relpath(macho, top)}"
        verified = codesign("--verify", "--strict", macho)
        if verified.returncode != 0 and shown(macho) is not None:
            reason = (verified.stderr.splitlines() or ["invalid signature"])[0]
            found.append(issue(shown_as, f"The signature of the binary is invalid. ({reason})"))
            continue
        macho_faults, cdhash = faults(macho, shown_as, macho_type(macho) == MH_EXECUTE)
        found += macho_faults
        if cdhash:
            cdhashes.append(cdhash)
    return found, cdhashes


def inspect(path):
    """(issues, cdhashes) of a submitted file."""
    name = os.path.basename(path)
    data = read_bytes(path)
    with tempfile.TemporaryDirectory(prefix="notary-") as scratch:
        if data.startswith(ZIP):
            unpacked = subprocess.run(["unzip", "-qq", path, "-d", scratch], capture_output=True)
            if unpacked.returncode != 0:
                return [issue(name, "The archive is corrupt and cannot be opened.")], []
            return inspect_tree(scratch, name)
        if data.startswith(IMAGE_MAGIC):
            end = data.find(b"\n\n")
            lines = data[len(IMAGE_MAGIC):end].split(b"\n")
            located = [int(line[len(IMAGE_LOCATOR):]) for line in lines if line.startswith(IMAGE_LOCATOR)
                       and line[len(IMAGE_LOCATOR):].isdigit()]
            payload = data[end + 2:located[0] if located else len(data)]
            unpacked = subprocess.run(["tar", "-x", "--xattrs", "--xattrs-include=user.*", "-f", "-", "-C", scratch],
                                      input=payload, capture_output=True)
            if unpacked.returncode != 0:
                return [issue(name, "The disk image is corrupt and cannot be opened.")], []
            found, cdhashes = faults(path, name, False)
            if codesign("--verify", "--strict", path).returncode != 0 and shown(path) is not None:
                found = [issue(name, "The signature of the disk image is invalid.")]
            inner, inner_hashes = inspect_tree(scratch, name)
            return found + [i for i in inner if "contains no code" not in i["message"]], \
                ([cdhashes] if cdhashes else []) + inner_hashes
        return [issue(name, "The file is not a zip archive, a disk image or an installer package.")], []


# notarytool ----------------------------------------------------------------------------------

def credentials(options):
    profile, key = options.get("--keychain-profile"), options.get("--key")
    key_id, issuer = options.get("--key-id"), options.get("--issuer")
    if profile is not None and key is None and key_id is None and issuer is None:
        known, shown_as = profile, None
    elif profile is None and key and key_id and issuer:
        if not os.path.isfile(key):
            raise Failure(f"Error: Unable to read the private key at {key}.")
        known, shown_as = key_id, key_id
    else:
        raise Failure("Error: Missing or conflicting authentication options. Use --keychain-profile, or --key, "
                      "--key-id and --issuer together.")
    try:
        listed = read_bytes(notary("credentials")).decode().splitlines()
    except OSError:
        return
    if known not in [line.strip() for line in listed]:
        if shown_as is None:
            raise Failure(f"Error: No Keychain password item found for profile: {profile}")
        raise Failure("Error: HTTP status code: 401. Unable to authenticate. Invalid credentials. Username or "
                      "password is incorrect. Use the app-specific password generated at appleid.apple.com. "
                      "Ensure that all authentication arguments are correct.")


def parse(arguments, positional_count):
    options, positional, index = {}, [], 0
    valued = {"--keychain-profile", "--key", "--key-id", "--issuer", "--output-format", "--keychain"}
    while index < len(arguments):
        word = arguments[index]
        if word in valued:
            if index + 1 >= len(arguments):
                raise Failure(f"Error: Missing value for '{word}'.", 64)
            options[word] = arguments[index + 1]
            index += 2
            continue
        if word == "--wait":
            options[word] = True
        elif word.startswith("-"):
            raise Failure(f"Error: Unknown option '{word}'", 64)
        else:
            positional.append(word)
        index += 1
    if len(positional) != positional_count:
        raise Failure("Error: Missing expected argument.", 64)
    if options.get("--output-format", "json") not in ("json", "plain"):
        raise Failure("Error: The value for '--output-format' is not valid.", 64)
    return options, positional


def records():
    directory = notary("submissions")
    found = []
    for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
        if name.endswith(".json"):
            found.append(json.loads(read_bytes(os.path.join(directory, name))))
    return sorted(found, key=lambda record: record["createdDate"])


def submit(arguments):
    options, (path,) = parse(arguments, 1)
    credentials(options)
    if not os.path.isfile(path):
        raise Failure(f"Error: The file “{os.path.basename(path)}” couldn’t be opened because there is no such file.")
    found, cdhashes = inspect(path)
    identifier = str(uuid.uuid4())
    status = "Invalid" if found else "Accepted"
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    record = {"id": identifier, "name": os.path.basename(path), "createdDate": now, "status": status,
              "sha256": hashlib.sha256(read_bytes(path)).hexdigest(), "cdhashes": [] if found else cdhashes,
              "issues": found}
    write_new(notary("submissions", identifier + ".json"), json.dumps(record, indent=2).encode())
    if not found:
        for cdhash in cdhashes:
            write_new(notary("tickets", cdhash), json.dumps({"cdhash": cdhash, "submission": identifier}).encode())
    if options.get("--output-format", "json") == "json":
        if options.get("--wait"):
            print(json.dumps({"id": identifier, "message": "Processing complete", "status": status}))
        else:
            print(json.dumps({"id": identifier, "message": "Successfully uploaded file", "path": path}))
    else:
        print(f"Conducting pre-submission checks for {os.path.basename(path)} and initiating connection to the "
              f"Apple notary service...\nSubmission ID received\n  id: {identifier}\nSuccessfully uploaded file")
        if options.get("--wait"):
            print(f"Processing complete\n  id: {identifier}\n  status: {status}")
    return 0


def log(arguments):
    options, (identifier,) = parse(arguments, 1)
    credentials(options)
    path = notary("submissions", identifier + ".json")
    if not identifier or "/" in identifier or not os.path.isfile(path):
        raise Failure(f"Error: Submission log is not available or submissionId does not exist. id: {identifier}")
    record = json.loads(read_bytes(path))
    summary = "Ready for distribution" if record["status"] == "Accepted" else "Archive contains critical validation errors"
    print(json.dumps({"logFormatVersion": 1, "jobId": record["id"], "status": record["status"],
                      "statusSummary": summary, "statusCode": 0 if record["status"] == "Accepted" else 4000,
                      "archiveFilename": record["name"], "sha256": record["sha256"],
                      "ticketContents": [{"cdhash": cdhash} for cdhash in record["cdhashes"]] or None,
                      "issues": record["issues"] or None}, indent=2))
    return 0


def history(arguments):
    options, _ = parse(arguments, 0)
    credentials(options)
    listed = [{key: record[key] for key in ("createdDate", "id", "name", "status")} for record in reversed(records())]
    if options.get("--output-format", "json") == "json":
        print(json.dumps({"history": listed, "message": "Successfully received submission history."}))
    else:
        print("Successfully received submission history.")
        for entry in listed:
            print("  --------------------------------------------------")
            print("".join(f"  {key}: {entry[key]}\n" for key in ("createdDate", "id", "name", "status")), end="")
    return 0


def notarytool(arguments):
    commands = {"submit": submit, "log": log, "history": history}
    if not arguments or arguments[0] not in commands:
        raise Failure("Error: only submit, log and history are simulated.", 64)
    return commands[arguments[0]](arguments[1:])


# stapler -------------------------------------------------------------------------------------

def published_ticket(cdhash):
    """The service's ticket for CDHASH, when an accepted submission published it."""
    try:
        return read_bytes(notary("tickets", cdhash))
    except OSError:
        return None


def image_signature(data):
    """(offset of the SuperBlob, its blobs as [(slot, bytes)]) of a signed image, or None."""
    end = data.find(b"\n\n")
    if not data.startswith(IMAGE_MAGIC) or end < 0:
        return None
    located = [line[len(IMAGE_LOCATOR):] for line in data[len(IMAGE_MAGIC):end].split(b"\n")
               if line.startswith(IMAGE_LOCATOR)]
    if len(located) != 1 or not located[0].isdigit() or int(located[0]) + 12 > len(data):
        return None
    offset = int(located[0])
    magic, length, count = struct.unpack_from(">III", data, offset)
    if magic != SUPERBLOB or offset + length != len(data):
        return None
    blobs = []
    for index in range(count):
        slot, at = struct.unpack_from(">II", data, offset + 12 + 8 * index)
        size = struct.unpack_from(">I", data, offset + at + 4)[0]
        blobs.append((slot, data[offset + at:offset + at + size]))
    return offset, blobs


def stapled(path):
    if os.path.isdir(path):
        try:
            return read_bytes(os.path.join(path, "Contents", "CodeResources"))
        except OSError:
            return None
    found = image_signature(read_bytes(path))
    if found is None:
        return None
    ticket = [data for slot, data in found[1] if slot == TICKET_SLOT]
    return ticket[0][8:] if ticket else None


def staple_into(path, ticket):
    if os.path.isdir(path):
        write_new(os.path.join(path, "Contents", "CodeResources"), ticket)
        return
    data = read_bytes(path)
    offset, blobs = image_signature(data)
    blobs = [(slot, blob) for slot, blob in blobs if slot != TICKET_SLOT]
    blobs.append((TICKET_SLOT, struct.pack(">II", TICKET_MAGIC, 8 + len(ticket)) + ticket))
    write_new(path, data[:offset] + superblob(blobs))


def stapleable(path):
    if os.path.isdir(path):
        return os.path.isfile(os.path.join(path, "Contents", "Info.plist"))
    try:
        return image_signature(read_bytes(path)) is not None
    except OSError:
        return False


def accepted(ticket, cdhash):
    try:
        value = json.loads(ticket)
        record = json.loads(read_bytes(notary("submissions", str(value["submission"]) + ".json")))
    except (OSError, ValueError, KeyError, TypeError):
        return False
    return value.get("cdhash") == cdhash and record.get("status") == "Accepted" and cdhash in record.get("cdhashes", [])


def stapler(arguments):
    if len(arguments) != 2 or arguments[0] not in ("staple", "validate"):
        raise Failure("Usage: stapler staple|validate PATH (the simulated stapler)", 64)
    action, path = arguments
    print(f"Processing: {path}")
    failed = "The staple and validate action failed! Error 65." if action == "staple" \
        else "The validate action failed! Error 65."
    if not os.path.lexists(path):
        raise Failure(f"{path} does not exist.\nThe {action} action failed! Error 66.", 66)
    if not stapleable(path):
        raise Failure(f"{path} is not a bundle or disk image that can be stapled.\n{failed[:-10]} Error 73.", 73)
    cdhash = cdhash_of(path)
    if cdhash is None:
        raise Failure(f"{path} is not signed.\n{failed}", 65)
    if action == "staple":
        ticket = published_ticket(cdhash)
        if ticket is None or not accepted(ticket, cdhash):
            raise Failure(f"CloudKit query for {os.path.basename(path)} (2/{cdhash}) failed due to \"Record not found\".\n"
                          f"Could not find base64 encoded ticket in response for 2/{cdhash}\n{failed}", 65)
        staple_into(path, ticket)
    ticket = stapled(path)
    if ticket is None:
        raise Failure(f"{os.path.basename(path)} does not have a ticket stapled to it.\n{failed}", 65)
    if not accepted(ticket, cdhash) or published_ticket(cdhash) != ticket:
        raise Failure(f"The ticket stapled to {os.path.basename(path)} is not valid for its code.\n{failed}", 65)
    verify = ["--verify", "--strict", *(["--deep"] if os.path.isdir(path) else []), path]
    checked = codesign(*verify)
    if checked.returncode != 0:
        raise Failure(f"{checked.stderr.strip()}\n{failed}", 65)
    print("The staple and validate action worked!" if action == "staple" else "The validate action worked!")
    return 0


def main(argv):
    tools = {"notarytool": notarytool, "stapler": stapler}
    if not argv or argv[0] not in tools:
        sys.stderr.write("xcrun: error: only notarytool and stapler are simulated\n")
        return 72
    try:
        return tools[argv[0]](argv[1:])
    except Failure as failure:
        sys.stdout.flush()
        sys.stderr.write(f"{failure}\n")
        return failure.status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
