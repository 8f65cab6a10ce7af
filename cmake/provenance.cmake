# The tool's own provenance is fixed when it is built: the commit, tree and cleanliness of this
# checkout, the build profile and the architecture the executable is compiled for.
# Without git there is no identity to record, and an all-zero one is refused everywhere else.
find_program(VESK_GIT git)
if(NOT VESK_GIT)
  message(FATAL_ERROR "package cannot be built without git: it records the commit and tree of the checkout it is built from.")
endif()
set(VESK_PROVENANCE_SOURCE ${CMAKE_BINARY_DIR}/generated/provenance.cpp)
add_custom_target(vesk_provenance ALL
  COMMAND ${CMAKE_COMMAND}
    -DGIT=${VESK_GIT}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${VESK_PROVENANCE_SOURCE}
    -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DPROCESSOR=${CMAKE_SYSTEM_PROCESSOR}
    -P ${CMAKE_SOURCE_DIR}/cmake/write_provenance.cmake
  BYPRODUCTS ${VESK_PROVENANCE_SOURCE}
  COMMENT "Recording the tool's source provenance")
