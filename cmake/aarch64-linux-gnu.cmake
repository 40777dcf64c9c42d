# Cross build for the phone's architecture with Debian's cross compiler and
# Debian's arm64 Qt (multiarch: libraries and CMake packages under
# /usr/lib/aarch64-linux-gnu). Qt's CMake packages name the host tools
# (moc, rcc) under /usr/lib/qt5/bin, which stay native; so does lrelease.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Target libraries and packages only from the arm64 side of the system.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(DOVRIK_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(DOVRIK_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DOVRIK_QEMU_AARCH64})
endif()
