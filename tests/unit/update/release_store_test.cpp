/*
 * Tests the release store's helpers against a simulated host whose curl answers come from scripted
 * replies rather than the network. The helpers covered are percent encoding, per-kind upload
 * constants, fetch size limits, the private header file, uploads (put), downloads (fetch and
 * fetch_after_upload) and reading the store token from a CLI session. Most tests install a Network
 * or Appearing object on a ScriptedHost, then call one helper. They check the exact curl
 * arguments, the headers curl would send and the helper's result or error text. Most also check
 * that no temporary file is left in the working directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "packaging/macos/update/release_store.hpp"
#include "packaging/settings.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/failing_close.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::update_release {
namespace {

using testing::outcome;
using testing::read_file;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// A token that starts with the store's own prefix, so the store-ownership check passes; the
// session-token tests expect this exact value back.
const std::string TOKEN = std::string(settings::RELEASE_STORE_TOKEN_PREFIX) + "unitTestToken0001";
// The helpers name the header file after the running process, so the expected path is rebuilt here
// from getpid().
const std::string HEADER_NAME = fmt::format(".headers-{}", getpid());
// A feed URL on the release host; it has no .zip or .dmg ending, so fetch gives it the small
// limit.
const std::string URL = fmt::format("https://{}/mac-rust/updates/stable/appcast.xml", settings::RELEASE_HOST);

// One answer of the simulated network: the body curl writes to its -o file and the status.
struct Reply {
    // Whatever text the curl handler returns; the code under test trims it, so "200\n" and " 200 "
    // both count as 200.
    std::string status;
    std::optional<std::string> body;  // nothing: curl writes no file
};

// Answers curl runs in order from a queue, and keeps what each run's header file said.
struct Network {
    std::deque<Reply> replies;
    std::vector<std::string> headers;

    // Registers one curl handler for any argument list. Each call records the header file's
    // contents, takes the next reply and writes its body where curl's -o would.
    void install(ScriptedHost& host) {
        host.on("/usr/bin/curl", std::nullopt, [this](const Invocation& invocation) -> Result<std::string> {
            const auto& a = invocation.arguments;
            // A header argument of the form -H @path names a file; it is read during the call
            // because the helper deletes it once curl returns.
            for (std::size_t i = 0; i + 1 < a.size(); ++i)
                if (a[i] == "-H" && a[i + 1].starts_with("@")) headers.push_back(read_file(a[i + 1].substr(1)));
            // Running out of replies shows up as a command error, so a test that runs curl more
            // often than scripted fails loudly.
            if (replies.empty()) return std::unexpected(PackageError::command("/usr/bin/curl", "no reply left"));
            Reply reply = replies.front();
            replies.pop_front();
            if (reply.body) write_file(a[a.size() - 4], *reply.body);
            return reply.status;
        });
    }
};

// Returns the directory's entry names sorted, so tests can compare them to a fixed list or check
// that nothing is left behind.
std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PercentEncoding, KeepsUnreservedBytesOnly) {
    // Slashes are encoded too, so the whole pathname travels as one query value.
    EXPECT_EQ(percent_encoded("mac-rust/updates/stable/appcast.xml"), "mac-rust%2Fupdates%2Fstable%2Fappcast.xml");
    // Only letters, digits and ~ _ . - stay as they are; a space becomes %20, not +.
    EXPECT_EQ(percent_encoded("a b~c_d.e-F9"), "a%20b~c_d.e-F9");
    // Each byte of a multi-byte UTF-8 character is encoded on its own, in upper-case hex.
    EXPECT_EQ(percent_encoded("\xc3\xa9?&="), "%C3%A9%3F%26%3D");
}

TEST(UploadKind, ConstantsByKind) {
    struct Row {
        UploadKind kind;
        std::string_view type;
        std::uint64_t age;
        bool overwrite;
    };
    // Archives and disk images are cached for 31536000 seconds (365 days) and may not be
    // overwritten; the feed is cached for 60 seconds and may be replaced.
    for (const Row& row : {Row{UploadKind::Archive, "application/zip", 31536000, false},
                           Row{UploadKind::DiskImage, "application/x-apple-diskimage", 31536000, false},
                           Row{UploadKind::Feed, "application/xml", 60, true}}) {
        EXPECT_EQ(content_type(row.kind), row.type);
        EXPECT_EQ(cache_max_age(row.kind), row.age);
        EXPECT_EQ(allow_overwrite(row.kind), row.overwrite);
    }
}

TEST(FetchLimit, ByEndingCaseSensitive) {
    // A .zip or .dmg ending gets 500 MiB (524288000 bytes); any other URL gets 1 MiB.
    EXPECT_EQ(fetch_limit("https://h/a.zip"), 524288000u);
    EXPECT_EQ(fetch_limit("https://h/a.dmg"), 524288000u);
    // The ending match is case-sensitive, so .ZIP falls back to the 1 MiB limit.
    EXPECT_EQ(fetch_limit("https://h/a.ZIP"), 1048576u);
    EXPECT_EQ(fetch_limit("zip"), 1048576u);
    EXPECT_EQ(fetch_limit(URL), 1048576u);
}

TEST(HeaderFile, ReplacesAStaleFileAndIsPrivateAndRemoved) {
    TempDir dir;
    // A world-readable leftover with the same name must be replaced, not reused with its old mode.
    write_file(dir / HEADER_NAME, "stale", 0644);
    {
        auto file = HeaderFile::write(dir.path(), "a: b\n");
        ASSERT_TRUE(file) << file.error().text();
        EXPECT_EQ(file->argument(), "@" + (dir / HEADER_NAME));
        EXPECT_EQ(read_file(dir / HEADER_NAME), "a: b\n");
        struct stat status{};
        ASSERT_EQ(stat((dir / HEADER_NAME).c_str(), &status), 0);
        // The header file holds the bearer token, so only the owner may read or write it.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    // The file lives only as long as the HeaderFile object; leaving the block deletes it.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(HeaderFile, UnwritableDirectoryIsAnIoErrorAtThePath) {
    auto file = HeaderFile::write("/nonexistent-directory", "a: b\n");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), PackageError::Kind::Io);
    // The error's subject is the full file path, not only the directory that could not be written.
    EXPECT_EQ(file.error().subject(), "/nonexistent-directory/" + HEADER_NAME);
}

TEST(HeaderFile, AnErrorAtCloseIsAnIoErrorAtThePathAndLeavesNoFile) {
    TempDir dir;
    // Makes close fail for the header file only, so the write itself succeeds and the error can
    // only come from the close.
    testing::FailingClose failing([](const std::string& path) { return path.ends_with("/" + HEADER_NAME); });
    auto file = HeaderFile::write(dir.path(), "a: b\n");
    ASSERT_FALSE(file);
    // A failed close is reported as EIO at the file's path, and the half-written file is removed.
    EXPECT_EQ(file.error(), PackageError::io(dir / HEADER_NAME, IoError::from_errno(EIO)));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

struct PutCase {
    std::string name;
    UploadKind kind;
    Reply reply;
    std::string result;  // the URL, or the error text
};

// Prints only the case name, so gtest names failing rows without dumping the whole reply.
void PrintTo(const PutCase& c, std::ostream* out) { *out << c.name; }

class PutTable : public ::testing::TestWithParam<PutCase> {};

TEST_P(PutTable, SendsTheKindsHeadersAndReadsTheAnswer) {
    const PutCase& c = GetParam();
    TempDir dir;
    write_file(dir / "body", "bytes");
    ScriptedHost host;
    Network network;
    // Exactly one reply: put must run curl once and never retry.
    network.replies = {c.reply};
    network.install(host);
    // The pathname contains a space, so the request URL shows its percent encoding.
    const Upload upload{"mac-rust/updates/stable/a b.xml", dir / "body", c.kind};
    auto url = put(host, TOKEN, dir.path(), upload);
    // Success yields the URL from the JSON answer; failure yields the error text, so one column
    // covers both.
    EXPECT_EQ(url ? *url : url.error().text(), c.result);

    const std::string type(content_type(c.kind));
    // The header list is checked in full and in order; the type appears twice, as x-content-type
    // and content-type.
    ASSERT_EQ(network.headers.size(), 1u);
    EXPECT_EQ(network.headers[0],
              fmt::format("authorization: Bearer {}\nx-api-version: 12\nx-vercel-blob-access: public\n"
                          "x-add-random-suffix: 0\nx-allow-overwrite: {}\nx-content-type: {}\n"
                          "x-cache-control-max-age: {}\ncontent-type: {}\n",
                          TOKEN, c.kind == UploadKind::Feed ? 1 : 0, type, c.kind == UploadKind::Feed ? 60 : 31536000,
                          type));
    ASSERT_EQ(host.commands().size(), 1u);
    // The body is sent with --data-binary from the file, headers come from the header file and the
    // answer goes to store-response.json in the working directory. Redirects are refused and the
    // run is capped at 1800 seconds.
    EXPECT_EQ(host.recorded()[0].arguments,
              (std::vector<std::string>{"--silent", "--show-error", "--max-redirs", "0", "--max-time", "1800", "-X",
                                        "PUT", "--data-binary", "@" + (dir / "body"), "-H", "@" + (dir / HEADER_NAME),
                                        "-o", dir / "store-response.json", "-w", "%{http_code}",
                                        fmt::format("{}/?pathname=mac-rust%2Fupdates%2Fstable%2Fa%20b.xml",
                                                    settings::BLOB_UPLOAD_ENDPOINT)}));
    // curl runs with the inherited environment and no additions, and its stderr is not captured.
    EXPECT_TRUE(host.recorded()[0].environment.empty());
    EXPECT_FALSE(host.recorded()[0].clean_environment);
    EXPECT_FALSE(host.recorded()[0].capture_stderr);
    // Both the answer file and the header file are removed whatever the outcome, leaving only the
    // test's own body file.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"body"});
}

const std::string PATHNAME = "mac-rust/updates/stable/a b.xml";

INSTANTIATE_TEST_SUITE_P(
    Table, PutTable,
    ::testing::Values(
        PutCase{"feed", UploadKind::Feed, {"200\n", "{\"url\": \"https://h/x\"}"}, "https://h/x"},
        PutCase{"archive", UploadKind::Archive, {"200", "{\"url\": \"https://h/a.zip\"}"}, "https://h/a.zip"},
        PutCase{"disk_image", UploadKind::DiskImage, {" 200 ", "{\"url\": \"https://h/a.dmg\"}"}, "https://h/a.dmg"},
        PutCase{"created_is_refused", UploadKind::Feed, {"201", "{\"url\": \"https://h/x\"}\n"},
                "The store refused " + PATHNAME + " (HTTP 201): {\"url\": \"https://h/x\"}"},
        PutCase{"refusal_without_body", UploadKind::Feed, {"400", std::nullopt},
                "The store refused " + PATHNAME + " (HTTP 400): "},
        PutCase{"not_json", UploadKind::Feed, {"200", "stored"}, "The store answered " + PATHNAME + " without JSON"},
        PutCase{"url_a_number", UploadKind::Feed, {"200", "{\"url\": 5}"},
                "The store answered " + PATHNAME + " without a URL"},
        PutCase{"url_missing", UploadKind::Feed, {"200", "{}"}, "The store answered " + PATHNAME + " without a URL"}));

// The handler writes a partial answer file before failing, to show that put removes it and passes
// curl's error on unchanged.
TEST(Put, CurlFailureIsPassedOnAndLeavesNothing) {
    TempDir dir;
    ScriptedHost host;
    host.on("/usr/bin/curl", std::nullopt, [&](const Invocation& invocation) -> Result<std::string> {
        // Index 13 is the -o path in put's argument list.
        write_file(invocation.arguments[13], "partial");
        return std::unexpected(PackageError::command("/usr/bin/curl", "exit status: 28"));
    });
    TempDir source;
    write_file(source / "a.zip", "zip");
    auto url = put(host, TOKEN, dir.path(), Upload{"a.zip", source / "a.zip", UploadKind::Archive});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), PackageError::command("/usr/bin/curl", "exit status: 28"));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The body file is checked before curl runs, so a missing file is an Io error at its path and no
// command is recorded.
TEST(Put, UnreadableBodyFileIsRefusedBeforeCurl) {
    TempDir dir;
    ScriptedHost host;
    auto url = put(host, TOKEN, dir.path(), Upload{"a.zip", dir / "missing", UploadKind::Archive});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(url.error().subject(), dir / "missing");
    EXPECT_TRUE(host.recorded().empty());
    EXPECT_TRUE(names_in(dir.path()).empty());
}

struct FetchCase {
    std::string name;
    std::string url;
    Reply reply;
    std::string result;  // "bytes", "absent", or the error text
};

void PrintTo(const FetchCase& c, std::ostream* out) { *out << c.name; }

class FetchTable : public ::testing::TestWithParam<FetchCase> {};

// Each row decides one of three outcomes: the bytes, absent (404) or an error. The output file
// already holds "old" to show that stale bytes are never returned.
TEST_P(FetchTable, StatusAndSizeDecide) {
    const FetchCase& c = GetParam();
    TempDir dir;
    write_file(dir / "out", "old");
    ScriptedHost host;
    Network network;
    network.replies = {c.reply};
    network.install(host);
    auto bytes = fetch(host, c.url, dir / "out");
    // Folds the three outcomes into one string: the error text, "bytes" or "absent".
    const std::string seen = !bytes ? bytes.error().text() : *bytes ? "bytes" : "absent";
    EXPECT_EQ(seen, c.result);
    if (bytes && *bytes) {
        EXPECT_EQ(**bytes, *c.reply.body);
    }
    // Fetch sends Cache-Control: no-cache, caps the run at 300 seconds and refuses redirects.
    EXPECT_EQ(host.recorded()[0].arguments,
              (std::vector<std::string>{"--silent", "--show-error", "--max-redirs", "0", "--max-time", "300", "-H",
                                        "Cache-Control: no-cache", "-o", dir / "out", "-w", "%{http_code}", c.url}));
}

// Exactly 1 MiB, the small limit, so MiB passes and MiB + "f" is one byte over.
const std::string MiB(1048576, 'f');

// A zip may exceed 1 MiB. A zip with no output file fails the size check, so the stale "old" bytes
// are not read. A 404 is absent even with a body, and any other status, including 301, is an
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, FetchTable,
    ::testing::Values(
        FetchCase{"feed", URL, {"200", "<rss/>"}, "bytes"},
        FetchCase{"feed_at_limit", URL, {"200", MiB}, "bytes"},
        FetchCase{"feed_over_limit", URL, {"200", MiB + "f"}, URL + " answered with an unexpected size"},
        FetchCase{"upper_case_zip_is_small", "https://h/a.ZIP", {"200", MiB + "f"},
                  "https://h/a.ZIP answered with an unexpected size"},
        FetchCase{"zip_over_a_mebibyte", "https://h/a.zip", {"200", MiB + "f"}, "bytes"},
        FetchCase{"zip_empty", "https://h/a.zip", {"200", std::nullopt}, "https://h/a.zip answered with an unexpected size"},
        FetchCase{"not_found", URL, {"404", "gone"}, "absent"},
        FetchCase{"server_error", URL, {"500\n", "oops"}, URL + " answered HTTP 500"},
        FetchCase{"moved", URL, {"301", std::nullopt}, URL + " answered HTTP 301"}));

// A 404 without a body still leaves no file, which shows fetch deletes the old output before curl
// runs.
TEST(Fetch, RemovesTheOldOutputFirst) {
    TempDir dir;
    write_file(dir / "out", "old");
    ScriptedHost host;
    Network network;
    network.replies = {{"404", std::nullopt}};
    network.install(host);
    EXPECT_EQ(*fetch(host, URL, dir / "out"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// A host whose object appears at the given request (0: never), sleeping through the script.
struct Appearing {
    // Which request, counting from 1, finds the object; 0 means it never appears.
    int present_at;
    int requests = 0;
    int sleeps = 0;

    void install(ScriptedHost& host) {
        host.on("/usr/bin/curl", std::nullopt, [this](const Invocation& invocation) -> Result<std::string> {
            ++requests;
            // Every request except the chosen one answers 404, so fetch reports absence and the
            // wait goes on.
            if (requests != present_at) return std::string("404");
            // Index 9 is the -o path in fetch's argument list.
            write_file(invocation.arguments[9], "object");
            return std::string("200");
        });
        // Only sleep 5 is scripted, so a different delay would fail as an unscripted command.
        host.on("/bin/sleep", std::vector<std::string>{"5"}, [this](const Invocation&) -> Result<std::string> {
            ++sleeps;
            return std::string();
        });
    }
};

// fetch_after_upload makes at most 18 requests with a 5-second sleep between each pair. An object
// at request 1 needs no sleep, one at 18 needs 17, and one at 19 is never reached.
TEST(FetchAfterUpload, WaitsUpToSeventeenTimes) {
    struct Row {
        int present_at;
        int sleeps;
        std::string result;
    };
    const std::string missing =
        URL + " has not appeared on the release host; inspect the store before publishing again";
    for (const Row& row : {Row{1, 0, "object"}, Row{2, 1, "object"}, Row{18, 17, "object"}, Row{0, 17, missing},
                           Row{19, 17, missing}}) {
        TempDir dir;
        ScriptedHost host;
        Appearing store{row.present_at};
        store.install(host);
        auto bytes = fetch_after_upload(host, URL, dir / "out");
        EXPECT_EQ(bytes ? *bytes : bytes.error().text(), row.result) << row.present_at;
        EXPECT_EQ(store.sleeps, row.sleeps) << row.present_at;
        // Requests are always one more than sleeps: the wait never ends with a sleep.
        EXPECT_EQ(store.requests, row.sleeps + 1) << row.present_at;
    }
}

// Both a failing sleep and a non-404 status end the wait at once and pass that error on unchanged.
TEST(FetchAfterUpload, FailedSleepOrFetchEndsTheWait) {
    TempDir dir;
    ScriptedHost host;
    host.on("/usr/bin/curl", std::nullopt, [](const Invocation&) -> Result<std::string> { return std::string("404"); });
    host.fail("/bin/sleep", {"5"}, PackageError::command("/bin/sleep", "exit status: 1"));
    auto bytes = fetch_after_upload(host, URL, dir / "out");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), PackageError::command("/bin/sleep", "exit status: 1"));

    ScriptedHost failing;
    Network network;
    network.replies = {{"404", std::nullopt}, {"500", std::nullopt}};
    network.install(failing);
    failing.answer("/bin/sleep", {"5"}, "");
    // The first request gets 404 and sleeps, then the second gets 500, which is returned instead
    // of retrying.
    EXPECT_EQ(outcome(fetch_after_upload(failing, URL, dir / "out")), URL + " answered HTTP 500");
}

// A home with the hosting CLI's session file.
struct Home {
    TempDir dir;
    // The session file sits under Library/Application Support in the given home, in the hosting
    // CLI's folder.
    std::string session = dir / fmt::format("Library/Application Support/{}/auth.json", settings::HOSTING_CLI_FOLDER);
    explicit Home(const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(session).parent_path());
        write_file(session, text);
    }
};

struct TokenCase {
    std::string name;
    std::string session;
    std::vector<Reply> replies;
    std::string result;  // the token, or the error text
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class TokenTable : public ::testing::TestWithParam<TokenCase> {};

// A well-formed session whose token passes the shape checks, so the token request is made.
const std::string SESSION = R"({"token": "session-token-1234"})";
// The advice given when the session has no usable token. A missing home gives a differently worded
// message.
const std::string SIGN_IN = "Sign in with the Vercel CLI, or set BLOB_READ_WRITE_TOKEN";

// Builds the JSON object the token endpoint answers with: a key and its value.
std::string variable(std::string_view key, std::string_view value) {
    return fmt::format(R"({{"key": "{}", "value": "{}"}})", key, value);
}

// Each row sets the session file's text and the endpoint's replies. An empty reply list means
// session_token must refuse before running curl.
TEST_P(TokenTable, RulesInOrderAndNothingLeftBehind) {
    const TokenCase& c = GetParam();
    Home home(c.session);
    TempDir dir;
    ScriptedHost host;
    Network network;
    network.replies = {c.replies.begin(), c.replies.end()};
    network.install(host);
    // The third argument is the working directory, where the header file and the answer folder are
    // made.
    auto token = session_token(host, home.dir.path(), dir.path());
    EXPECT_EQ(token ? *token : token.error().text(), c.result);
    EXPECT_TRUE(names_in(dir.path()).empty());
    if (c.replies.empty()) {
        EXPECT_TRUE(host.recorded().empty());
        return;
    }
    // The session token reaches curl only through the header file.
    ASSERT_EQ(network.headers, std::vector<std::string>{"authorization: Bearer session-token-1234\n"});
    const auto& a = host.recorded()[0].arguments;
    // The answer goes into a per-process .token-<pid> folder inside the working directory, which
    // is removed afterwards.
    const std::string answer = dir / fmt::format(".token-{}/token-response.json", getpid());
    EXPECT_EQ(a, (std::vector<std::string>{"--silent", "--show-error", "--max-redirs", "0", "--max-time", "60", "-H",
                                           "@" + (dir / HEADER_NAME), "-o", answer, "-w", "%{http_code}",
                                           std::string(settings::HOSTING_TOKEN_ENDPOINT)}));
    // The session token must not appear in any argument.
    for (const auto& argument : a) EXPECT_EQ(argument.find("session-token-1234"), std::string::npos);
}

// A session that is not JSON is unreadable. A missing token, a number, a ten-byte string, or one
// with a space or control character all get the sign-in advice. For a 403 the answer body is left
// out of the error. The key must be the store token's variable, the value must be present, and it
// must belong to the release store.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenTable,
    ::testing::Values(
        TokenCase{"answered", SESSION, {{"200", variable("BLOB_READ_WRITE_TOKEN", TOKEN)}}, TOKEN},
        TokenCase{"session_not_json", "{", {}, "The Vercel session file is unreadable"},
        TokenCase{"session_without_token", "{}", {}, SIGN_IN},
        TokenCase{"session_token_a_number", R"({"token": 12345678901})", {}, SIGN_IN},
        TokenCase{"session_token_ten_bytes", R"({"token": "0123456789"})", {}, SIGN_IN},
        TokenCase{"session_token_eleven_bytes", R"({"token": "session-token-1234"})",
                  {{"200", variable("BLOB_READ_WRITE_TOKEN", TOKEN)}}, TOKEN},
        TokenCase{"session_token_with_space", R"({"token": "session token"})", {}, SIGN_IN},
        TokenCase{"session_token_with_control", R"({"token": "session\ttoken"})", {}, SIGN_IN},
        TokenCase{"forbidden_hides_the_answer", SESSION, {{"403", "{\"error\": \"secret detail\"}"}},
                  "The release store token could not be read from Vercel (HTTP 403)"},
        TokenCase{"answer_not_json", SESSION, {{"200", "token"}}, "Vercel answered without JSON"},
        TokenCase{"answer_empty", SESSION, {{"200", std::nullopt}}, "Vercel answered without JSON"},
        TokenCase{"other_variable", SESSION, {{"200", variable("OTHER", TOKEN)}},
                  "Vercel answered with a different variable"},
        TokenCase{"without_value", SESSION, {{"200", R"({"key": "BLOB_READ_WRITE_TOKEN"})"}},
                  "Vercel answered without the token"},
        TokenCase{"value_of_another_store", SESSION,
                  {{"200", variable("BLOB_READ_WRITE_TOKEN", "vercel_blob_rw_OtherStore000001_abcdefgh")}},
                  "The Blob token does not belong to the release store"}));

// Without a home directory, no session file is read and no command runs.
TEST(SessionToken, WithoutHomeNothingIsRead) {
    TempDir dir;
    ScriptedHost host;
    EXPECT_EQ(outcome(session_token(host, std::nullopt, dir.path())),
              "Set BLOB_READ_WRITE_TOKEN, or sign in with the Vercel CLI");
    EXPECT_TRUE(host.recorded().empty());
}

// A home without the session file gives an Io error whose subject is the expected file path.
TEST(SessionToken, MissingSessionFileIsAnIoErrorAtItsPath) {
    TempDir home;
    TempDir dir;
    ScriptedHost host;
    auto token = session_token(host, home.path(), dir.path());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(token.error().subject(),
              home / fmt::format("Library/Application Support/{}/auth.json", settings::HOSTING_CLI_FOLDER));
}

// Checks from inside the curl handler, while the files exist, that the answer file is mode 0600
// and its folder 0700.
TEST(SessionToken, AnswerFileIsPrivateWhileCurlRunsAndGoneOnFailure) {
    Home home(SESSION);
    TempDir dir;
    // A stale header file is present, to show it is replaced and then removed.
    write_file(dir / HEADER_NAME, "stale");
    ScriptedHost host;
    unsigned file_mode = 0;
    unsigned folder_mode = 0;
    host.on("/usr/bin/curl", std::nullopt, [&](const Invocation& invocation) -> Result<std::string> {
        const std::string& answer = invocation.arguments[9];
        struct stat status{};
        // lstat with S_ISREG/S_ISDIR makes a link in place of the file or folder leave the
        // recorded mode at 0 and fail the check.
        if (lstat(answer.c_str(), &status) == 0 && S_ISREG(status.st_mode)) file_mode = status.st_mode & 07777;
        if (lstat(std::filesystem::path(answer).parent_path().c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            folder_mode = status.st_mode & 07777;
        return std::unexpected(PackageError::command("/usr/bin/curl", "exit status: 35"));
    });
    EXPECT_EQ(session_token(host, home.dir.path(), dir.path()).error(),
              PackageError::command("/usr/bin/curl", "exit status: 35"));
    EXPECT_EQ(file_mode, 0600u);
    EXPECT_EQ(folder_mode, 0700u);
    // After curl fails, the answer folder, the answer file and the header file are all gone.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace package::macos::update_release
