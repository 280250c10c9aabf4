# Checks that a product string agrees with the project version. Run with cmake -P:
#   -DVERSION=<project version> -DPROGRAM=<path> -DNAME=<name>
#       "<PROGRAM> --version" must print exactly "<NAME> <VERSION>" and a line feed, and succeed.
#   -DVERSION=<project version> -DRC_FILE=<tray.rc> -DNSI_FILE=<vexlo-vpn.nsi>
#       the file and product versions of the resource script must be VERSION as four numbers
#       (missing parts 0), and the installer must define VERSION as the text of VERSION.
if(NOT DEFINED VERSION)
  message(FATAL_ERROR "VERSION is not set")
endif()

if(DEFINED PROGRAM)
  execute_process(COMMAND ${PROGRAM} --version RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 30)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --version failed (${status}): ${err}")
  endif()
  if(NOT out STREQUAL "${NAME} ${VERSION}\n")
    message(FATAL_ERROR "${PROGRAM} --version printed \"${out}\", not \"${NAME} ${VERSION}\"")
  endif()
endif()

# Fails unless the file holds every one of the texts.
function(expect_in file)
  file(READ "${file}" content)
  foreach(text IN LISTS ARGN)
    string(FIND "${content}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${file} lacks: ${text}")
    endif()
  endforeach()
  string(FIND "${content}" "@" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${file} still holds a placeholder")
  endif()
endfunction()

if(DEFINED RC_FILE)
  string(REPLACE "." ";" parts "${VERSION}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN parts "," numbers)
  expect_in("${RC_FILE}"
    "FILEVERSION ${numbers}\n" "PRODUCTVERSION ${numbers}\n"
    "VALUE \"FileVersion\", \"${numbers}\"" "VALUE \"ProductVersion\", \"${numbers}\"")
endif()

if(DEFINED NSI_FILE)
  expect_in("${NSI_FILE}" "!define VERSION \"${VERSION}\"\n")
endif()
