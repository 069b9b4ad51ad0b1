# Fails when PROGRAM holds a symbol whose name contains one of CONTROLS (a
# list): the test controls of the stand-ins, or simulated hardware, which a
# shipped program must not link.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -C ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PROGRAM}")
endif()
foreach(name ${CONTROLS})
  string(FIND "${symbols}" "${name}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} links a test control (${name})")
  endif()
endforeach()
message(STATUS "no test controls in ${PROGRAM}")
