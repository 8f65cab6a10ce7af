/*
 * Checks that the simulated Mac's codesign, security, hdiutil, spctl, otool, install_name_tool and
 * launcher give the answers the disk contents call for. Two tables of shell scripts drive it. ROWS
 * run one after another against signed fixtures that make_fixtures builds once, each row in its
 * own directory. LAUNCHES run each in a fresh SimulatedMac against a restored copy of unsigned and
 * linker-signed executables. Every entry is judged by its exit status and by whether its expected
 * fragment appears in standard error; an empty fragment always matches, because find("") returns
 * 0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

// The simulated Mac's codesign and security answer from the bytes on disk: signatures inside the
// code, strict requirements, identities that may sign.
namespace package::testing {
namespace {

// The script that creates the signing kit; the scripts below read each identity's SHA-1 from the
// kit's identities folder.
const std::string KIT = std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/signing/make-signing-kit";

// A shell command run in a directory of its own holding `t.app`, a copy of a Developer ID app whose
// library was signed first, the unsigned library, a signed universal executable and a
// linker-signed one (`vesk`); $ID, $MAIL and $EXPIRED are identities' SHA-1s.
struct Row {
    // Also the name of the row's directory under rows/, so names must be unique. With a repeated
    // name, t.app would already exist and cp -a would copy signed.app into it.
    std::string name;
    std::string script;
    // The exit status of the row's script, which is that of its last command. Because the steps
    // are joined with &&, an earlier failing step ends the chain with its own status.
    int status;
    std::string standard_error;  // a part of it
};

const std::string VERIFY = "codesign --verify --deep --strict t.app";
// The team the simulated Developer ID identity carries, the same one the display row expects in
// the Authority line.
const std::string TEAM_OU = "certificate leaf[subject.OU] = \"SIMTEAM001\"";
const std::string LIBRARY = "t.app/Contents/Frameworks/libruntime.dylib";

// The signed fixtures in the work directory: `signed.app`, `vesk`, `libruntime.dylib`, `universal`.
bool make_fixtures(const SimulatedMac& mac) {
    // && short-circuits, so a failed make_macho skips the remaining builds. The entitlements and
    // the signing script still run, but the function then returns false.
    const std::string work = mac.work();
    const bool built = make_macho(work + "/vesk", {"--arch", "arm64"}) &&
                       // x86_64 only: the linker leaves it unsigned, so its original bytes are unsigned code.
                       make_macho(work + "/libruntime.dylib", {"--arch", "x86_64", "--kind", "dylib"}) &&
                       make_macho(work + "/universal", {"--arch", "arm64", "--arch", "x86_64"});
    // Requests disabling library validation when the app is signed; the display row later finds
    // this key among the extracted entitlements.
    write_file(work + "/entitlements.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>"
               "com.apple.security.cs.disable-library-validation</key><true/></dict></plist>\n");
    // set -e makes any failing step fail the whole script. The library is signed before the app,
    // because signing a bundle that holds unsigned nested code fails, as the
    // bundle_naming_an_executable row shows. The universal executable is signed without --options
    // runtime.
    const std::string script =
        "set -e\n"
        "'" +
        KIT +
        "' kit \"$VESK_SIMULATED_ROOT\" >/dev/null 2>&1\n"
        "ID=$(cat kit/identities/developer-id.sha1)\n"
        "mkdir -p signed.app/Contents/MacOS signed.app/Contents/Frameworks signed.app/Contents/Resources\n"
        "printf '<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>vesk</string>"
        "<key>CFBundleIdentifier</key><string>app.vesk.mac.direct</string></dict></plist>' "
        "> signed.app/Contents/Info.plist\n"
        "cp vesk signed.app/Contents/MacOS/vesk\n"
        "cp libruntime.dylib signed.app/Contents/Frameworks/\n"
        "echo notices > signed.app/Contents/Resources/notices.txt\n"
        "codesign --force --sign $ID --options runtime --timestamp "
        "signed.app/Contents/Frameworks/libruntime.dylib\n"
        "codesign --force --sign $ID --options runtime --timestamp --generate-entitlement-der "
        "--entitlements entitlements.plist signed.app\n"
        "codesign --force --sign $ID universal\n";
    // The relative paths here, and the ../../ paths in run_row, assume that mac.run starts in the
    // work directory.
    RunResult made = mac.run({"/bin/bash", "-c", script});
    EXPECT_EQ(made.status, 0) << made.describe();
    return built && made.status == 0;
}

// Copies fresh fixtures into rows/<name> and reads the three identities' SHA-1s. set -e covers
// only this setup; set +e comes before the row's own script, so a failure inside the row becomes
// its exit status instead of aborting early. cp -a keeps the copy's modes and attributes.
RunResult run_row(const SimulatedMac& mac, const Row& row) {
    const std::string script =
        "set -e\nmkdir -p rows/" + row.name + " && cd rows/" + row.name +
        "\n"
        "cp -a ../../signed.app t.app && cp ../../vesk ../../libruntime.dylib ../../universal .\n"
        "ID=$(cat ../../kit/identities/developer-id.sha1)\n"
        "MAIL=$(cat ../../kit/identities/mail-only.sha1)\n"
        "EXPIRED=$(cat ../../kit/identities/expired-developer-id.sha1)\n"
        "set +e\n" +
        row.script + "\n";
    return mac.run({"/bin/bash", "-c", script});
}

// In this table, status 0 means the check passed. Status 1 is a verification or signing failure, 3
// is a requirement that is well formed but not satisfied, and 2 is a requirement that does not
// parse or a requirement file that cannot be read. Without a leading "=", -R reads its argument as
// a file name.
const std::vector<Row> ROWS = {
    Row{"signed_app_verifies", VERIFY + " && codesign --verify --strict " + LIBRARY, 0, ""},
    Row{"unsigned_identical_copy_of_the_library", "cp libruntime.dylib " + LIBRARY + " && " + VERIFY, 1,
        "t.app: code object is not signed at all\nIn subcomponent: "},
    Row{"copy_of_the_signed_library_elsewhere_is_signed",
        "cp " + LIBRARY + " copy.dylib && codesign --verify --strict copy.dylib", 0, ""},
    Row{"byte_changed_in_the_executable",
        "printf x | dd of=t.app/Contents/MacOS/vesk bs=1 seek=300 conv=notrunc 2>/dev/null && " + VERIFY, 1,
        "t.app: invalid signature (code or signature have been modified)"},
    Row{"byte_changed_in_the_library",
        "printf x | dd of=" + LIBRARY + " bs=1 seek=300 conv=notrunc 2>/dev/null && " + VERIFY, 1, "In subcomponent: "},
    Row{"resource_changed", "echo changed > t.app/Contents/Resources/notices.txt && " + VERIFY, 1,
        "a sealed resource is missing or invalid\nfile modified: "},
    Row{"info_plist_changed", "echo ' ' >> t.app/Contents/Info.plist && " + VERIFY, 1,
        "invalid Info.plist (plist or signature have been modified)"},
    Row{"anchor_apple_is_apple_own_code", VERIFY + " -R '=anchor apple'", 3,
        "does not satisfy its designated Requirement"},
    Row{"anchor_apple_generic_with_the_team",
        VERIFY + " --all-architectures -R '=anchor apple generic and " + TEAM_OU +
            " and identifier \"app.vesk.mac.direct\" and certificate leaf[field.1.2.840.113635.100.6.1.13] "
            "exists'",
        0, ""},
    Row{"another_team", VERIFY + " -R '=anchor apple generic and certificate leaf[subject.OU] = \"OTHERTEAM1\"'", 3,
        "test-requirement: code failed to satisfy specified code requirement(s)"},
    Row{"clauses_after_exists_count",
        VERIFY + " -R '=certificate leaf[field.1.2.840.113635.100.6.1.13] exists and identifier \"other\"'", 3, ""},
    Row{"or_and_parentheses",
        VERIFY + " -R '=anchor apple generic and (identifier \"x\" or identifier \"app.vesk.mac.direct\")'", 0, ""},
    Row{"trailing_token_is_refused", VERIFY + " -R '=anchor apple generic and " + TEAM_OU + " extra'", 2,
        "unexpected token: extra"},
    Row{"unbalanced_parenthesis_is_refused", VERIFY + " -R '=(anchor apple generic'", 2,
        "unexpected end of requirement"},
    Row{"without_equals_names_a_file", VERIFY + " -R 'anchor apple generic'", 2,
        "anchor apple generic: No such file or directory"},
    Row{"requirement_file", "echo 'anchor apple generic and " + TEAM_OU + "' > req.txt && " + VERIFY + " -R req.txt", 0,
        ""},
    Row{"every_architecture_only_when_asked",
        "python3 -c \"import struct; d = bytearray(open('universal', 'rb').read()); "
        "d[[a[2] for a in [struct.unpack_from('>III', d, 8 + 20 * i) for i in range(2)] if a[0] == 0x01000007][0] "
        "+ 300] ^= 1; open('universal', 'wb').write(d)\" && "
        "codesign --verify universal && codesign --verify --all-architectures universal",
        1, "universal: invalid signature (code or signature have been modified)"},
    Row{"resource_only_bundle_is_sealed_file_by_file",
        "mkdir -p t.app/Contents/Resources/r.bundle/Contents && printf '<plist version=\"1.0\"><dict><key>"
        "CFBundleIdentifier</key><string>r</string></dict></plist>' > t.app/Contents/Resources/r.bundle/Contents/Info.plist"
        " && codesign --force --sign $ID t.app && " + VERIFY +
            " && echo ' ' >> t.app/Contents/Resources/r.bundle/Contents/Info.plist && " + VERIFY,
        1, "Resources/r.bundle/Contents/Info.plist"},
    Row{"bundle_naming_an_executable_is_nested_code",
        "mkdir -p t.app/Contents/Resources/r.bundle/Contents && printf '<plist version=\"1.0\"><dict><key>"
        "CFBundleExecutable</key><string>r</string></dict></plist>' > t.app/Contents/Resources/r.bundle/Contents/Info.plist"
        " && codesign --force --sign $ID t.app",
        1, "r.bundle: code object is not signed at all\nIn subcomponent: "},
    Row{"existing_signature_needs_force", "codesign --sign $ID " + LIBRARY, 1, "is already signed"},
    Row{"linker_signature_is_replaced_without_force",
        "cp vesk plain && codesign --sign - plain && codesign -dvv plain 2>&1 | grep -q 'flags=0x2(adhoc)'", 0, ""},
    Row{"identity_without_code_signing_usage", "cp vesk plain && codesign --force --sign $MAIL plain", 1,
        "this identity cannot be used for signing code"},
    Row{"expired_identity_cannot_sign", "cp vesk plain && codesign --force --sign $EXPIRED plain", 1,
        "CSSMERR_TP_CERT_EXPIRED"},
    Row{"find_identity_lists_code_signing_identities",
        "security find-identity -v -p codesigning > ids && ! grep -q 'Mail' ids && grep -q '4 valid identities' "
        "ids",
        0, ""},
    Row{"other_files_keep_the_signature_in_attributes",
        "echo data > f.txt && codesign --force --sign $ID f.txt && codesign --verify f.txt && "
        "python3 -c \"import os; os.getxattr('f.txt', 'user.com.apple.cs.CodeDirectory')\" && echo more >> f.txt && "
        "codesign --verify f.txt",
        1, "f.txt: invalid signature (code or signature have been modified)"},
    // A release-size image needs more page hashes than extended attributes hold on ext4.
    Row{"disk_image_keeps_its_signature_inside_the_file",
        "mkdir vol && head -c 64M /dev/urandom > vol/blob && "
        "hdiutil create -quiet -volname Vesk -srcfolder vol v.dmg && codesign --sign $ID --timestamp v.dmg && "
        "codesign --verify --strict v.dmg && codesign -dvvv v.dmg 2>&1 | grep -q '^Format=disk image$' && "
        "python3 -c \"import os, sys; sys.exit(any(n.startswith('user.com.apple.cs.') for n in "
        "os.listxattr('v.dmg')))\" && "
        "A=$(head -c 4096 v.dmg | grep -a '^signature ') && codesign --force --sign $ID --timestamp v.dmg && "
        "[ \"$(head -c 4096 v.dmg | grep -a '^signature ')\" = \"$A\" ] && codesign --verify --strict v.dmg && "
        "mkdir m && hdiutil attach v.dmg -readonly -nobrowse -mountpoint m >/dev/null && cmp m/blob vol/blob && "
        "hdiutil detach m -quiet && spctl --assess --type open --context context:primary-signature v.dmg 2>&1 | "
        "grep -q '^source=Unnotarized Developer ID$'",
        0, ""},
    // A verdict codesign remembers belongs to the signature's own bytes: a changed signed attribute
    // (the CodeDirectory's digest) after a passing verification is still refused.
    Row{"signature_changed_after_it_verified",
        "echo data > s.txt && codesign --force --sign $ID --timestamp s.txt && codesign --verify s.txt && "
        "python3 -c \"import os; n = 'user.com.apple.cs.CodeSignature'; d = bytearray(os.getxattr('s.txt', n)); "
        "i = d.find(bytes.fromhex('06092a864886f70d010904')); assert i > 0; d[i + 20] ^= 1; "
        "os.setxattr('s.txt', n, bytes(d))\" && codesign --verify s.txt",
        1, "s.txt: "},
    Row{"byte_changed_in_a_signed_disk_image",
        "mkdir vol && head -c 2M /dev/urandom > vol/blob && "
        "hdiutil create -quiet -volname Vesk -srcfolder vol v.dmg && codesign --sign $ID v.dmg && "
        "codesign --verify v.dmg && python3 -c \"d = bytearray(open('v.dmg', 'rb').read()); d[70000] ^= 1; "
        "open('v.dmg', 'wb').write(d)\" && codesign --verify v.dmg",
        1, "v.dmg: invalid signature (code or signature have been modified)"},
    Row{"display_reads_the_embedded_signature",
        "codesign -dvvv t.app 2>&1 | grep -q '^Authority=Developer ID Application: Vesk Simulated (SIMTEAM001)$' "
        "&& codesign -dvvv t.app 2>&1 | grep -q '^CodeDirectory v=20500 .*flags=0x10000(runtime)' && "
        "codesign -d --entitlements - --xml t.app | grep -q disable-library-validation && "
        "codesign -d --extract-certificates=c t.app && openssl x509 -inform DER -in c0 -noout -subject | "
        "grep -q SIMTEAM001 && codesign -dvv t.app 2>&1 | grep '^Timestamp=' | grep -vq none",
        0, ""}};

// ctest runs each test in a process of its own, so the rows share one test and one set of fixtures.
TEST(CodeSignature, AnswersFromTheBytes) {
    // Only requires the simulated Mac rather than running inside it; each script runs through
    // mac.run.
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    // The fixtures are made once; each row copies them, so no row's changes reach the next.
    ASSERT_TRUE(make_fixtures(mac));
    for (const Row& row : ROWS) {
        RunResult result = run_row(mac, row);
        // The row's name is added to each message because all rows share this one test.
        EXPECT_EQ(result.status, row.status) << row.name << ": " << result.describe();
        EXPECT_NE(result.standard_error.find(row.standard_error), std::string::npos)
            << row.name << ": " << result.describe();
    }
}

// What the simulated Apple silicon Mac lets run, and what dyld loads.
struct Launch {
    std::string name;
    // Runs through bash -c in the restored work directory, so relative paths start at work.
    std::string script;  // in the work directory; $CODESIGN_ID is the Developer ID's SHA-1
    int status;
    // Compared exactly, after each WORK in it is replaced by the real work directory.
    std::string standard_output;
    std::string standard_error;  // a part of it
};

bool make_launch_fixtures(const std::string& work) {
    // The executable's embedded answers: with --check-local-runtime it prints where
    // @rpath/libruntime.dylib was found, and otherwise it prints "ran" followed by the
    // architecture that ran. The expected outputs in LAUNCHES follow from these two lines.
    const std::string answers = work + "/answers.json";
    write_file(answers,
               "{\"answers\": [{\"argv\": [\"--check-local-runtime\"], \"stdout\": "
               "\"${dylib:@rpath/libruntime.dylib}\\n\"}], \"default\": {\"stdout\": \"ran ${arch}\\n\"}}");
    // The absolute development rpath is listed before the bundle's Frameworks folder, so dyld
    // finds work/build first while it exists. The two rpath rows depend on this order.
    const std::vector<std::string> app = {"--section", answers,         "--dylib", "@rpath/libruntime.dylib",
                                          "--rpath",   work + "/build", "--rpath", "@executable_path/../Frameworks"};
    // Every variant starts from the same options and changes one thing: two slices, x86_64 only,
    // unsigned, or a minimum and SDK of 16.0.
    std::vector<std::string> universal = app;
    universal.insert(universal.end(), {"--arch", "arm64", "--arch", "x86_64"});
    std::vector<std::string> intel = app;
    intel.insert(intel.end(), {"--arch", "x86_64"});
    std::vector<std::string> unsigned_arm64 = app;
    unsigned_arm64.push_back("--unsigned");
    std::vector<std::string> newer = app;
    newer.insert(newer.end(), {"--minos", "16.0", "--sdk", "16.0"});
    // The library exists twice under the same install name, once in work/build and once in the
    // bundle, so removing one copy or one rpath shows which copy was used.
    return make_macho(work + "/build/libruntime.dylib",
                      {"--kind", "dylib", "--install-name", "@rpath/libruntime.dylib"}) &&
           make_macho(work + "/Vesk.app/Contents/MacOS/vesk", app) &&
           make_macho(work + "/Vesk.app/Contents/MacOS/universal", universal) &&
           make_macho(work + "/Vesk.app/Contents/MacOS/intel", intel) &&
           make_macho(work + "/Vesk.app/Contents/MacOS/unsigned", unsigned_arm64) &&
           make_macho(work + "/Vesk.app/Contents/MacOS/newer", newer) &&
           make_macho(work + "/Vesk.app/Contents/Frameworks/libruntime.dylib",
                      {"--kind", "dylib", "--install-name", "@rpath/libruntime.dylib"});
}

// Relative to the work directory, which is where each launch script runs.
const std::string APP = "Vesk.app/Contents/MacOS/";

// Statuses of 128 plus a number follow the shell rule for a process ended by a signal: 128+9 is
// SIGKILL, and 128+6 is SIGABRT, which dyld's refusals produce here. The Rosetta refusal is an
// ordinary exit status of 1.
const std::vector<Launch> LAUNCHES = {
    {"linker_signed_arm64_runs", APP + "vesk", 0, "ran arm64\n", ""},
    {"unsigned_arm64_is_killed", APP + "unsigned", 128 + 9, "", ""},
    {"changed_after_signing_is_killed",
     "codesign --force --sign - " + APP + "vesk && printf x | dd of=" + APP +
         "vesk bs=1 seek=300 conv=notrunc 2>/dev/null && " + APP + "vesk",
     128 + 9, "", ""},
    {"universal_runs_the_arm64_slice", APP + "universal", 0, "ran arm64\n", ""},
    {"intel_runs_under_rosetta", APP + "intel", 0, "ran x86_64\n", ""},
    {"intel_without_rosetta_is_refused",
     "rm \"$VESK_SIMULATED_ROOT/Library/Apple/usr/libexec/oah/libRosettaRuntime\" && " + APP + "intel", 1, "",
     "Bad CPU type in executable"},
    {"newer_minimum_does_not_start", APP + "newer", 128 + 6, "",
     "(built for macOS 16.0 which is newer than running OS)"},
    {"newer_system_runs_it",
     "mkdir -p \"$VESK_SIMULATED_ROOT/System/Library/CoreServices\" && printf '<plist version=\"1.0\"><dict><key>"
     "ProductVersion</key><string>26.0</string></dict></plist>' > "
     "\"$VESK_SIMULATED_ROOT/System/Library/CoreServices/SystemVersion.plist\" && " +
         APP + "newer",
     0, "ran arm64\n", ""},
    {"development_rpath_wins_while_it_exists", APP + "vesk --check-local-runtime", 0, "WORK/build/libruntime.dylib\n",
     ""},
    {"bundle_rpath_after_the_development_one_is_deleted",
     "install_name_tool -delete_rpath \"$PWD/build\" " + APP + "vesk && " + APP + "vesk --check-local-runtime", 0,
     "WORK/" + APP + "../Frameworks/libruntime.dylib\n", ""},
    {"missing_library_stops_dyld",
     "rm Vesk.app/Contents/Frameworks/libruntime.dylib build/libruntime.dylib && " + APP + "vesk", 128 + 6, "",
     "Library not loaded: @rpath/libruntime.dylib"},
    {"install_name_tool_leaves_a_codesign_signature_broken",
     "codesign --force --sign - " + APP + "vesk && install_name_tool -delete_rpath \"$PWD/build\" " + APP +
         "vesk 2>/dev/null; codesign --verify " + APP + "vesk",
     1, "", "invalid signature (code or signature have been modified)"},
    {"otool_shows_the_host_slice", "otool -L " + APP + "universal | head -1", 0, APP + "universal:\n", ""},
    {"otool_shows_every_slice_without_the_host_one", "otool -L " + APP + "intel | head -1", 0,
     APP + "intel:\n", ""},
};

// Each launch works on a fresh copy of the fixtures, in a simulated Mac of its own state. The
// fixtures are made once and put back in the same place before each launch (their rpath names it).
TEST(SimulatedAppleSilicon, RunsOnlyWhatAMacWould) {
    VESK_REQUIRE_SIMULATED_MAC();
    TempDir fixtures;
    // Every launch runs in work; made holds the untouched fixtures.
    const std::string work = fixtures / "work";
    const std::string made = fixtures / "made";
    ASSERT_TRUE(make_launch_fixtures(work));
    // The pristine copy is taken once, right after the fixtures are built.
    std::filesystem::copy(work, made, std::filesystem::copy_options::recursive);
    for (const Launch& launch : LAUNCHES) {
        // A new SimulatedMac for each launch, so a script that deletes the Rosetta runtime or
        // writes a newer SystemVersion.plist cannot affect the launches after it.
        SimulatedMac mac;
        // work is rebuilt at the same path because the executables' rpath names work/build by its
        // absolute path.
        std::filesystem::remove_all(work);
        std::filesystem::copy(made, work, std::filesystem::copy_options::recursive);
        RunResult result = mac.run({"/bin/bash", "-c", launch.script}, mac.environment(), work);
        std::string expected = launch.standard_output;
        // Replaces each WORK placeholder in the expected output with the real work directory.
        for (std::size_t at = expected.find("WORK"); at != std::string::npos; at = expected.find("WORK"))
            expected.replace(at, 4, work);
        EXPECT_EQ(result.status, launch.status) << launch.name << ": " << result.describe();
        EXPECT_EQ(result.standard_output, expected) << launch.name;
        // The launch's expected standard error only has to appear somewhere in what was written;
        // an empty one always matches.
        EXPECT_NE(result.standard_error.find(launch.standard_error), std::string::npos)
            << launch.name << ": " << result.describe();
    }
}

}  // namespace
}  // namespace package::testing
