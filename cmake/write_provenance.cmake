# Runs at every build so a new commit or an edited file is always reflected.
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE commit_status ERROR_QUIET)
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD^{tree}
  OUTPUT_VARIABLE tree OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE tree_status ERROR_QUIET)
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=normal
  OUTPUT_VARIABLE status RESULT_VARIABLE status_status ERROR_QUIET)
if(NOT commit_status EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$" OR NOT tree_status EQUAL 0
   OR NOT tree MATCHES "^[0-9a-f]+$" OR NOT status_status EQUAL 0)
  message(FATAL_ERROR "Could not read the commit, tree and status of ${SOURCE_DIR} with ${GIT}: package is built only from a git checkout, whose identity it records.")
endif()
if(status STREQUAL "")
  set(clean true)
else()
  set(clean false)
endif()
if(BUILD_TYPE STREQUAL "Release")
  set(release true)
else()
  set(release false)
endif()
if(PROCESSOR MATCHES "^(arm64|aarch64)$")
  set(architecture arm64)
else()
  set(architecture x86_64)
endif()
set(text "// Generated at build time.
#include \"packaging/provenance.hpp\"
namespace package {
const Provenance& built_provenance() {
    static const Provenance value{\"${architecture}\", ${clean}, \"${commit}\", ${release}, \"${tree}\"};
    return value;
}
}
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
