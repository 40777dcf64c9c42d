# Cross build for the phone's architecture (the SDK's aarch64 target).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DOVRIK_TRIPLET aarch64-linux-gnu)
set(DOVRIK_MULTIARCH aarch64-linux-gnu)
set(DOVRIK_QEMU_NAMES qemu-aarch64 qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
