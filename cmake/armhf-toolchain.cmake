# Cross build for the board: 32-bit ARM hard-float Linux, using the Debian
# multiarch armhf libraries (no separate sysroot). Test binaries run through
# qemu-arm-static, so ctest and gtest discovery work without binfmt_misc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Without the cross pkg-config the x86_64 .pc files are found silently.
set(PKG_CONFIG_EXECUTABLE /usr/bin/arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
