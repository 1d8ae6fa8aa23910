# The version text comes from git when the source tree is a checkout; it is
# regenerated on every build so that a new commit shows without reconfiguring.
add_custom_target(skerry_version
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${CMAKE_BINARY_DIR}/generated/build_info.inc
    -P ${CMAKE_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/generated/build_info.inc
  COMMENT "Reading the version from git")
