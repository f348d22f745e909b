# The firmware image for the STM32F401RE, cross-compiled with cmake/arm-none-eabi.cmake
# (which also brings the CPU flags and newlib-nano's specs to every compile and link).
#
# Artefacts in the build directory: vornak.elf with vornak.bin, vornak.hex and vornak.map
# beside it; main.o, the application module compiled on its own; and relink/, the compile and
# link arguments of the image as response files, so that tests can relink the real objects
# with an extra module.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS ON)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Debug or MinSizeRel" FORCE)
endif()
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Debug|MinSizeRel)$")
  message(FATAL_ERROR "The firmware builds as Debug or MinSizeRel, not ${CMAKE_BUILD_TYPE}")
endif()
# Full debug information in both: the size-optimised image is the one flashed and tested, so
# it is also the one a debugger attaches to. It lives in non-loaded sections and costs no flash.
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_FLAGS_DEBUG "-Og -g3")
  set(CMAKE_${lang}_FLAGS_MINSIZEREL "-Os -g3")
endforeach()
# The size build optimises across modules at link time. Fat objects also carry ordinary code,
# so main.o stays a real object module whose symbol table nm and libelf read as before. The
# flags reach the link too (CMake passes the configuration's flags to the link step), which is
# where the code is finally generated.
# Loop-invariant motion is left out at -Os: hoisting the peripheral addresses and masks out of
# the polling loops only ties up registers, whose spills cost more code than the loop saves
# (measured: 48 bytes of flash); a polling loop waits on hardware, not on its own speed.
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_FLAGS_MINSIZEREL " -flto -ffat-lto-objects -fno-move-loop-invariants")
endforeach()

# Every function and object in its own section, so that --gc-sections drops whatever the
# image does not reach, in the platform library and newlib alike.
set(VORNAK_SECTION_FLAGS -ffunction-sections -fdata-sections)
set(VORNAK_CXX_ONLY_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
add_compile_options(${VORNAK_SECTION_FLAGS} "$<$<COMPILE_LANGUAGE:CXX>:${VORNAK_CXX_ONLY_FLAGS}>")
add_compile_definitions(DEBUG)
set(VORNAK_WARNINGS "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Werror>")

add_subdirectory(Drivers)

set(VORNAK_LINKER_SCRIPT "${CMAKE_SOURCE_DIR}/STM32F401RETX_FLASH.ld")
# The section flags again for the code that link-time optimisation generates: with a section
# per function it is placed in link order after the start-up code instead of ahead of all
# other code, so a module added to the image moves no handler that it does not replace.
set(VORNAK_LINK_OPTIONS -T${VORNAK_LINKER_SCRIPT} -Wl,--gc-sections ${VORNAK_SECTION_FLAGS})
# Platform operations and data that stay named in the optimised image: the bring-up order, the
# tick, the sensor reads and the clock queries are followed and called by name from a debugger
# or the board harness. Named as undefined, they count as used from outside the optimised code
# and as roots of the section collection, so link-time optimisation keeps each one as a symbol
# of its own; uwTickFreq, which nothing writes, would otherwise become a constant in its
# readers. Left out: HAL_RCC_ClockConfig, HAL_I2C_Mem_Write and HAL_UART_Transmit, each
# specialised into its only caller, where a general copy would cost 252 bytes of flash.
set(VORNAK_PLATFORM_ENTRY_POINTS
  HAL_Init HAL_Delay HAL_IncTick HAL_GetTick HAL_InitTick
  HAL_RCC_OscConfig HAL_RCC_GetSysClockFreq HAL_RCC_GetHCLKFreq HAL_RCC_GetPCLK1Freq
  HAL_RCC_GetPCLK2Freq HAL_GPIO_Init HAL_GPIO_WritePin HAL_GPIO_TogglePin
  HAL_I2C_Init HAL_I2C_Mem_Read HAL_I2C_GetError HAL_UART_Init
  uwTick uwTickFreq uwTickPrio)
foreach(name IN LISTS VORNAK_PLATFORM_ENTRY_POINTS)
  list(APPEND VORNAK_LINK_OPTIONS -Wl,--undefined=${name})
endforeach()

# The start-up code links first: the reset entry and the catch-all handler keep their
# addresses whatever the optimised code that follows them becomes.
add_library(startup OBJECT Core/Startup/startup_stm32f401retx.s)

# The application module on its own: its object file is a deliverable of its own.
add_library(main OBJECT Core/Src/main.cpp)
target_include_directories(main PRIVATE Core/Inc)
target_link_libraries(main PRIVATE platform)
target_compile_options(main PRIVATE ${VORNAK_WARNINGS})

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:main> ${CMAKE_BINARY_DIR}/main.o
  DEPENDS $<TARGET_OBJECTS:main>
  COMMENT "Object module main: main.o"
  VERBATIM)
