// The qualified Intel build: the metadata graph, the build-script proof and the whole step
// through a scripted host.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/native/ort_input.hpp"
#include "packaging/settings.hpp"
#include "tests/support/ort_fixture.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::ort_input {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedHost;
using testing::TempDir;
using Json = nlohmann::json;

// Forty hex characters, returned by the scripted git as HEAD.
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
// These are the five link libraries the build-script proof expects, each exactly once.
const std::string LIBRARIES =
    "cargo:rustc-link-lib=static=onnxruntime\ncargo:rustc-link-lib=c++\ncargo:rustc-link-lib=framework=Foundation\n"
    "cargo:rustc-link-lib=framework=CoreML\ncargo:rustc-link-lib=clang_rt.osx\n";

// This is the output an ort-sys build script leaves when given a directory: one rerun trigger, one
// native search path naming that directory, then the libraries.
std::string directives(const std::string& directory) {
    return "cargo:rerun-if-env-changed=ORT_LIB_PATH\ncargo:rustc-link-search=native=" + directory + "\n" + LIBRARIES;
}

Json metadata() {
    // VESK_SOURCE_DIR comes from the build, so the fixture is found whatever the working
    // directory.
    const std::string text =
        testing::read_file(std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/cargo-metadata/vesk-x86_64.json");
    // Every @UPPER_CASE@ placeholder becomes /checkout before parsing, so the fixture holds
    // concrete paths.
    return Json::parse(std::regex_replace(text, std::regex("@[A-Z_]+@"), "/checkout"));
}

// Metadata graph.

Json& node_of(Json& document, const std::string& name) {
    // Matching "#name@" in the node id keeps "ort" from also matching "ort-sys", because the '@'
    // must follow the name directly.
    for (Json& node : document["resolve"]["nodes"])
        if (node["id"].get<std::string>().find("#" + name + "@") != std::string::npos) return node;
    // Throwing fails the test when a case names a node the fixture lacks.
    throw std::runtime_error("no node " + name);
}

// This applies the checks in order. TRY returns the first error, so each refusal carries the
// sentence of the first check that fails.
Status graph_checks(const Json& document) {
    const std::string_view registry = settings::ORT_REGISTRY_SOURCE;
    const std::string_view speakrs_source = settings::SPEAKRS_SOURCE;
    // A node is found by name, version and package source, so another version or source fails
    // here.
    const Json ort = TRY(graph_node(document, "ort", "2.0.0-rc.13", registry));
    const Json ort_sys = TRY(graph_node(document, "ort-sys", "2.0.0-rc.13", registry));
    const Json speakrs = TRY(graph_node(document, "speakrs", "0.5.0", speakrs_source));
    // The feature set must match exactly: nothing missing, nothing extra, nothing repeated.
    TRY_VOID(exact_features(ort, {"copy-dylibs", "default", "download-binaries", "ndarray", "std", "tls-native",
                                  "tracing"}));
    TRY_VOID(exact_features(ort_sys, {"__tls", "copy-dylibs", "download-binaries", "std", "tls-native"}));
    // Finally, speakrs must reach ort through a normal dependency edge, not a dev or build one.
    return normal_edge(speakrs, ort);
}

TEST(MetadataGraph, TheFixtureGraphIsQualified) { EXPECT_TRUE(graph_checks(metadata())); }

// One change to the parsed metadata and the refusal sentence it must produce.
struct GraphCase {
    std::string name;
    std::function<void(Json&)> change;
    std::string message;
};

class MetadataGraphRefuses : public ::testing::TestWithParam<GraphCase> {};

TEST_P(MetadataGraphRefuses, WithItsSentence) {
    Json document = metadata();
    GetParam().change(document);
    EXPECT_EQ(graph_checks(document).error(), PackageError::invalid(GetParam().message));
}

const std::string FEATURES = "Native feature graph differs from the qualified static route";
const std::string SOURCE = "Qualified native input requires the exact pinned package source";
const std::string NOT_NORMAL = "Qualified static runtime is not a normal application dependency";
INSTANTIATE_TEST_SUITE_P(
    Table, MetadataGraphRefuses,
    ::testing::Values(
        GraphCase{"missing_feature", [](Json& d) { node_of(d, "ort")["features"].erase(10); }, FEATURES},
        GraphCase{"repeated_feature",
                  [](Json& d) {
                      // Taking one feature out and adding "std" keeps the count equal but repeats
                      // an entry, so only a duplicate check refuses it.
                      auto& f = node_of(d, "ort")["features"];
                      f.erase(0);
                      f.push_back("std");
                  },
                  FEATURES},
        GraphCase{"extra_feature", [](Json& d) { node_of(d, "ort-sys")["features"].push_back("cuda"); }, FEATURES},
        GraphCase{"feature_not_text", [](Json& d) { node_of(d, "ort-sys")["features"][0] = 17; }, FEATURES},
        GraphCase{"features_absent", [](Json& d) { node_of(d, "ort").erase("features"); }, "ort-sys features are absent"},
        GraphCase{"development_edge",
                  [](Json& d) { node_of(d, "speakrs")["deps"][0]["dep_kinds"] = Json::parse(R"([{"kind":"dev"}])"); },
                  NOT_NORMAL},
        GraphCase{"build_edge",
                  [](Json& d) { node_of(d, "speakrs")["deps"][0]["dep_kinds"] = Json::parse(R"([{"kind":"build"}])"); },
                  NOT_NORMAL},
        GraphCase{"kind_missing",
                  [](Json& d) { node_of(d, "speakrs")["deps"][0]["dep_kinds"] = Json::parse(R"([{"target":null}])"); },
                  NOT_NORMAL},
        GraphCase{"no_kinds", [](Json& d) { node_of(d, "speakrs")["deps"][0]["dep_kinds"] = Json::array(); }, NOT_NORMAL},
        GraphCase{"no_deps", [](Json& d) { node_of(d, "speakrs").erase("deps"); }, "Native dependency edge is missing"},
        GraphCase{"two_ort_versions",
                  [](Json& d) {
                      // The copied package differs only in version. A second resolution of the
                      // same name makes the source check fail.
                      Json other = d["packages"][1];
                      other["version"] = "2.0.0-rc.12";
                      d["packages"].push_back(other);
                  },
                  SOURCE},
        GraphCase{"other_source", [](Json& d) { d["packages"][2]["source"] = "registry+https://mirror.invalid/index"; },
                  SOURCE},
        GraphCase{"speakrs_other_revision",
                  [](Json& d) { d["packages"][4]["version"] = "0.5.1"; }, SOURCE},
        GraphCase{"no_packages", [](Json& d) { d.erase("packages"); }, "Cargo metadata has no packages"},
        GraphCase{"no_graph", [](Json& d) { d["resolve"] = nullptr; }, "Cargo metadata has no feature graph"},
        GraphCase{"node_absent",
                  [](Json& d) { d["resolve"]["nodes"].erase(1); }, "Native package resolution is absent or ambiguous"},
        GraphCase{"node_twice",
                  [](Json& d) { d["resolve"]["nodes"].push_back(d["resolve"]["nodes"][1]); },
                  "Native package resolution is absent or ambiguous"}),
    [](const auto& info) { return info.param.name; });

// Build-script outputs.

class LinkDirectives : public ::testing::Test {
public:
    // The empty build directory exists before any case runs, so the "none" case scans a real but
    // empty directory.
    void SetUp() override { fs::create_directories(build_); }
    // This mirrors cargo's layout, with one directory per build-script run holding a file named
    // output.
    void output(const std::string& entry, const std::string& text) {
        fs::create_directories(build_ + "/" + entry);
        testing::write_file(build_ + "/" + entry + "/output", text);
    }
    // The proof searches build_ for the one ort-sys output whose directives name directory_.
    Result<Json> proof() const { return link_directives(build_, directory_); }

    TempDir dir_;
    std::string build_ = dir_ / "build";
    std::string directory_ = dir_ / "inputs/ort-intel-1-2";
};

const std::string STALE = "Missing, stale or ambiguous qualified ort-sys build output; use a fresh task-owned target";
const std::string UNPROVED = "Actual ort-sys build output does not prove the qualified static input and prerequisites";

// 0000 names an earlier run's directory and 2222 has no output, so both are skipped. serde's
// link_error is ignored because only ort-sys entries count.
TEST_F(LinkDirectives, TakesThisRunsOutputAndSkipsOthers) {
    output("ort-sys-0000", directives(dir_ / "inputs/ort-intel-1-1"));
    output("ort-sys-1111", directives(directory_));
    fs::create_directories(build_ + "/ort-sys-2222");  // the compiled script: no output
    output("serde-3333", "cargo:rustc-cfg=link_error\n");
    auto found = proof();
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ((*found)["path"], build_ + "/ort-sys-1111/output");
    EXPECT_EQ((*found)["directives"], directives(directory_));
    // The proof has three keys. Its sha256 is 64 hex characters, one SHA-256 digest of the output.
    EXPECT_EQ((*found)["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(found->size(), 3u);
}

TEST_F(LinkDirectives, CarriageReturnsEndLines) {
    // CRLF line endings are accepted as well as LF.
    output("ort-sys-1111", std::regex_replace(directives(directory_), std::regex("\n"), "\r\n"));
    EXPECT_TRUE(proof());
}

struct DirectiveCase {
    std::string name;
    std::function<void(LinkDirectives&, const std::string& directory)> arrange;
    std::string message;
};

// The parameters ride on the same fixture, so each case can write outputs with output().
class LinkDirectivesRefuse : public LinkDirectives, public ::testing::WithParamInterface<DirectiveCase> {};

TEST_P(LinkDirectivesRefuse, WithItsSentence) {
    GetParam().arrange(*this, directory_);
    EXPECT_EQ(proof().error().text(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkDirectivesRefuse,
    ::testing::Values(
        DirectiveCase{"none", [](LinkDirectives&, const std::string&) {}, STALE},
        DirectiveCase{"only_stale", [](LinkDirectives& t, const std::string& d) { t.output("ort-sys-0", directives(d + "x")); },
                      STALE},
        DirectiveCase{"two_proofs",
                      [](LinkDirectives& t, const std::string& d) {
                          // Two outputs that both match are ambiguous, so the proof refuses rather
                          // than pick one.
                          t.output("ort-sys-0", directives(d));
                          t.output("ort-sys-1", directives(d));
                      },
                      STALE},
        DirectiveCase{"sixth_library",
                      [](LinkDirectives& t, const std::string& d) {
                          t.output("ort-sys-0", directives(d) + "cargo:rustc-link-lib=dylib=onnxruntime\n");
                      },
                      UNPROVED},
        DirectiveCase{"library_twice",
                      [](LinkDirectives& t, const std::string& d) {
                          // CoreML now appears twice, so the count is still five but the set is
                          // not the proved one.
                          t.output("ort-sys-0", std::regex_replace(directives(d), std::regex("c\\+\\+"),
                                                                   "framework=CoreML"));
                      },
                      UNPROVED},
        DirectiveCase{"second_search",
                      [](LinkDirectives& t, const std::string& d) {
                          t.output("ort-sys-0", directives(d) + "cargo:rustc-link-search=native=/usr/local/lib\n");
                      },
                      UNPROVED},
        DirectiveCase{"link_error",
                      [](LinkDirectives& t, const std::string& d) {
                          // A link_error cfg inside an ort-sys output voids the proof, while the
                          // same line in serde's output was ignored.
                          t.output("ort-sys-0", directives(d) + "cargo:rustc-cfg=link_error\n");
                      },
                      UNPROVED},
        DirectiveCase{"oversized_stale",
                      [](LinkDirectives& t, const std::string& d) {
                          // Every ort-sys output is read under the bound, so an oversized stale
                          // one fails the whole scan even though a matching one exists.
                          t.output("ort-sys-0", std::string(262'145, '\n'));  // one byte over 256 KiB
                          t.output("ort-sys-1", directives(d));
                      },
                      "Qualified input must be a bounded nonempty regular file"},
        DirectiveCase{"stale_not_utf8",
                      [](LinkDirectives& t, const std::string& d) {
                          // "cargo:warning=" is 14 bytes, so the byte that is not UTF-8 sits at
                          // index 14.
                          t.output("ort-sys-0", "cargo:warning=\xff\n");
                          t.output("ort-sys-1", directives(d));
                      },
                      "invalid utf-8 sequence of 1 bytes from index 14"},
        DirectiveCase{"linked_entry",
                      [](LinkDirectives& t, const std::string& d) {
                          t.output("elsewhere", directives(d));
                          // An entry that is a symlink to a directory is refused, and so is a
                          // plain file below.
                          fs::create_directory_symlink(t.build_ + "/elsewhere", t.build_ + "/ort-sys-0");
                      },
                      "ort-sys output directory is not regular"},
        DirectiveCase{"file_entry",
                      [](LinkDirectives& t, const std::string&) { testing::write_file(t.build_ + "/ort-sys-0", "x"); },
                      "ort-sys output directory is not regular"}),
    [](const auto& info) { return info.param.name; });

TEST(LinkDirectivesBound, ManyEntriesAreRefused) {
    TempDir dir;
    // Writing 4097 files, numbered 0 through 4096, goes one past a 4096-entry inventory.
    for (int i = 0; i <= 4096; ++i) testing::write_file(dir / ("f" + std::to_string(i)), "");
    EXPECT_EQ(link_directives(dir.path(), "/d").error().text(), "Native build output inventory exceeds its bound");
}

// The whole step.

class QualifiedBuild : public ::testing::Test {
protected:
    // The scripted host answers only these exact argument lists: a clean git status, HEAD, and
    // offline locked metadata for the Intel target.
    void SetUp() override {
        settings_.target = dir_ / "target";
        settings_.architecture = Architecture::x86_64;
        settings_.ort_input = testing::copy_ort_fixture(dir_ / "input");
        host_.answer("git", {"-C", root_, "status", "--porcelain", "--untracked-files=normal"}, "");
        host_.answer("git", {"-C", root_, "rev-parse", "--verify", "HEAD"}, COMMIT + "\n");
        host_.answer("cargo",
                     {"metadata", "--format-version", "1", "--locked", "--offline", "--filter-platform",
                      "x86_64-apple-darwin", "--manifest-path", root_ + "/Cargo.toml"},
                     metadata().dump());
    }

    // dx leaves the ort-sys output naming the ORT_LIB_PATH it was given, then `after` runs.
    void compile(std::function<Result<std::string>(const std::string& library)> after = {}) {
        // This is cargo's build directory for the Intel target under the configured target.
        const std::string build = settings_.target + "/x86_64-apple-darwin/debug/build/ort-sys-5a5a";
        host_.on("dx", std::nullopt, [build, after](const Invocation& invocation) -> Result<std::string> {
            // The last environment entry is taken as ORT_LIB_PATH, which relies on the variable
            // being appended last. The receipt test checks that order.
            const std::string library = invocation.environment.back().second;
            fs::create_directories(build);
            testing::write_file(build + "/output", directives(library));
            // When given, `after` runs once the output exists and decides dx's result, so it can
            // tamper with the copy or fail.
            if (after) return after(library);
            return std::string("Bundled\n");
        });
    }

    // This is the accepted dx shape, with CARGO_TARGET_DIR as its only variable.
    Invocation command() const {
        return {"dx", {"bundle", "--macos", "--locked", "--target", "x86_64-apple-darwin"},
                {{"CARGO_TARGET_DIR", settings_.target}}, false, false};
    }

    Result<std::optional<Json>> build(Invocation invocation) {
        return build_with_pins(host_, root_, settings_, std::move(invocation));
    }

    // These are the program names in call order, used to see how far a run got.
    std::vector<std::string> programs() const {
        std::vector<std::string> names;
        for (const auto& invocation : host_.recorded()) names.push_back(invocation.program);
        return names;
    }

    TempDir dir_;
    std::string root_ = dir_ / "vesk";
    BuildSettings settings_;
    ScriptedHost host_;
};

TEST_F(QualifiedBuild, ArmAndDefaultBuildsRunOnceUnchanged) {
    // For arm64 and for no architecture the pins are skipped. dx runs once with its environment
    // untouched and the receipt is empty.
    for (std::optional<Architecture> architecture : {std::optional(Architecture::arm64), std::optional<Architecture>()}) {
        // A fresh host is scripted for dx alone, so each architecture's run is counted from zero.
        ScriptedHost host;
        host.answer("dx", command().arguments, "ok");
        settings_.architecture = architecture;
        auto receipt = build_with_pins(host, root_, settings_, command());
        ASSERT_TRUE(receipt) << receipt.error().text();
        EXPECT_FALSE(*receipt);
        ASSERT_EQ(host.recorded().size(), 1u);
        EXPECT_EQ(host.recorded()[0].environment, command().environment);
    }
}

TEST_F(QualifiedBuild, ReturnsTheReceiptOfTheBoundRun) {
    compile();
    auto receipt = build(command());
    ASSERT_TRUE(receipt) << receipt.error().text();
    ASSERT_TRUE(*receipt);
    const Json& r = **receipt;
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    // The receipt has eight keys, listed in sorted order.
    EXPECT_EQ(keys, (std::vector<std::string>{"archive_bytes", "archive_sha256", "child_output", "descriptor_sha256",
                                              "execution_verified", "link_output", "private_archive", "producer"}));
    EXPECT_EQ(r["child_output"], "Bundled\n");
    // git status and rev-parse come first, then cargo metadata, and dx runs last.
    EXPECT_EQ(programs(), (std::vector<std::string>{"git", "git", "cargo", "dx"}));
    const Invocation& ran = host_.recorded().back();
    const std::string library = fs::path(r["private_archive"].get<std::string>()).parent_path().string();
    // ORT_LIB_PATH is appended after CARGO_TARGET_DIR and names the directory holding the private
    // archive.
    EXPECT_EQ(ran.environment, (Environment{{"CARGO_TARGET_DIR", settings_.target}, {"ORT_LIB_PATH", library}}));
    EXPECT_EQ(r["link_output"]["directives"], directives(library));
}

TEST_F(QualifiedBuild, ADirtyCheckoutStopsAfterGit) {
    ScriptedHost host;
    // Any porcelain output counts as dirty. The run stops after the two git calls and neither
    // cargo nor dx runs.
    host.answer("git", {"-C", root_, "status", "--porcelain", "--untracked-files=normal"}, " M src/main.rs\n");
    host.answer("git", {"-C", root_, "rev-parse", "--verify", "HEAD"}, COMMIT);
    EXPECT_EQ(build_with_pins(host, root_, settings_, command()).error().text(),
              "Qualified Intel builds require exact clean source");
    EXPECT_EQ(host.recorded().size(), 2u);
}

TEST_F(QualifiedBuild, NoDescriptorStopsBeforeMetadata) {
    settings_.ort_input.reset();
    EXPECT_EQ(build(command()).error().text(), "Set VESK_ORT_INTEL_INPUT to the qualified Intel ONNX descriptor");
    // A missing descriptor is reported after the git checks but before cargo metadata runs.
    EXPECT_EQ(programs(), (std::vector<std::string>{"git", "git"}));
}

TEST_F(QualifiedBuild, AnOverrideOfTheCommandIsRefusedBeforeItRuns) {
    // Both an ORT_LIB_PATH given by the caller and an empty ORT_CXX_STDLIB are refused after
    // metadata and before dx.
    for (const EnvironmentPair& extra : {EnvironmentPair{"ORT_LIB_PATH", "/x"}, EnvironmentPair{"ORT_CXX_STDLIB", ""}}) {
        compile();
        Invocation invocation = command();
        invocation.environment.push_back(extra);
        EXPECT_EQ(build(std::move(invocation)).error().text(), "Build invocation contains an ambient native override");
        EXPECT_EQ(programs().back(), "cargo") << extra.first;
    }
    // Each refused attempt had already made its private copy, which stays behind, so two
    // directories remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_.target + "/qualified-native-inputs"), {}), 2);
}

TEST_F(QualifiedBuild, AFailedRunIsJoinedWithAFailedReadback) {
    // dx fails and also adds a file, so both errors are reported in one message.
    compile([](const std::string& library) -> Result<std::string> {
        testing::write_file(library + "/extra", "x");
        return std::unexpected(PackageError::command("dx", "exit status: 101: "));
    });
    // The readback runs even after a failed command, and its error follows the command's after ";
    // native input readback also failed: ".
    EXPECT_EQ(build(command()).error().text(),
              "dx: exit status: 101: ; native input readback also failed: Private native archive or resolution "
              "directory changed");
}

TEST_F(QualifiedBuild, EachFailureAloneIsItsOwn) {
    compile([](const std::string&) -> Result<std::string> {
        return std::unexpected(PackageError::command("dx", "exit status: 101: "));
    });
    EXPECT_EQ(build(command()).error().text(), "dx: exit status: 101: ");
    ScriptedHost fresh;
    // Replacing the host clears its recordings and answers, and SetUp scripts them again for the
    // second half.
    host_ = fresh;
    SetUp();
    compile([](const std::string& library) -> Result<std::string> {
        testing::write_file(library + "/extra", "x");
        return std::string("ok");
    });
    // A successful dx whose copy was changed fails on the readback alone.
    EXPECT_EQ(build(command()).error().text(), "Private native archive or resolution directory changed");
}

TEST_F(QualifiedBuild, AnotherCommandShapeIsRefusedByTheBinding) {
    compile();
    Invocation invocation = command();
    // A joined target added beside the pair fails the binding, and dx never runs.
    invocation.arguments.push_back("--target=x86_64-apple-darwin");
    EXPECT_EQ(build(std::move(invocation)).error().text(),
              "Qualified ONNX input is bound only to the exact Intel build invocation");
    EXPECT_EQ(programs().back(), "cargo");
}

}  // namespace
}  // namespace package::macos::ort_input
