# Cross build for 32-bit phones (the SDK's armv7hl target): armv7-a, hard
# float, NEON, Thumb-2, as the SDK's compiler is set up.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DOVRIK_TRIPLET arm-linux-gnueabihf)
set(DOVRIK_MULTIARCH arm-linux-gnueabihf)
set(DOVRIK_QEMU_NAMES qemu-arm qemu-arm-static)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfloat-abi=hard -mfpu=neon -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfloat-abi=hard -mfpu=neon -mthumb")
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
