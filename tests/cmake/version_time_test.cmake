# Writes the version header in a time zone far from UTC and checks that its
# commit time is the commit's instant written in UTC.
#   cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch dir> -P version_time_test.cmake
find_package(Git QUIET)
if(NOT GIT_FOUND OR NOT EXISTS "${SOURCE_DIR}/.git")
  message("not a git checkout: nothing to check")
  return()
endif()

set(output "${WORK_DIR}/build_info.inc")
file(REMOVE "${output}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=Asia/Kolkata
    ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DOUTPUT=${output}
    -P ${SOURCE_DIR}/cmake/write_version.cmake
  COMMAND_ERROR_IS_FATAL ANY)
file(READ "${output}" content)
if(NOT content MATCHES "#define SKERRY_VCS_TIME \"([^\"]*)\"")
  message(FATAL_ERROR "no SKERRY_VCS_TIME in:\n${content}")
endif()
set(written "${CMAKE_MATCH_1}")

execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE epoch
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH instead of the current time when it is set.
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP expected "%Y-%m-%dT%H:%M:%SZ" UTC)

if(NOT written STREQUAL expected)
  message(FATAL_ERROR "commit time written as ${written}; the commit was at ${expected} (epoch ${epoch})")
endif()
message("commit time ${written} (epoch ${epoch})")
