# Runs VEXTREL (behind EMULATOR, if given) on a copy of the sample
# installation in WORK and compares its report with the one checked in
# beside the sample. A Windows build ends its lines with CR LF, which the
# end-to-end suite checks; here they count as line ends.
file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/examples/sample/ DESTINATION ${WORK})
execute_process(COMMAND ${EMULATOR} ${VEXTREL} WORKING_DIRECTORY ${WORK}
                OUTPUT_VARIABLE report RESULT_VARIABLE exit_code)
string(REPLACE "\r\n" "\n" report "${report}")
file(READ ${SOURCE}/examples/sample-report.txt expected)
if(NOT exit_code EQUAL 0 OR NOT report STREQUAL expected)
  message(FATAL_ERROR "sample run gave exit code ${exit_code} and:\n${report}")
endif()
