"""The simulated Mac's /usr/bin/plutil: `-extract KEYPATH raw|json [-expect TYPE] -o - FILE` prints
one value of a property list (XML or binary) as macOS does. raw: booleans as true/false, numbers,
strings, dates as ISO 8601 and data as Base64, followed by a line feed; a container is an error.
json: the value as compact JSON (containers of strings, numbers and booleans), followed by a line
feed. Key paths use dots; array items are named by their index. A missing value or a value of
another type than -expect names is an error on standard error with status 1.
"""
import base64
import datetime
import json
import plistlib
import sys

TYPES = [(bool, "bool"), (int, "integer"), (float, "float"), (str, "string"), (bytes, "data"),
         (datetime.datetime, "date"), (dict, "dictionary"), (list, "array")]


def type_name(value):
    for kind, name in TYPES:
        if isinstance(value, kind):
            return name
    return "unknown"


def raw(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, bytes):
        return base64.b64encode(value).decode()
    if isinstance(value, datetime.datetime):
        return value.strftime("%Y-%m-%dT%H:%M:%SZ")
    return str(value)


def extract(keypath, form, expect, path):
    try:
        with open(path, "rb") as f:
            value = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError) as error:
        print(f"{path}: Property List error: {error}", file=sys.stderr)
        return 1
    for part in keypath.split("."):
        if isinstance(value, dict) and part in value:
            value = value[part]
        elif isinstance(value, list) and part.isdigit() and int(part) < len(value):
            value = value[int(part)]
        else:
            print(f"{path}: Could not extract value, error: No value at that key path or invalid key path: {keypath}",
                  file=sys.stderr)
            return 1
    kind = type_name(value)
    if expect and expect != kind:
        print(f"{path}: Could not extract value, error: Value at [{keypath}] expected to be {expect} but is {kind}",
              file=sys.stderr)
        return 1
    if form == "json":
        try:
            sys.stdout.write(json.dumps(value, separators=(",", ":"), ensure_ascii=False) + "\n")
        except TypeError:
            print(f"{path}: Could not extract value, error: Invalid object in plist for JSON format", file=sys.stderr)
            return 1
        return 0
    if kind in ("dictionary", "array"):
        print(f"{path}: Could not extract value, error: Value at [{keypath}] is a {kind}", file=sys.stderr)
        return 1
    sys.stdout.write(raw(value) + "\n")
    return 0


def main(argv):
    if len(argv) >= 6 and argv[0] == "-extract" and argv[2] in ("raw", "json"):
        rest = argv[3:]
        expect = None
        if rest[:1] == ["-expect"] and len(rest) >= 2:
            expect, rest = rest[1], rest[2:]
        if len(rest) == 3 and rest[:2] == ["-o", "-"]:
            return extract(argv[1], argv[2], expect, rest[2])
    print("plutil: unsupported arguments: " + " ".join(argv), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
