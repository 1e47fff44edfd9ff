# Fails when a CTest name of the build in BUILD_DIR carries what GoogleTest prints of a
# parameter ("# GetParam() = 80-byte object <...>") or ends in a bare index ("Suite.Test/3"): a
# parameterised suite without a name generator. Run with -DCTEST=... -DBUILD_DIR=....
execute_process(COMMAND ${CTEST} --test-dir ${BUILD_DIR} -N OUTPUT_VARIABLE listing
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed in ${BUILD_DIR}:\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(bad "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *Test +#[0-9]+: (.*)$")
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "GetParam|-byte object|#|/[0-9]+$")
      string(APPEND bad "  ${name}\n")
    endif()
  endif()
endforeach()
if(NOT bad STREQUAL "")
  message(FATAL_ERROR "test names that do not say what they test (give the suite a name "
                      "generator, as the others have):\n${bad}")
endif()
