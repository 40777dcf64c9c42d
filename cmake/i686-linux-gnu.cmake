# Cross build for the SDK's emulator target (i486): its compiler is
# configured for i686 and does floating point in SSE registers.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DOVRIK_TRIPLET i686-linux-gnu)
set(DOVRIK_MULTIARCH i386-linux-gnu)
set(DOVRIK_QEMU_NAMES qemu-i386 qemu-i386-static)
set(CMAKE_C_FLAGS_INIT "-march=i686 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-march=i686 -msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
