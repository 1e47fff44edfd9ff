# Fails when BINARY imports a DLL that is not a Windows system library. The libraries the
# programs load by name at run time (the power-scheme library, firmware, sensor, vendor and
# product libraries) must never be imported: a machine without them would refuse to start the
# program at all.
execute_process(COMMAND ${OBJDUMP} -p ${BINARY} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump cannot read ${BINARY}")
endif()
set(system_libraries
    kernel32.dll user32.dll advapi32.dll shell32.dll ole32.dll oleaut32.dll shlwapi.dll
    gdi32.dll setupapi.dll msvcrt.dll ws2_32.dll rpcrt4.dll version.dll cfgmgr32.dll
    ntdll.dll userenv.dll wtsapi32.dll comctl32.dll dxva2.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
set(refused "")
foreach(entry ${names})
  string(REPLACE "DLL Name: " "" dll "${entry}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  list(FIND system_libraries "${lower}" index)
  if(index EQUAL -1)
    list(APPEND refused "${dll}")
  endif()
endforeach()
get_filename_component(name ${BINARY} NAME)
if(refused)
  message(FATAL_ERROR "${name} imports libraries that are not part of Windows: ${refused}")
endif()
