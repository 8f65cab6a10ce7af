#pragma once
// Real Mach-O files made with the fixture kit (clang-14, ld64.lld-14, llvm-lipo-14), built on
// first use and shared by every test process of this build.
#include <string>
#include <vector>

namespace package::testing {

// The path of the file that simulated-mac/macho-kit/make-macho makes from these arguments
// (everything but "-o"). Throws when the kit fails, so the test shows the kit's error.
std::string macho_fixture(const std::vector<std::string>& arguments);

// The simulated Mac's stand-in programs (otool, lipo, ...).
std::string stand_in_directory();

}  // namespace package::testing
