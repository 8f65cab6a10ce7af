/*
 * Tests cutting a macOS update. finish turns a notarized app and its disk image into a signed zip,
 * an appcast and a release.json receipt, using a scripted ditto, sign_update and date.
 * release_notes and notes_text check the notes file before it goes into the appcast's CDATA. cut
 * checks build settings, notes and notary credentials before it runs any build step.
 * reset_directory prepares an empty output directory. The fixtures copy the real tools' argument
 * lists, so a change to how finish or cut calls a tool surfaces as an unscripted command.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "formats/base64.hpp"
#include "formats/digest.hpp"
#include "formats/json.hpp"
#include "packaging/macos/update/update_cut.hpp"
#include "packaging/macos/update/update_formats.hpp"
#include "packaging/settings.hpp"
#include "tests/support/ed25519_signer.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::update_release {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// RFC 8032's first test key: the simulated settings trust its public half.
const std::string RELEASE_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// A second seed whose signatures and key the trusted public key does not match.
const std::string OTHER_SEED = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// The RFC 2822 form that date -u -R prints; finish uses it as the appcast's publication date.
const std::string DATE = "Tue, 15 Dec 2026 17:30:00 +0000";
const std::string ARCHIVE_BYTES = "PK archive of Vesk.app";
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
// The closing sentence added to signature-check refusals; it names the keychain account used for
// signing.
const std::string ACCOUNT_SENTENCE =
    "sign_update signed it with the key under the account vesk-rust-mac-updates, which must be the release key "
    "SUPublicEDKey names";

// Signs the message with the given seed through the test signer, producing text sign_update could
// answer with.
std::string signed_by(const std::string& seed_hex, std::string_view message) {
    return testing::ed25519_signature_hex(seed_hex, message);
}

// Builds an Info.plist with fixed build 45, minimum system 14.0 and COMMIT. Only the version, feed
// URL and public key vary.
std::string info_plist(const std::string& version, const std::string& feed, const std::string& key) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>45</string>\n"
           "\t<key>LSMinimumSystemVersion</key>\n\t<string>14.0</string>\n"
           "\t<key>VeskSourceCommit</key>\n\t<string>" + COMMIT + "</string>\n"
           "\t<key>SUFeedURL</key>\n\t<string>" + feed + "</string>\n"
           "\t<key>SUPublicEDKey</key>\n\t<string>" + key + "</string>\n"
           "</dict>\n</plist>\n";
}

// A notarized app, its disk image and an empty update directory; the scripted ditto, sign_update
// and date answer as the Mac's would.
class Finish : public ::testing::Test {
public:
    TempDir dir;
    std::string app = dir / "Vesk.app";
    std::string update = dir / "update";
    std::string image = update + "/Vesk-1.2.3.dmg";
    std::string archive = update + "/Vesk-1.2.3.zip";
    std::string sign_update = dir / "sparkle/bin/sign_update";
    // A feed that parses as the stable feed on the release host; its URL must match the plist's
    // SUFeedURL.
    UpdateFeed feed = *UpdateFeed::parse(fmt_feed());
    // The trusted key comes from settings. The notes start empty and are set per test.
    CutValues values{feed, sign_update, "vesk-rust-mac-updates", std::string(*settings::UPDATE_PUBLIC_KEY),
                     std::nullopt, image};
    ScriptedHost host;
    std::string archive_bytes = ARCHIVE_BYTES;
    // Non-empty text replaces the real signature, so a test can feed finish a bad answer.
    std::string signature_answer;  // empty: signed with the release key
    // The trailing newline shows that finish trims date's output.
    std::string date_answer = DATE + "\n";

    static std::string fmt_feed() {
        return "https://" + std::string(settings::RELEASE_HOST) + "/mac-rust/updates/stable/appcast.xml";
    }

    // The app bundle holds one executable and a plist that agrees with the feed and key. The disk
    // image already exists, since finish only hashes it.
    void SetUp() override {
        fs::create_directories(app + "/Contents/MacOS");
        fs::create_directories(update);
        write_file(app + "/Contents/MacOS/vesk", "vesk executable");
        write_plist("1.2.3", feed.url(), values.public_key);
        write_file(image, "signed disk image");
        // ditto must get exactly these arguments and the archive path. The handler writes
        // archive_bytes there, so tests can change what gets signed.
        host.on("/usr/bin/ditto", std::vector<std::string>{"-c", "-k", "--sequesterRsrc", "--keepParent", app, archive},
                [this](const Invocation&) -> Result<std::string> {
                    write_file(archive, archive_bytes);
                    return std::string();
                });
        host.on(sign_update, std::vector<std::string>{"--account", "vesk-rust-mac-updates", "-p", archive},
                [this](const Invocation&) -> Result<std::string> {
                    // By default the archive as ditto wrote it is signed with the trusted seed,
                    // with a trailing newline that finish must trim.
                    if (!signature_answer.empty()) return signature_answer;
                    return signed_by(RELEASE_SEED, read_file(archive)) + "\n";
                });
        host.on("/bin/date", std::vector<std::string>{"-u", "-R"},
                [this](const Invocation&) -> Result<std::string> { return date_answer; });
    }

    void write_plist(const std::string& version, const std::string& feed_url, const std::string& key) {
        write_file(app + "/Contents/Info.plist", info_plist(version, feed_url, key));
    }
};

// Notes with XML specials must reach the appcast unchanged inside CDATA.
TEST_F(Finish, WritesTheArchiveAppcastAndReceipt) {
    values.notes = "Faster <search> & more";
    auto release = finish(host, app, update, values);
    ASSERT_TRUE(release) << release.error().text();
    // The three commands are ditto, sign_update and date, each run once.
    EXPECT_EQ(host.commands().size(), 3u);

    const std::string signature = signed_by(RELEASE_SEED, ARCHIVE_BYTES);
    const std::string sha = formats::digest::sha256_hex(ARCHIVE_BYTES);
    const std::string url = archive_url("1.2.3", sha);
    const std::string appcast_text = read_file(update + "/appcast.xml");
    // The appcast must match appcast() built from the plist values, the signature and the
    // archive's length. Its URL comes from archive_url with the version and the archive's sha256.
    EXPECT_EQ(appcast_text, appcast({.version = "1.2.3", .date = DATE, .build = "45", .minimum = "14.0",
                                     .notes = "Faster <search> & more", .archive_url = url, .signature = signature,
                                     .length = ARCHIVE_BYTES.size()}));
    EXPECT_NE(appcast_text.find("<![CDATA[Faster <search> & more]]>"), std::string::npos);

    const std::string image_sha = formats::digest::sha256_hex("signed disk image");
    // The receipt's 19 keys are sorted and indented by two spaces, with a final newline.
    // disk_image_size is 17, the length of "signed disk image".
    const std::string expected =
        "{\n"
        "  \"appcast\": \"" + update + "/appcast.xml\",\n"
        "  \"appcast_sha256\": \"" + formats::digest::sha256_hex(appcast_text) + "\",\n"
        "  \"archive\": \"" + archive + "\",\n"
        "  \"archive_url\": \"" + url + "\",\n"
        "  \"build\": \"45\",\n"
        "  \"channel\": \"stable\",\n"
        "  \"commit\": \"" + COMMIT + "\",\n"
        "  \"date\": \"" + DATE + "\",\n"
        "  \"disk_image\": \"" + image + "\",\n"
        "  \"disk_image_sha256\": \"" + image_sha + "\",\n"
        "  \"disk_image_size\": 17,\n"
        "  \"disk_image_url\": \"" + disk_image_url("1.2.3", "45", image_sha) + "\",\n"
        "  \"executable\": \"" + app + "/Contents/MacOS/vesk\",\n"
        "  \"executable_sha256\": \"" + formats::digest::sha256_hex("vesk executable") + "\",\n"
        "  \"feed\": \"" + feed.url() + "\",\n"
        "  \"sha256\": \"" + sha + "\",\n"
        "  \"signature\": \"" + signature + "\",\n"
        "  \"size\": " + std::to_string(ARCHIVE_BYTES.size()) + ",\n"
        "  \"version\": \"1.2.3\"\n"
        "}\n";
    EXPECT_EQ(read_file(update + "/release.json"), expected);
    EXPECT_EQ(release->path, update);
    // The returned receipt holds the same 19 fields, with numbers kept as numbers.
    EXPECT_EQ(release->receipt.size(), 19u);
    EXPECT_EQ(release->receipt["size"], ARCHIVE_BYTES.size());
}

// Without notes the appcast description is the default sentence.
TEST_F(Finish, WithoutNotesTheDescriptionIsTheDefault) {
    ASSERT_TRUE(finish(host, app, update, values));
    EXPECT_NE(read_file(update + "/appcast.xml").find("<![CDATA[Bug fixes and improvements.]]>"), std::string::npos);
}

TEST_F(Finish, AnotherFeedOrKeyIsRefusedBeforeAnyArchive) {
    const std::string other_feed =
        "https://" + std::string(settings::RELEASE_HOST) + "/mac-rust/updates/qa-night/appcast.xml";
    // First a feed on another channel, then the right feed with a 44-character string that is not
    // the trusted key; both give the same refusal.
    for (auto [feed_url, key] : {std::pair{other_feed, values.public_key}, {feed.url(), signed_by(OTHER_SEED, "").substr(0, 44)}}) {
        write_plist("1.2.3", feed_url, key);
        EXPECT_EQ(finish(host, app, update, values).error().text(), "The bundle is configured for a different feed or key");
    }
    // Neither row ran a command or made an archive, so the plist is checked before ditto.
    EXPECT_TRUE(host.commands().empty());
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(Finish, InfoPlistValuesTheFeedCannotCarryAreRefusedBeforeAnyArchive) {
    struct Row {
        std::string from;
        std::string to;
        std::string error;
    };
    const std::string missing = "Signing metadata has missing or duplicate fields";
    const std::string type = "Signing metadata has an unexpected field type";
    const std::string commit = "<key>VeskSourceCommit</key>\n\t<string>" + COMMIT + "</string>\n";
    // Versions must be dotted numbers with no suffix, letter, empty part or trailing dot.
    // CFBundleVersion and the source commit must appear exactly once and as strings.
    const Row rows[] = {
        {"<string>1.2.3</string>", "<string>1.2.3-beta</string>",
         "Version 1.2.3-beta is not a dotted number Sparkle can compare"},
        {"<string>45</string>", "<string>45b</string>", "Version 45b is not a dotted number Sparkle can compare"},
        {"<string>14.0</string>", "<string>14..0</string>", "Version 14..0 is not a dotted number Sparkle can compare"},
        {"<string>14.0</string>", "<string>14.0.</string>", "Version 14.0. is not a dotted number Sparkle can compare"},
        {"<key>CFBundleVersion</key>\n\t<string>45</string>\n", "", missing},
        {"<string>14.0</string>", "<real>14.0</real>", type},
        {commit, "", missing},
        {commit, commit + commit, missing},
        {commit, "<key>VeskSourceCommit</key>\n\t<data>" + COMMIT + "</data>\n", type},
    };
    // Each row changes one plist fragment; the assertion guards against a row whose from text no
    // longer matches.
    for (const Row& row : rows) {
        std::string text = info_plist("1.2.3", feed.url(), values.public_key);
        ASSERT_NE(text.find(row.from), std::string::npos) << row.from;
        text.replace(text.find(row.from), row.from.size(), row.to);
        write_file(app + "/Contents/Info.plist", text);
        EXPECT_EQ(finish(host, app, update, values).error().text(), row.error) << row.to;
    }
    EXPECT_TRUE(host.commands().empty());
    EXPECT_FALSE(fs::exists(archive));
}

// Refusals during signing and dating. The first two rows check sign_update's answer: it must be
// base64, and it must decode to 64 bytes, since 63 are refused. Then the signature is verified,
// the date checked and the archive's size checked.
TEST_F(Finish, SignatureRefusals) {
    const std::string refused = "Installed copies would refuse this update: ";
    struct Case {
        std::string name;
        std::function<void(Finish&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"not base64", [](Finish& f) { f.signature_answer = "not a signature"; },
         "sign_update did not answer with a base64 signature"},
        {"63 bytes", [](Finish& f) { f.signature_answer = formats::base64::encode(std::string(63, 's')) + "\n"; },
         "sign_update did not answer with an EdDSA signature"},
        {"foreign key", [](Finish& f) { f.signature_answer = signed_by(OTHER_SEED, ARCHIVE_BYTES); },
         refused + "the trusted key does not verify the signature. " + ACCOUNT_SENTENCE},
        {"archive changed after signing",
         [](Finish& f) {
             // The signature covers the original bytes while ditto writes changed ones, so
             // verification against the archive on disk fails.
             f.signature_answer = signed_by(RELEASE_SEED, ARCHIVE_BYTES);
             f.archive_bytes = ARCHIVE_BYTES + " changed";
         },
         refused + "the trusted key does not verify the signature. " + ACCOUNT_SENTENCE},
        {"trusted key not a key", [](Finish& f) { f.values.public_key = "AAAA"; f.write_plist("1.2.3", f.feed.url(), "AAAA"); },
         refused + "the trusted key is not a base64 Ed25519 public key. " + ACCOUNT_SENTENCE},
        {"no date", [](Finish& f) { f.date_answer = " \n"; }, "The publication date is missing"},
        {"empty archive", [](Finish& f) { f.archive_bytes.clear(); }, "The update archive has an unexpected size"},
    };
    // The fixture is shared across rows, so each row's changes are saved first and undone
    // afterwards.
    for (const Case& c : cases) {
        Finish& fixture = *this;
        const auto saved = std::tuple{archive_bytes, signature_answer, date_answer, values.public_key};
        c.arrange(fixture);
        EXPECT_EQ(finish(host, app, update, values).error().text(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(update + "/release.json")) << c.name;
        // The plist is rewritten too, because the key row changed it on disk.
        std::tie(archive_bytes, signature_answer, date_answer, values.public_key) = saved;
        write_plist("1.2.3", feed.url(), values.public_key);
    }
}

// Exactly ARCHIVE_LIMIT bytes passes the size check, and one more fails it. That shows the size is
// checked before signing.
TEST_F(Finish, TheArchiveLimitIsFiveHundredMebibytes) {
    // sign_update fails, so a size that passes shows as its Command error.
    ScriptedHost sized;
    std::uint64_t size = ARCHIVE_LIMIT;
    sized.on("/usr/bin/ditto", std::nullopt, [&](const Invocation&) -> Result<std::string> {
        write_file(archive, "");
        // resize_file sets the length without writing 500 MiB of data.
        fs::resize_file(archive, size);
        return std::string();
    });
    sized.fail(sign_update, {"--account", "vesk-rust-mac-updates", "-p", archive},
               PackageError::command(sign_update, "exit status: 1"));
    EXPECT_EQ(finish(sized, app, update, values).error().kind(), PackageError::Kind::Command);
    size = ARCHIVE_LIMIT + 1;
    EXPECT_EQ(finish(sized, app, update, values).error().text(), "The update archive has an unexpected size");
}

// Writes the given bytes to notes.txt and runs release_notes on it.
class Notes : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "notes.txt";
    Result<std::string> of(const std::string& bytes) {
        write_file(path, bytes);
        return release_notes(path);
    }
};

// Leading and trailing line breaks and spaces are trimmed; inner text, including XML specials, is
// kept.
TEST_F(Notes, TrimmedTextPasses) {
    EXPECT_EQ(*of("\n  Faster <search> & more\n\n"), "Faster <search> & more");
    // 65536 bytes is the largest notes file accepted.
    EXPECT_EQ(of(std::string(65536, 'a'))->size(), 65536u);
}

TEST_F(Notes, Refusals) {
    const std::string short_text = "Release notes must be a short text file";
    const std::string blank = "Release notes cannot contain ]]> or be blank";
    const std::string forbidden = "Release notes cannot contain characters that XML forbids";
    // Empty or over 65536 bytes is refused as not short. Blank text or text holding ]]> is
    // refused, since ]]> would end the CDATA. NUL and other control characters except tab, CR and
    // LF are refused, as are the two three-byte sequences in the last rows.
    const std::pair<std::string, std::string> cases[] = {
        {"", short_text}, {std::string(65537, 'a'), short_text}, {"\n\n\r\n", blank},
        {"good ]]> bad", blank}, {" \t ", blank}, {std::string("nul \0 byte", 10), forbidden},
        {"bell \a ring", forbidden}, {"vertical\vtab", forbidden}, {"form\ffeed", forbidden},
        {"escape \x1b[0m", forbidden}, {"unit \x1f" "separator", forbidden},
        {"not \xef\xbf\xbe" " a character", forbidden}, {"nor \xef\xbf\xbf" " this", forbidden},
    };
    // The message uses the size, since some rows hold unprintable bytes.
    for (const auto& [bytes, error] : cases) EXPECT_EQ(of(bytes).error().text(), error) << bytes.size();
}

// Writes an appcast with tabs, CRLF, non-ASCII text and a URL with &, then has a Python XML reader
// parse it. This proves the file is well-formed XML.
TEST_F(Notes, TabsLineBreaksAndNonAsciiGiveAnAppcastThatXmlReads) {
    const auto notes = of("\n\tFaster search\tin chats\r\nCaf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac "
                          "\xf0\x9f\x9a\x80\r\n& <b> stay\n");
    ASSERT_TRUE(notes) << notes.error().text();
    write_file(dir / "appcast.xml", appcast({.version = "1.2.3", .date = DATE, .build = "45", .minimum = "14.0",
                                            .notes = *notes, .archive_url = "https://h/a.zip?a=1&b=2",
                                            .signature = "c2ln", .length = 7}));
    // The reader script takes the appcast path and writes what it read as JSON to the second path.
    const std::string command = "python3 '" + std::string(VESK_SOURCE_DIR) + "/tests/fixtures/appcast/read-appcast.py' '" +
                                (dir / "appcast.xml") + "' '" + (dir / "read.json") + "'";
    // Prints the appcast if the reader fails.
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir / "appcast.xml");
    const auto read = formats::json::parse(read_file(dir / "read.json"));
    ASSERT_TRUE(read);
    // A parser hands line breaks on as line feeds.
    EXPECT_EQ(read->at("description"), "Faster search\tin chats\nCaf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac "
                                       "\xf0\x9f\x9a\x80\n& <b> stay");
    // The title is built from the version string; the version field carries the build number.
    EXPECT_EQ(read->at("title"), "Vesk 1.2.3");
    EXPECT_EQ(read->at("version"), "45");
    EXPECT_EQ(read->at("enclosure").at("url"), "https://h/a.zip?a=1&b=2");
    EXPECT_EQ(read->at("enclosure").at("length"), "7");
}

// notes_text caps what it reads on its own, so a file that grows past the limit after
// release_notes checked its size is still refused.
TEST_F(Notes, AFileThatGrewAfterItsSizeCheckIsRefused) {
    write_file(path, std::string(65537, 'a'));
    EXPECT_EQ(notes_text(path).error().text(), "Release notes must be a short text file");
}

TEST_F(Notes, UnreadableOrNotUtf8IsAnIoErrorNamingTheFile) {
    // Bytes that are not valid UTF-8 and a missing file are both Io errors at the notes path.
    EXPECT_EQ(of("caf\xe9").error(), PackageError::io(path, IoError::custom("stream did not contain valid UTF-8")));
    EXPECT_EQ(release_notes(dir / "missing").error(), PackageError::io(dir / "missing", IoError::from_errno(ENOENT)));
}

}  // namespace
}  // namespace package::macos::update_release

namespace package::macos::update_release {
namespace {

// The advice added to a refused credential probe. It names the default profile and the three
// environment variables.
const std::string PROBE_FAILURE_TAIL =
    "\nSave them in the login Keychain once with `xcrun notarytool store-credentials vesk-notary --keychain "
    "~/Library/Keychains/login.keychain-db --key <AuthKey.p8> --key-id <key id> --issuer <issuer id>`, or set "
    "VESK_NOTARY_KEY, VESK_NOTARY_KEY_ID and VESK_NOTARY_ISSUER.";
// The osascript arguments cut uses to ask Finder for the startup disk's name.
const std::vector<std::string> FINDER_PROBE = {"-e", "tell application \"Finder\" to get name of startup disk"};

// A release build's settings in a build directory that holds an earlier cut.
class Cut : public ::testing::Test {
public:
    // settings describes a release Developer ID build with a stable feed and default inputs.
    // previous is a receipt from an earlier cut that failed runs must leave untouched.
    TempDir dir;
    BuildSettings settings;
    ScriptedHost host;
    std::string previous;

    void SetUp() override {
        settings.target = dir / "target";
        // Any 40-character value serves; only its presence is checked here.
        settings.developer_id = std::string(40, 'A');
        settings.update_feed = *UpdateFeed::parse("https://" + std::string(settings::RELEASE_HOST) +
                                                  "/mac-rust/updates/stable/appcast.xml");
        settings.update_inputs = Inputs::default_inputs();
        settings.release = true;
        // Seeds the output directory with an older release.json, so tests can check it survives a
        // failed cut.
        previous = output_directory(settings) + "/release.json";
        fs::create_directories(output_directory(settings));
        write_file(previous, "the earlier cut");
    }

    // The notarytool history command cut runs to probe the given credentials, asking for JSON
    // output.
    std::vector<std::string> probe(const std::vector<std::string>& credentials) const {
        std::vector<std::string> arguments = {"notarytool", "history"};
        arguments.insert(arguments.end(), credentials.begin(), credentials.end());
        arguments.insert(arguments.end(), {"--output-format", "json"});
        return arguments;
    }
};

// A missing Developer ID and a missing feed get the same message; a non-release build gets its
// own. None of them runs a command.
TEST_F(Cut, NeedsADeveloperIdReleaseBuild) {
    BuildSettings plain = settings;
    plain.developer_id.reset();
    EXPECT_EQ(cut(host, dir.path(), plain).error().text(),
              "Cutting an update requires a Developer ID build; set VESK_MAC_DEVELOPER_ID");
    plain = settings;
    plain.update_feed.reset();
    EXPECT_EQ(cut(host, dir.path(), plain).error().text(),
              "Cutting an update requires a Developer ID build; set VESK_MAC_DEVELOPER_ID");
    plain = settings;
    plain.release = false;
    EXPECT_EQ(cut(host, dir.path(), plain).error().text(), "Updates are cut from release builds");
    EXPECT_TRUE(host.commands().empty());
}

// The public key is checked before any command, and the earlier receipt is kept.
TEST_F(Cut, WithoutAnUpdatePublicKeyItStopsBeforeAnyCommand) {
    settings.update_inputs.public_key.reset();
    EXPECT_EQ(cut(host, dir.path(), settings).error().text(),
              "This release build of package has no update public key; configure it with "
              "-DVESK_UPDATE_PUBLIC_KEY=<the release's Base64 Ed25519 public key> and build it again");
    EXPECT_TRUE(host.commands().empty());
    EXPECT_EQ(read_file(previous), "the earlier cut");
}

// Notes are checked before any command; each refusal gives the same text as release_notes.
TEST_F(Cut, BadNotesStopItBeforeAnyCommand) {
    settings.update_inputs.notes = dir / "notes.txt";
    for (const auto& [bytes, sentence] :
         {std::pair<std::string, std::string>{"]]>", "Release notes cannot contain ]]> or be blank"},
          {"ring \a", "Release notes cannot contain characters that XML forbids"}}) {
        write_file(dir / "notes.txt", bytes);
        EXPECT_EQ(cut(host, dir.path(), settings).error().text(), sentence);
    }
    EXPECT_TRUE(host.commands().empty());
}

TEST_F(Cut, ARefusedCredentialProbeNamesTheDefaultProfileWhateverWasConfigured) {
    settings.update_inputs.notary = Notary{Notary::Profile{"team-profile"}};
    host.fail("/usr/bin/xcrun", probe({"--keychain-profile", "team-profile"}),
              PackageError::command("/usr/bin/xcrun", "exit status: 69"));
    const auto refused = cut(host, dir.path(), settings);
    // The error wraps the probe's command error and always ends with advice naming the default
    // profile, even when another profile was set.
    EXPECT_EQ(refused.error().text(), "The notary service did not accept the release credentials: " +
                                          PackageError::command("/usr/bin/xcrun", "exit status: 69").text() +
                                          PROBE_FAILURE_TAIL);
    EXPECT_EQ(read_file(previous), "the earlier cut");
}

// With default inputs the probe uses the vesk-notary profile. Once it passes, the Finder probe
// runs next, and its failure ends the cut after two commands.
TEST_F(Cut, WithoutCredentialsTheProbeUsesTheDefaultProfileThenAsksFinder) {
    host.answer("/usr/bin/xcrun", probe({"--keychain-profile", "vesk-notary"}), "[]");
    host.fail("/usr/bin/osascript", FINDER_PROBE, PackageError::command("/usr/bin/osascript", "exit status: 1"));
    EXPECT_TRUE(cut(host, dir.path(), settings).error().text().starts_with("Finder did not arrange the disk image window: "));
    EXPECT_EQ(host.commands().size(), 2u);
}

// A key, key id and issuer are passed to notarytool as --key, --key-id and --issuer.
TEST_F(Cut, KeyCredentialsReachTheProbe) {
    settings.update_inputs.notary = Notary{Notary::Key{"/keys/AuthKey.p8", "KEY123", "issuer-1"}};
    host.answer("/usr/bin/xcrun", probe({"--key", "/keys/AuthKey.p8", "--key-id", "KEY123", "--issuer", "issuer-1"}),
                "[]");
    host.fail("/usr/bin/osascript", FINDER_PROBE, PackageError::command("/usr/bin/osascript", "exit status: 1"));
    EXPECT_FALSE(cut(host, dir.path(), settings));
    EXPECT_EQ(host.commands().size(), 2u);
}

// Both probes pass, so cut goes on to the build. The build fails because no step of it is
// scripted, and the earlier receipt must still read the same.
TEST_F(Cut, AFailedBuildLeavesThePreviousCutWhole) {
    host.answer("/usr/bin/xcrun", probe({"--keychain-profile", "vesk-notary"}), "[]");
    host.answer("/usr/bin/osascript", FINDER_PROBE, "Macintosh HD\n");
    // Nothing of the build is scripted, so its first step fails.
    EXPECT_FALSE(cut(host, dir / "no-checkout", settings));
    EXPECT_EQ(read_file(previous), "the earlier cut");
}

// reset_directory clears an existing directory's contents, creates missing parents, and turns a
// link into a real directory without following it. A regular file at the path is refused.
TEST(ResetDirectory, ReplacesADirectoryRemovesALinkAndRefusesAFile) {
    TempDir dir;
    const std::string update = dir / "update";
    fs::create_directories(update + "/old/deep");
    write_file(update + "/old/deep/file", "x");
    ASSERT_TRUE(reset_directory(update));
    EXPECT_TRUE(fs::is_empty(update));

    fs::remove(update);
    fs::create_directories(dir / "elsewhere");
    write_file(dir / "elsewhere/kept", "kept");
    // The link points at a directory with content; after the reset the link is gone and the
    // target's file is untouched.
    fs::create_directory_symlink(dir / "elsewhere", update);
    ASSERT_TRUE(reset_directory(update));
    EXPECT_FALSE(fs::is_symlink(update));
    EXPECT_TRUE(fs::is_directory(update));
    EXPECT_EQ(read_file(dir / "elsewhere/kept"), "kept");

    fs::remove(update);
    write_file(update, "plain");
    // A regular file is not removed; the result is an Io error ENOTDIR at the path.
    EXPECT_EQ(reset_directory(update).error(), PackageError::io(update, IoError::from_errno(ENOTDIR)));

    EXPECT_TRUE(reset_directory(dir / "new/parents/update"));
    EXPECT_TRUE(fs::is_directory(dir / "new/parents/update"));
}

}  // namespace
}  // namespace package::macos::update_release
