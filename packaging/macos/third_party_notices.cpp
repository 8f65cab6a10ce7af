// The product's attribution document, fixed into the tool when it is built and written into
// every bundle as Contents/Resources/Licenses/THIRD_PARTY_NOTICES.txt.
#include "packaging/macos/licenses.hpp"

namespace package::macos {

// A raw string literal, so its quotes, indentation and line breaks are kept byte for byte. It ends
// with a line feed because the closing delimiter starts a new line. The string_view refers to the
// literal's static storage, so it stays valid for the whole run. The text names licence files that
// it says lie in the same folder. Nothing in this literal checks those files, so adding, renaming
// or dropping one means changing the matching entry here by hand.
const std::string_view THIRD_PARTY_NOTICES = R"(Vesk third-party notices

Vesk includes software and models developed by others. This document names them and
points to the licence and notice texts that this folder carries beside it. Each of those
files is the text of its upstream project, at the pinned source that Vesk was built from.

================================================================================
Native components
================================================================================

ONNX Runtime
  Local model inference.
  Licence: ONNX-Runtime-LICENSE.txt
  Notices of the software it includes: ONNX-Runtime-ThirdPartyNotices.txt

ONNX Runtime build artifacts (pyke)
  The prebuilt ONNX Runtime libraries that Vesk links.
  Licence: Pyke-ONNX-Runtime-LICENSE.txt

llama.cpp (a fork)
  Local language-model inference.
  Licence: Llama-cpp-LICENSE.txt

FP16
  Conversion between half- and single-precision floating-point numbers.
  Licence: FP16-LICENSE.txt

Core ML Tools and the Core ML model format
  Model conversion and the model format definitions.
  Licences: CoreML-Tools-LICENSE.txt, CoreML-Model-Format-LICENSE.txt
  Notice: CoreML-Tools-NOTICE.txt

SentencePiece
  Text tokenisation for the on-device models, built from the pinned vendored sources.
  Licence: SentencePiece-LICENSE.txt
  Notices of the projects it includes: SentencePiece-ThirdPartyNotices.txt

================================================================================
Interface and services
================================================================================

posthog-js
  Product analytics in the app's interface.
  Licence: posthog-js-LICENSE.txt
  Licences of the code it bundles: posthog-js-bundled-LICENSES.txt

Sparkle
  Automatic updates of the direct-download app, embedded as
  Contents/Frameworks/Sparkle.framework.

================================================================================
Rust crates
================================================================================

The Rust crates that Vesk is built from, among them the Dioxus framework, are listed
with their licence texts in Rust-Crates.txt. The list ends with a line that names the
SHA-256 of the Cargo.lock it was generated from.

================================================================================
Models
================================================================================

The language and speech models that Vesk runs on the device are distributed by their
publishers under the licences those publishers chose.
)";

}  // namespace package::macos
