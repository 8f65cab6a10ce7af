"""The simulated Mac's /usr/bin/security.

- `translocate-original-path PATH` prints, after macOS's header line, a tab and the path an app
  was translocated from: ROOT/security/translocations holds lines "TRANSLOCATED<TAB>ORIGINAL"; a
  path that was not translocated is printed unchanged, as macOS does. A test may make it misbehave through
  ROOT/security/translocate-behaviour ("flood" or "hang").
- `translocate-policy-check PATH` answers "Would translocate" for a path that carries the download
  quarantine (`com.apple.quarantine`, links not followed), as an app opened from a quarantined
  download or from the volume of a quarantined image is, and "Would not translocate" otherwise.
  ROOT/security/translocate-policy "never" makes it answer "Would not translocate" for every path.
  Each check appends "PATH<TAB>RECORD" (the quarantine record, empty without one) to
  ROOT/security/policy-checks.
  (No Finder moves apps here, so the move that ends translocation on a Mac is not simulated.)
- `find-identity -v -p codesigning` lists the valid code-signing identities of the keychain
  ROOT/security/keychain/NAME.pem (certificate) + NAME.key (private key), in name order: a
  certificate counts when it has the code-signing extended key usage, is within its dates and
  chains through
  ROOT/security/intermediates/*.pem to an anchor of ROOT/security/anchors/*.pem.
- `find-identity -v -p basic` lists every valid identity of any usage (installer ones too).
- `find-certificate -a -c NAME -p` prints, in PEM form and name order, every certificate of the
  keychain whose common name contains NAME (expired ones and ones without a key too); none is
  "The specified item could not be found in the keychain." with status 44, as macOS answers.
- `cms -D -i FILE` prints the content of a CMS-signed message (a provisioning profile), its
  signature checked by the real openssl.
"""
import glob
import os
import subprocess
import sys
import tempfile
import time

STATE = "/var/lib/vesk-simulated/root"


def root():
    return os.environ.get("VESK_SIMULATED_ROOT") or os.path.realpath(STATE)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def openssl():
    host = "/var/lib/vesk-simulated/host/usr/bin/openssl"
    return host if os.path.exists(host) else "openssl"


def bundle(pattern, directory):
    """The PEM files of a state directory joined into one temporary file (None when empty)."""
    files = sorted(glob.glob(os.path.join(directory, pattern)))
    if not files:
        return None
    handle = tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False)
    with handle:
        for name in files:
            handle.write(read(name) or "")
    return handle.name


def code_signing(certificate):
    text = subprocess.run([openssl(), "x509", "-in", certificate, "-noout", "-ext", "extendedKeyUsage"],
                          capture_output=True, text=True).stdout
    return "Code Signing" in text


def valid_identity(certificate, anchors, intermediates, policy):
    if not anchors or (policy == "codesigning" and not code_signing(certificate)):
        return False
    command = [openssl(), "verify", "-CAfile", anchors, "-purpose", "any"]
    if intermediates:
        command += ["-untrusted", intermediates]
    return subprocess.run(command + [certificate], capture_output=True).returncode == 0


def certificate_facts(certificate):
    fingerprint = subprocess.run([openssl(), "x509", "-in", certificate, "-noout", "-sha1", "-fingerprint"],
                                 capture_output=True, text=True, check=True).stdout
    subject = subprocess.run([openssl(), "x509", "-in", certificate, "-noout", "-subject", "-nameopt",
                              "sep_multiline,utf8,sname"], capture_output=True, text=True, check=True).stdout
    name = ""
    for line in subject.splitlines():
        field, _, value = line.strip().partition("=")
        if field == "CN":
            name = value
    return fingerprint.strip().partition("=")[2].replace(":", "").upper(), name


def find_identity(valid_only, policy):
    state = os.path.join(root(), "security")
    anchors = bundle("*.pem", os.path.join(state, "anchors"))
    intermediates = bundle("*.pem", os.path.join(state, "intermediates"))
    listed = []
    try:
        for certificate in sorted(glob.glob(os.path.join(state, "keychain", "*.pem"))):
            if not os.path.exists(certificate[:-4] + ".key"):
                continue
            if valid_only and not valid_identity(certificate, anchors, intermediates, policy):
                continue
            listed.append(certificate_facts(certificate))
    finally:
        for name in (anchors, intermediates):
            if name:
                os.unlink(name)
    for number, (sha1, name) in enumerate(listed, 1):
        print(f'  {number}) {sha1} "{name}"')
    print(f"     {len(listed)} {'valid ' if valid_only else ''}identities found")
    return 0


def find_certificate(name):
    found = []
    for certificate in sorted(glob.glob(os.path.join(root(), "security", "keychain", "*.pem"))):
        if name in certificate_facts(certificate)[1]:
            found.append(subprocess.run([openssl(), "x509", "-in", certificate], capture_output=True, text=True,
                                        check=True).stdout)
    if not found:
        print("security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.",
              file=sys.stderr)
        return 44
    sys.stdout.write("".join(found))
    return 0


def cms_decode(path):
    result = subprocess.run([openssl(), "cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", path],
                            capture_output=True)
    if result.returncode != 0:
        print(f"security: failed to decode message {path}", file=sys.stderr)
        return 1
    sys.stdout.buffer.write(result.stdout)
    return 0


def translocate_original_path(path):
    behaviour = (read(os.path.join(root(), "security", "translocate-behaviour")) or "").strip()
    if behaviour == "flood":
        while True:
            sys.stdout.write(path + "\n")
    if behaviour == "hang":
        while True:
            time.sleep(60)
    if not os.path.exists(path):
        print(f"security: {path}: No such file or directory", file=sys.stderr)
        return 1
    original = path
    for line in (read(os.path.join(root(), "security", "translocations")) or "").splitlines():
        translocated, _, named = line.partition("\t")
        if translocated == path and named:
            original = named
    print("Original Path: (note if this is what you passed in then that path is not translocated)")
    print("\t" + original)
    return 0


def translocate_policy_check(path):
    if not os.path.lexists(path):
        print(f"security: {path}: No such file or directory", file=sys.stderr)
        return 1
    never = (read(os.path.join(root(), "security", "translocate-policy")) or "").strip() == "never"
    try:
        record = os.getxattr(path, "user.com.apple.quarantine", follow_symlinks=False)
        quarantined = True
    except OSError:
        record, quarantined = b"", False
    os.makedirs(os.path.join(root(), "security"), exist_ok=True)
    with open(os.path.join(root(), "security", "policy-checks"), "ab") as log:
        log.write(os.fsencode(path) + b"\t" + record + b"\n")
    print("Would translocate" if quarantined and not never else "Would not translocate")
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "translocate-policy-check":
        return translocate_policy_check(argv[1])
    if len(argv) == 2 and argv[0] == "translocate-original-path":
        return translocate_original_path(argv[1])
    for policy in ("codesigning", "basic"):
        if argv[:1] == ["find-identity"] and set(argv[1:]) <= {"-v", "-p", policy} and "-p" in argv:
            return find_identity("-v" in argv, policy)
    if len(argv) == 5 and argv[:3] == ["find-certificate", "-a", "-c"] and argv[4] == "-p":
        return find_certificate(argv[3])
    if len(argv) == 4 and argv[:3] == ["cms", "-D", "-i"]:
        return cms_decode(argv[3])
    print("security: unknown command: " + " ".join(argv), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
