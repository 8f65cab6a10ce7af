"""What the app's build scripts leave in a cargo target directory, shared by the dx and cargo
stand-ins: the ONNX Runtime build script (ort-sys) of an x86_64 build and the app's own
provenance script. Like cargo, each script runs in a directory named after the package and a
hash of its configuration, so a rebuild with the same profile overwrites its earlier output."""
import hashlib
import os
import subprocess
import sys

ORT_LIBRARIES = ["static=onnxruntime", "c++", "framework=Foundation", "framework=CoreML", "clang_rt.osx"]


def fail(message, status=101):
    sys.stderr.write(f"error: {message}\n")
    sys.exit(status)


def _hash(*parts):
    return hashlib.sha256("\0".join(parts).encode()).hexdigest()[:16]


def _script_run(build, package, profile, lines):
    """The compiled script's directory (no output) and the directory of its run."""
    compiled = os.path.join(build, f"{package}-{_hash(package, profile, 'compile')}")
    os.makedirs(compiled, exist_ok=True)
    with open(os.path.join(compiled, "build-script-build"), "w") as f:
        f.write("#!/bin/sh\n")
    run = os.path.join(build, f"{package}-{_hash(package, profile, 'run')}")
    os.makedirs(os.path.join(run, "out"), exist_ok=True)
    with open(os.path.join(run, "output"), "w") as f:
        f.write("".join(line + "\n" for line in lines))
    with open(os.path.join(run, "root-output"), "w") as f:
        f.write(os.path.join(run, "out"))
    open(os.path.join(run, "stderr"), "w").close()


def ort_sys(build, profile):
    """An x86_64 build has no downloadable ONNX Runtime: it links the static archive that
    ORT_LIB_PATH names, or fails as the real build script does."""
    library = os.environ.get("ORT_LIB_PATH")
    if not library:
        fail("failed to run custom build command for `ort-sys v2.0.0-rc.13`\n"
             "  no prebuilt ONNX Runtime binaries for x86_64-apple-darwin; set ORT_LIB_PATH")
    if not os.path.isfile(os.path.join(library, "libonnxruntime.a")):
        fail(f"failed to run custom build command for `ort-sys v2.0.0-rc.13`\n"
             f"  ORT_LIB_PATH {library} has no libonnxruntime.a")
    lines = ["cargo:rerun-if-env-changed=ORT_LIB_PATH", f"cargo:rustc-link-search=native={library}"]
    lines += [f"cargo:rustc-link-lib={name}" for name in ORT_LIBRARIES]
    _script_run(build, "ort-sys", profile, lines)


def git(root, *arguments):
    return subprocess.run(["git", "-C", root, *arguments], capture_output=True, text=True,
                          check=True).stdout.strip()


def app_provenance(build, profile, root):
    """The app's build script records the source it was compiled from."""
    root = os.path.realpath(root)
    clean = git(root, "status", "--porcelain", "--untracked-files=normal") == ""
    lines = [f"cargo:rerun-if-changed={root}",
             f"cargo:rustc-env=VESK_APP_SOURCE_COMMIT={git(root, 'rev-parse', 'HEAD')}",
             f"cargo:rustc-env=VESK_APP_SOURCE_TREE={git(root, 'rev-parse', 'HEAD^{tree}')}",
             f"cargo:rustc-env=VESK_APP_SOURCE_CLEAN={'true' if clean else 'false'}",
             f"cargo:rustc-env=VESK_APP_BUILD_PROFILE={'release' if profile == 'release' else 'debug'}"]
    _script_run(build, "vesk", profile, lines)
