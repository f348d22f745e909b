# The real board, through OpenOCD and the board's on-board ST-LINK probe (hw/openocd.cfg).
# `flash` programs the image, verifies it and resets the board; `debug-server` serves gdb on
# port 3333 until Ctrl-C (hw/vornak.gdb connects to it).
set(VORNAK_OPENOCD_CONFIG ${CMAKE_SOURCE_DIR}/hw/openocd.cfg)

add_custom_target(flash
  COMMAND openocd -f ${VORNAK_OPENOCD_CONFIG} -c "program $<TARGET_FILE:vornak> verify reset exit"
  COMMENT "Programming $<TARGET_FILE_NAME:vornak> through the board's probe"
  USES_TERMINAL VERBATIM)
add_dependencies(flash vornak)

add_custom_target(debug-server
  COMMAND openocd -f ${VORNAK_OPENOCD_CONFIG}
  COMMENT "gdb server on port 3333 (gdb-multiarch -x hw/vornak.gdb $<TARGET_FILE:vornak>)"
  USES_TERMINAL VERBATIM)