add_custom_target(main_object ALL DEPENDS ${CMAKE_BINARY_DIR}/main.o)
# The file-level dependency on the object does not order the two targets: without this the
# Makefile generator may run the copy in parallel with the compile that makes the object.
add_dependencies(main_object main)

add_executable(vornak
  Core/Src/system_stm32f4xx.cpp
  Core/Src/stm32f4xx_it.cpp
  Core/Src/stm32f4xx_hal_msp.cpp
  Core/Src/syscalls.cpp
  Core/Src/sysmem.cpp)
set_target_properties(vornak PROPERTIES SUFFIX .elf LINK_DEPENDS ${VORNAK_LINKER_SCRIPT})
# Only newlib calls the system calls, so optimising them across modules gains nothing; and the
# link-time optimiser would turn the weak _read, which another module may still replace, into
# a strong definition once the link has chosen it.
set_source_files_properties(Core/Src/syscalls.cpp PROPERTIES COMPILE_OPTIONS -fno-lto)
target_include_directories(vornak PRIVATE Core/Inc)
target_compile_options(vornak PRIVATE ${VORNAK_WARNINGS})
target_link_libraries(vornak PRIVATE startup main platform)
target_link_options(vornak PRIVATE
  ${VORNAK_LINK_OPTIONS}
  -Wl,-Map=${CMAKE_BINARY_DIR}/vornak.map
  -Wl,--print-memory-usage)

add_custom_command(TARGET vornak POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:vornak> ${CMAKE_BINARY_DIR}/vornak.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:vornak> ${CMAKE_BINARY_DIR}/vornak.hex
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:vornak>
  BYPRODUCTS ${CMAKE_BINARY_DIR}/vornak.bin ${CMAKE_BINARY_DIR}/vornak.hex
  VERBATIM)

# Compile and link arguments of the image, one per line, in the order of the real link: the
# configuration's compile flags (the link generates the optimised code from them), the link
# flags, the start-up code, the application module, our other objects, then the platform
# library; newlib comes from the specs.
string(TOUPPER "${CMAKE_BUILD_TYPE}" vornak_config)
separate_arguments(vornak_compile_flags NATIVE_COMMAND
  "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vornak_config}}")
separate_arguments(vornak_exe_link_flags NATIVE_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
list(JOIN vornak_compile_flags "\n" vornak_compile_rsp)
list(JOIN vornak_exe_link_flags "\n" vornak_link_flags_rsp)
list(JOIN VORNAK_LINK_OPTIONS "\n" vornak_link_options_rsp)
list(JOIN VORNAK_SECTION_FLAGS "\n" vornak_section_rsp)
list(JOIN VORNAK_CXX_ONLY_FLAGS "\n" vornak_cxx_only_rsp)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/relink/compile.rsp
  CONTENT "${vornak_compile_rsp}\n${vornak_section_rsp}\n${vornak_cxx_only_rsp}\n")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/relink/link.rsp
  CONTENT "${vornak_compile_rsp}\n${vornak_link_flags_rsp}\n${vornak_link_options_rsp}\n$<JOIN:$<TARGET_OBJECTS:startup>,\n>\n$<JOIN:$<TARGET_OBJECTS:main>,\n>\n$<JOIN:$<TARGET_OBJECTS:vornak>,\n>\n$<TARGET_FILE:platform>\n")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/relink/compiler.txt CONTENT "${CMAKE_CXX_COMPILER}\n")
