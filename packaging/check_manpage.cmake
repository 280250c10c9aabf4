# Checks that a program's manual page, made by manpage.cmake and shown as man shows it (groff),
# gives the program's --help line for line, and that groff finds nothing to warn about.
#   cmake -DPROGRAM=path -DNAME=vexlo -DSUMMARY="..." -DOUTPUT=dir/vexlo.1 -DGROFF=path -P check_manpage.cmake
if(NOT GROFF)
  message(FATAL_ERROR "groff not found (Debian's groff-base; scripts/setup.sh installs it)")
endif()
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE expected)
include(${CMAKE_CURRENT_LIST_DIR}/manpage.cmake)
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -ww -rLL=200n ${OUTPUT}
                OUTPUT_VARIABLE page ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff ${OUTPUT}: ${warnings}")
endif()
# The description's lines without their indent and the blank lines and footer after them; trailing
# blanks go on both sides, as man does not show them.
string(FIND "${page}" "\nDESCRIPTION\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${OUTPUT}: no DESCRIPTION")
endif()
math(EXPR start "${start} + 12")  # from the newline before the first line
string(SUBSTRING "${page}" ${start} -1 shown)
string(REGEX REPLACE "\n+[^\n]*\n*$" "\n" shown "${shown}")
string(REPLACE "\n       " "\n" shown "${shown}")
string(SUBSTRING "${shown}" 1 -1 shown)
string(REGEX REPLACE " +\n" "\n" shown "${shown}")
string(REGEX REPLACE " +\n" "\n" expected "${expected}")
if(NOT shown STREQUAL expected)
  file(WRITE ${OUTPUT}.shown "${shown}")
  file(WRITE ${OUTPUT}.help "${expected}")
  message(FATAL_ERROR "the manual page does not show ${PROGRAM} --help: diff ${OUTPUT}.help ${OUTPUT}.shown")
endif()
