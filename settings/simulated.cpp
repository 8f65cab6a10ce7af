// Values that match the simulated Mac's fixtures, so pinned inputs and identities verify there.
#include "packaging/settings.hpp"

namespace package::settings {

// The four application identifiers are the same strings as in the release settings, so code keyed
// on bundle identity behaves the same here.
const std::string_view STORE_APP_IDENTIFIER = "app.vesk.mac";
const std::string_view DIRECT_APP_IDENTIFIER = "app.vesk.mac.direct";
// The tests write this identifier into Info.plist and into receipts to show that an app carrying
// it is refused the probe.
const std::string_view DEBUG_APP_IDENTIFIER = "app.vesk.mac.debug";
const std::string_view INSTALLER_IDENTIFIER = "app.vesk.mac.installer";
// This team identifier differs from the one in the release settings.
const std::string_view TEAM_IDENTIFIER = "SIMTEAM001";
// The first Ed25519 test vector's key, whose secret the simulated sign_update signs with.
const std::optional<std::string_view> UPDATE_PUBLIC_KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The flavour name distinguishes this settings set from the release one, which uses its own name.
const std::string_view FLAVOUR = "simulated";
// This names an environment variable, while the next three values are paths under the simulated
// Mac's state root.
const std::string_view INSTALL_STEP_VARIABLE = "VESK_INSTALL_STEP";
// The simulated Mac keeps its list of running applications in this file.
const std::string_view RUNNING_APPLICATIONS_STATE = "/var/lib/vesk-simulated/root/workspace/running-applications.json";
// This is the shared Applications folder inside the simulated state root, not the host's own
// folder.
const std::string_view SHARED_APPLICATIONS = "/var/lib/vesk-simulated/root/Applications";
// The simulated Mac's window list lives at this path.
const std::string_view WINDOW_SERVER_STATE = "/var/lib/vesk-simulated/root/WindowServer/windows";
// The release host and the token prefix carry a simulated store name, so they differ from the
// release values.
const std::string_view RELEASE_HOST = "simveskstore0001.public.blob.vercel-storage.com";
const std::string_view RELEASE_STORE_TOKEN_PREFIX = "vercel_blob_rw_SimVeskStore0001_";
// The site address differs from the release value.
const std::string_view PRODUCT_WEBSITE_URL = "https://www.simulated.vesk.app";
// The upload and token endpoints use the reserved .test top-level domain, which does not resolve
// on the public internet.
const std::string_view BLOB_UPLOAD_ENDPOINT = "https://simveskstore0001.upload.vercel-storage.test";
// This folder name is the same as in the release settings.
const std::string_view HOSTING_CLI_FOLDER = "com.vercel.cli";
// The project, environment and team identifiers in this query are simulated ones.
const std::string_view HOSTING_TOKEN_ENDPOINT =
    "https://api.vercel.test/v1/projects/prj_SimVesk0001/env/env_SimBlobToken01?teamId=team_SimVesk0001";

// The simulated Mac serves upstream files from its state root (tests copy
// simulated-mac/fixtures/upstream there); each digest is that of the fixture file.
#define VESK_UPSTREAM "file:///var/lib/vesk-simulated/root/upstream/"
// The eight entries follow the release table's order, so code that reads an entry by position gets
// the same upstream file in either build. The file URLs point into the state root, so the fixtures
// must be copied there before any download is verified.
const PinnedDownload NATIVE_LICENSE_SOURCES[8] = {
    {VESK_UPSTREAM "onnxruntime/7e3a4785aaec23d91ff0a9c3cba66e8d88b9154a/LICENSE",
     "4a5a24b9029863dd0d6404cd0483b9aa67e9bca37523549275117b991614cc8c"},
    {VESK_UPSTREAM "onnxruntime/7e3a4785aaec23d91ff0a9c3cba66e8d88b9154a/ThirdPartyNotices.txt",
     "1c38710eb58e7fa8815bfba9687dbe517217b7cc9344f9ab42ff30c22948a381"},
    {VESK_UPSTREAM "llama.cpp/6187fe5a715e142e9a8f7e214a16df3e2aeb337e/LICENSE",
     "46cf3dc08aefa0d96a9511ead2e89b8415a2c798f25df0271eba5bc0f878b5f3"},
    {VESK_UPSTREAM "ort-artifacts/3aa4b0b403404147aec5c441ecb03d45ac1738c2/LICENSE",
     "1fb1577d111de778b511966cf4d7d14dcb89a64c4d83efba059e5a621936ebe5"},
    {VESK_UPSTREAM "FP16/0058d1088197836fc66a91f140d35ccec74fd6c9/LICENSE",
     "4695c08d87d2179bfcb5baf5ddd38c4c28e577958e541382fd401006e3dd892c"},
    {VESK_UPSTREAM "coremltools/0e5ec1e9d3ee0764a250252166bd883bfd2486cc/LICENSE.txt",
     "ecc08505c712f92a0f7a9312a7a141a317a82a94d3f92d0dcd32427b04325f8f"},
    {VESK_UPSTREAM "coremltools/0e5ec1e9d3ee0764a250252166bd883bfd2486cc/NOTICE.txt",
     "901b7f9f76e0f0ceb97c6eb1fab32f0f9ad10ee5efecb1c69bc79a00fa375e89"},
    {VESK_UPSTREAM "coremltools/0e5ec1e9d3ee0764a250252166bd883bfd2486cc/mlmodel/format/LICENSE.txt",
     "74a9614d5981a7409f884d587980c9ae8057d846a954ba52eabab7065dc9e87d"},
};
// Made by simulated-mac/fixtures/make-sparkle-archive.
const PinnedDownload SPARKLE_ARCHIVE = {VESK_UPSTREAM "sparkle/2.10.0/Sparkle-2.10.0.tar.xz",
                                        "70a5d78040561b33a8f9b56b1e1f3591f813066859fc44b16f1e019b14275ffc"};
#undef VESK_UPSTREAM

// The activity type is the same as in the release settings.
const std::string_view NEW_CHAT_ACTIVITY_TYPE = "app.vesk.mac.new-chat";

// The store page, the store app identifier, the rendezvous address and the notarization page are
// the same values as in the release settings.
const std::string_view STORE_PAGE_URL = "https://apps.apple.com/us/app/vesk-private-ai-on-your-mac/id6740000000";
const std::string_view STORE_APP_ID = "6740000000";
const std::string_view LINK_RENDEZVOUS_URL = "https://rendez.vesk.app";
const std::string_view NOTARIZATION_WORKFLOW_URL =
    "https://developer.apple.com/documentation/security/customizing-the-notarization-workflow";

// simulated-mac/fixtures/ort-intel holds the descriptor and the archive these pins name.
const OrtIntelInput ORT_INTEL_INPUT = {
    "5c0ec9743fc3f820c340083977e97ed724d08eae04aa19ed842020075e42d78d",
    "7bf41c3a87fd0dde667efc32fa64fe22a0a6a9b7871c6c3f4426acee3e922063",
    120,
    "5e2b0b1c4a8f7d3e9c6b2a1f0e9d8c7b6a5f4e3d",
    "d3e8b483ea33b9e145618113b08094790b97c03ecd7e932313253a79b89a8cd7",
    "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b",
};
// The cargo stand-in's metadata fixture names these sources.
const std::string_view ORT_REGISTRY_SOURCE = "registry+https://github.com/rust-lang/crates.io-index";
// The same revision appears twice: as the rev query and after the '#'. This is the form Cargo
// reports for a git dependency pinned by revision. The reserved .invalid domain never resolves.
const std::string_view SPEAKRS_SOURCE =
    "git+https://git.vesk.invalid/speakrs?rev=3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d"
    "#3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d";

// The fixture producer that tests/support/zadar_producer makes: its checkouts are committed with
// fixed dates, so commits and trees are the same on every run.
namespace {
// The same digest pins both the helper's lock file and the catalog entry for Package.resolved, so
// it is written once here. The anonymous namespace keeps it out of other translation units.
constexpr std::string_view HELPER_LOCK_SHA256 = "a303b30bc20a4f531c80afcdffbe9e0e86a31de2f9dbb84112c3637a47aecd76";
}  // namespace
// The designated initializers must follow the field order of ZadarProducer. A reordered struct
// then stops this from compiling instead of shifting pins into the wrong fields.
const ZadarProducer ZADAR_PRODUCER = {
    .helper_commit = "9d10e2505480a945c5df7f3f4b7f1df10b568445",
    .helper_tree = "b1e51bb10a64e48cd59469f8df229217a7c03137",
    .helper_lock_sha256 = HELPER_LOCK_SHA256,
    .native_commit = "cf0a0b009ec2d8c93199aeb820230279669afa28",
    .native_tree = "74d97200d7536f2d97c9842d11c81aaa5435cb0f",
    .supervisor_source_sha256 = "9582a8938de1ee8cafb11f2cab9940a912e7701836f10eb3ffa684a7f50ccc64",
    .helper_entitlements_sha256 = "def90a0f9a48b78e8aaa6812ed5ad35662b83645bd249d056db00aeeb14c0f30",
    .native_recipe_sha256 = "37652a45e6f071641428206625dcd190a539fd65ea9feb3690246a1dcc4fba76",
};
// The model index digest and the model revision are pinned to the fixture producer's output,
// alongside the producer fields above.
const std::string_view ZADAR_MODEL_INDEX_SHA256 = "17fa263ac1f32633fab8560777e20e2a3cc9ad274050ecaa5fa6e26b37977674";
const std::string_view ZADAR_MODEL_REVISION = "29bd3fc3b9fe975af601c04196267527c764af52";
// The list is positional, and its trailing comments name the file each digest belongs to, so an
// entry must not move. The two PrivacyInfo.xcprivacy entries are different files with the same
// name, so their digests differ. An initializer list shorter than 41 would compile and leave the
// remaining entries as default-constructed views.
const std::string_view ZADAR_CATALOG_SHA256[41] = {
    "2a3c5deadac31dea7a406eaa12ee339229b30e1da8d6be52f643bb3d17484480",  // TurboBrackwing-LICENSE.txt
    "d124aae5e5d4b71dd205c6eefcb1fc06734e9299ec2b45446df6230ad695ea28",  // THIRD_PARTY_NOTICES.md
    HELPER_LOCK_SHA256,  // Package.resolved
    "5057c9c12c7752b647d9fe99938a3ebea736038b21a73e9aa40c1f5004d35610",  // EventSource-LICENSE.md
    "085bb32c575c1913b1a0690951b8287c67b126edd801e8112ce041943184bbb6",  // swift-asn1-LICENSE.txt
    "f32cd0101fe861851dd107b41ccc2bbd203f74b4c1cb983db66fd93d6a34968a",  // swift-asn1-NOTICE.txt
    "d0afcad2bcef949f39917d97d86073cec06e76533805b858e92b08304a34e0d1",  // swift-atomics-LICENSE.txt
    "76bb69a19479f2d745c6ff12deb7d05040018c1ef65fd3830fd64cfb39b151d8",  // swift-collections-LICENSE.txt
    "cd2e6e9787d0b19543c5e89edc0ed989097a1d50aa506621dab49365910c70a4",  // swift-crypto-LICENSE.txt
    "1610207812b22bbac27fca831171afc524c95351a69ecf2c8e0c2b06a7831ab9",  // swift-crypto-NOTICE.txt
    "a1fde5b7cc149d0a6f15cd7b5e895b9488b6ca0252600386da70ece9ba8dd436",  // swift-huggingface-LICENSE.txt
    "13e085392087e05c16f12ca585730679a37a1ec625258491ddb1743db6b688fc",  // swift-jinja-LICENSE.txt
    "54a09c3ec8ee47bd9160c204b70d669cdff701988e74e131d596bca8e5ff2b7d",  // swift-nio-LICENSE.txt
    "189e1a78e0335ebbb328ba3054557c19dfb95178721861144d960ae79c1cbb2e",  // swift-nio-NOTICE.txt
    "75513d082aa2b60b1c478cb0c11fe4ae344b9c65f6f3aa56cf91f5fadf5db212",  // swift-system-LICENSE.txt
    "c964d14dbe0bfd7265cf18bd17459d10cbcc39cb8a4f055dc0ed58bf6e3b4092",  // swift-transformers-LICENSE.txt
    "0c772093ba8d7f29fcd7b44a2b6026dab98ec9296392e03c63246a6d2dffbdf6",  // SwiftMath-LICENSE.txt
    "2bf8296e711f74457dd0e095a380f15351735163a93068e8f5d9f28b945b51f2",  // SwiftMath-fonts-LICENSE.txt
    "05b4424d319a8d5dbb63a68ac37154d9ca7a7d5bcc62179cb91f4213a2f2433d",  // SwiftMath-fonts-OFL.txt
    "bacd0e41c48688c17a420db1c375948e6f3fc78ad5482895b9d073366c437743",  // SwiftMath-fonts-GUST-LICENSE.txt
    "255a4cea9b4092e3bca1c262054409e9ae9b4bdc130a5639958e4ee1e2e8fe43",  // yyjson-LICENSE.txt
    "c26b979c6f81ea4e634e6e370dfa2ad097a9d6e4532567f0d4f84d2e9f83a89e",  // swift-nio-llhttp-LICENSE.txt
    "bbe5d725aae1404bb5a9febd6b02f38c18af137a9b0b56d83d2aacd19d78b334",  // swift-nio-cpp-magic-LICENSE.txt
    "c6d585d3ca9aeac187aca598a1e7d37fac3b5373d7cc03c10aaec2cef228897c",  // attention.metal
    "2ae2f161d8e83a225aeba0dd8cecfbacda986ae785be6f60f79b55bed9bc4911",  // fused.metal
    "5bffd65ed12ceaa9ab3b94aeb6c841fdf45cfba1e7ea93eab634a3f4dda43f49",  // moe.metal
    "b3cf5548b19c6c0ba01fb9b3b631507323a6f8ad55ff325b9c7c434552ed5a9f",  // prefill.metal
    "aad95ef7d63e58d4f89285dfb4221de22e05eed113ad1d16e64ab01024e36ffa",  // rmsnorm.metal
    "29ae3647993fa3ffe21b5ab4e8976b56a45ba2410d66a5acf7a096f0a235f50f",  // rope.metal
    "324e5e6777fe6dd97fea007dc286d596130793bcea93b201fc455a6d2972167f",  // utility.metal
    "7c860b203dea69c543e5da03e9c5fc1650e8cd6c2ff01c5d3f91ae304e9adbb5",  // dequant_int4.metal
    "208ee0d91057795c67b4f2583278e085b11480bf001607a428413670be677148",  // dequant_int8.metal
    "2d56500d1d9c9f0ab5a606b255b20d53d46e392d89c000a848fd8a9b89179810",  // logit.metal
    "001be3ca84fb982477acddf078bd6799ed136b1b86ec2718765462588861e8e1",  // tensorops.metal
    "1f4ed1470b1b7b0a5467f9bf00642333aa06d3488eb7316e80245eac30d384cf",  // vision.metal
    "a539b7ed5a1c57b269bc72da79c73402cf07038dbcfadbe52eb7400e05f914f0",  // vision_register_gemm.metal
    "c96b15574f3cfb77332bfb25195af78b16f6add3061fa978c422e556a9f97262",  // vision_resize.metal
    "d0f9bc0866370a33ce80a95139c3159e6e223980ac41b14763e35a1a3555da15",  // gpt2_tokenizer_config.json
    "33602b2a52b2b98e7d1d7633302f161cecbb5775b0a9edc20c8877f5e9ea33bc",  // t5_tokenizer_config.json
    "f4cf4959cd4c2f8c6e429d0362bc2a1c6aa59fc7ea6bcabb62f06bcdb9ec6760",  // PrivacyInfo.xcprivacy
    "745e5bd83d6120c8a6d3bdb60d8f12be4f90c04c90c387f9cc16608017319cab",  // PrivacyInfo.xcprivacy
};
// This digest pins the helper package that the fixture producer builds.
const std::string_view ZADAR_HELPER_PACKAGE_SHA256 = "3bd4b1e795c7cc67c442549114f534230e05dd1a2adb93ccc84374c4d55abec3";

// The simulated probe producer: simulated-mac/fixtures/app-intents (made by make-producer-files);
// the digests are those of its files, the declaration digests those of their normal form.
const ProbeProducerPins PROBE_PRODUCERS[5] = {
    {"5cd5795a0ac76718b79b7f5e9020f09d5da014fb", "d2ac6b185b0628313b1a6049d3c02e6ab9c6d290",
     "45305c18611d0ef2882f12faadc8ec88d70cfda2f1eda3c91701e3e9d10e8646",
     "cb08ea727aa3c4f5a5aa4ae5380a10b620c3e50a8c7c1469d7cec64e194b35d4",
     "f118903d8418bda01b3df4b6ca450800cd6fda221dbab8d3764f3c5c12f796e9",
     "ee3b35edc5faed85b22412eb68e90d6952c530b76d25a9707fd7ced7f7510d1b",
     "32feebc36487fcfc9b80d48aa1f5400561859b9604317db4129406421b6eeedd"},
    {"ddc285fe07a9ed2cf094a0bf96a886308ed7363a", "c3e66dc56bd2108846fb520e7715c1588bc699d8",
     "ddc4c474afb6b46ab84fd8066d52f1bfa392f1f13731cc5937596fddac4c16b1",
     "2f940306d0bc318a4fb39ea830ee814a05ed18fd393bc84966a6d63267d416c1",
     "093b846d3f977659aded99da3b536cc97e3fc22b1fab849fe77d821918d59e9b",
     "9726940233a3f03a2ae8dc86660da7b5a20e3b7f1a6f570b57e2587cf915e54f",
     "44875ee7f8bc1a6b2f94905a7301d3e7381223613d40365a09031cc3ad2ecb42"},
    {"203ba1a943c88ed63b72781efedd2e266d4e7db9", "8d8463c7b2b10599c4b7798cc91810255651815f",
     "d4ec6b781dc6b6ad314219045c9758ae1a180311a6d23db1bf60677260dbd4b0",
     "fbeaf61857f6642053dc95d654ac3d525795228a3498c0b8dc957b6d862af6c0",
     "05648c8c4e2e9ff7ec8f41c5fce51d4892cc74bcdb6e25fe65d6e676e79dbae6",
     "2c27cc6fdbb5a0d612bdefce33bd22c443987524cccb159c526bc843917ce789",
     "2723c46784d8145c4c4edc61769e6c73d38b9a1c8391846c97a69d7d324f8b40"},
    {"e4b3f3455ec79353b76bc01820898126fad55338", "6679195bf31c36b8efba069df268c4ceb2f840b6",
     "390c2e3f7aedaf617731f96e57ffbfbc472b292d180379ad6f278d3f627f6057",
     "0172f566aff826c9869cf4cac18ed18b9f84d1e7b9ed476ca9b899cb159cd001",
     "15c5081f9663985f8d6a50c079376b8c893cc63bd802dad3d47bbb87bf00dae7",
     "5b3434b8c4157513e5941a1b847ed9ab94bd758bd4e0139fbad3958dacabe151",
     "c50d169542b1f2ac27c28599174fb6001742bd0d1fec4d960ce8cade3a548895"},
    {"076a5cf2a40907883fa47b0451bda76b14ee5706", "cf3e6456e8c6a29a5454804c1f8c9da0a89416f4",
     "9e0fe3eb231c257ebd07b21e7e09aa1ba08e994f9397f5b6dd8c4f36e4b49541",
     "1ef6ff4bc9de6ee52d41e6f80c721687f7a17e6a8227be6739be5d53f10a32d2",
     "0aa3b679ff27161494b021acbcff55dbfdcfb53d283a156219723a9c6ac10fa4",
     "f3cdadcd0a29a4eb04863ac44a93eb81039e929b0a6fee3668f5633c2844639c",
     "94ea83ef1d689bf55a653014d1aa63b8bd2890e9465252b335e2c27b445765ce"},
};
// The probe's ABI header and the two App Shortcuts files are each pinned by their SHA-256 digest.
const std::string_view PROBE_ABI_HEADER_SHA256 = "50ad0e09629c42af01688afcef99fbce88b030f767518c2de3987e8382d85dfa";
const std::string_view PROBE_EN_APP_SHORTCUTS_SHA256 = "22e2ed871929e59c70321f910ddac732f6f05f12f8024aeb0a00b81e349e8952";
const std::string_view PROBE_ES_APP_SHORTCUTS_SHA256 = "b4a1207d991f51fc4a7d228ca25fdae2ae8518ca1f91f5bd5cc83bdbd3143dd9";
// This repository name is recorded with the probe producer pins.
const std::string_view PRODUCER_SOURCE_REPOSITORY = "https://git.simulated.vesk.app/vesk/intents-bridge.git";

}  // namespace package::settings
