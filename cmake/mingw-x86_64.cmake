# Cross-build for 64-bit Windows (PE32+, x86_64). The deliverables are 32-bit; this build exists
# to run the Windows test programs and copies of the deliverables under a 64-bit-only Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUIVEL_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
