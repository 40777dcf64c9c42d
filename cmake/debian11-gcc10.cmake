# Debian 11's g++-10 (10.2.1) with libstdc++ 10 and C library 2.31 from the
# sysroot that scripts/debian11-gcc10 unpacks: on this machine, the nearest
# to the compiler and the oldest C library of the phone's SDK. Native
# x86-64, so Qt's host tools and the system's binutils serve as they are.
set(DOVRIK_DEBIAN11_ROOT /opt/debian11-gcc10 CACHE PATH "Sysroot holding Debian 11's g++-10 and C library")
set(CMAKE_SYSROOT ${DOVRIK_DEBIAN11_ROOT})
set(CMAKE_C_COMPILER ${DOVRIK_DEBIAN11_ROOT}/usr/bin/gcc-10)
set(CMAKE_CXX_COMPILER ${DOVRIK_DEBIAN11_ROOT}/usr/bin/g++-10)

# Qt's own libraries (Debian's 5.15) were built
# against a newer C library than 2.31. What they need of it is theirs; the
# project's own references must all resolve against 2.31 and do get checked.
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,--allow-shlib-undefined")
endforeach()

# The X client library's headers and link files come from the sysroot too.
set(ENV{PKG_CONFIG_LIBDIR} ${DOVRIK_DEBIAN11_ROOT}/usr/lib/x86_64-linux-gnu/pkgconfig:${DOVRIK_DEBIAN11_ROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${DOVRIK_DEBIAN11_ROOT})
