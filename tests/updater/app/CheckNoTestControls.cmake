# Fails when PROGRAM holds a symbol of a stand-in's test controls.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -C ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PROGRAM}")
endif()
set(controls
  "TdlTest::"
  "SimCoreAudio::addDevice"
  "SimCoreAudio::setFailure"
  "SimCoreAudio::clearCalls"
  "CoreFoundationTest::"
  "IOKitTest::failNext"
  "Win32Test::")
foreach(name ${controls})
  string(FIND "${symbols}" "${name}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} links a test control (${name})")
  endif()
endforeach()
message(STATUS "no test controls in ${PROGRAM}")
