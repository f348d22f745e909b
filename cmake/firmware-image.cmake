# The host side runs and tests the image that the firmware build makes, so it builds that
# image first, every time: the firmware is an external project in VORNAK_FIRMWARE_DIR,
# configured by its own preset (toolchain file, generator and build type come from there, the
# same as `cmake --preset firmware`). Its build step always runs; the firmware's own build
# system then decides what is out of date, so an edited source is relinked and an unchanged one
# costs a no-op build.
include(ExternalProject)

set(VORNAK_FIRMWARE_DIR "${CMAKE_BINARY_DIR}/firmware" CACHE PATH
    "Build directory of the firmware image that vornak-sim runs and the image and board tests read")
set(VORNAK_FIRMWARE_PRESET firmware CACHE STRING
    "Configure preset of the firmware build in VORNAK_FIRMWARE_DIR (firmware or firmware-debug)")

# The stamps live in the firmware's build directory: removing that directory also makes the
# next host build configure it again instead of building a directory that is gone.
ExternalProject_Add(firmware
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${VORNAK_FIRMWARE_DIR}
  STAMP_DIR ${VORNAK_FIRMWARE_DIR}/host-stamps
  TMP_DIR ${VORNAK_FIRMWARE_DIR}/host-stamps/tmp
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR> --preset ${VORNAK_FIRMWARE_PRESET}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR>
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

# The real board's targets, reachable from the host build too; the firmware build has them.
foreach(target flash debug-server)
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} --build ${VORNAK_FIRMWARE_DIR} --target ${target}
    USES_TERMINAL VERBATIM)
  add_dependencies(${target} firmware)
endforeach()
