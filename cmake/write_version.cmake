set(version "")
set(commit "")
set(revision "")
set(vcs_time "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE revision
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(revision)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
      WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE commit
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # The text ends in Z, so git must format it in UTC whatever the build machine's zone.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0
        ${GIT_EXECUTABLE} show -s --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
      WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE vcs_time
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A release is a tag of the form v1.2.3 on the checked-out commit.
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match --match v[0-9]*
      WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE tag
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE tag_rc)
    if(tag_rc EQUAL 0)
      string(REGEX REPLACE "^v" "" version "${tag}")
    endif()
  endif()
endif()
set(content "#define SKERRY_BUILD_VERSION \"${version}\"
#define SKERRY_BUILD_COMMIT \"${commit}\"
#define SKERRY_VCS_REVISION \"${revision}\"
#define SKERRY_VCS_TIME \"${vcs_time}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
