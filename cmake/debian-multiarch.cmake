# Shared part of the cross toolchain files: Debian's cross compiler for
# DOVRIK_TRIPLET and Debian's multiarch Qt of that architecture (libraries and
# CMake packages under /usr/lib/DOVRIK_MULTIARCH). Qt's CMake packages name the host
# tools (moc, rcc) under /usr/lib/qt5/bin, which stay native; so does lrelease.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${DOVRIK_MULTIARCH})

set(CMAKE_C_COMPILER ${DOVRIK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DOVRIK_TRIPLET}-g++)

# Target libraries and packages only from that architecture's side, and
# from DOVRIK_TARGET_PKG_CONFIG_PATH, which names .pc files built for it (the
# tests' look-alike of the platform library, scripts/cross-check).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${DOVRIK_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "$ENV{DOVRIK_TARGET_PKG_CONFIG_PATH}")

find_program(DOVRIK_QEMU NAMES ${DOVRIK_QEMU_NAMES})
if(DOVRIK_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DOVRIK_QEMU})
endif()
