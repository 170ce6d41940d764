# Key material built into the library and the tools. The values are written as
# hex digits; override them at configure time (-DMORVEX_CONF_KEY=...) to build a
# library with keys of your own. Programs that verify the handshake, sign
# configuration files or read the logs must be built with the same values.
set(MORVEX_HANDSHAKE_KEY "0C6A159B1BEF7C1CC0C823A06F1FAAAC56C4F3FAC8DF4BA1" CACHE STRING "24-byte handshake key (hex)")
set(MORVEX_CONF_KEY      "553149C3F904520034243CD24176A9D760BA6E824C83E7E4" CACHE STRING "24-byte configuration MAC key (hex)")
set(MORVEX_LOG_K1        "819B74C64E7B33DB" CACHE STRING "log key K1 (hex)")
set(MORVEX_LOG_K2        "31C7ED8FEDEEDB90" CACHE STRING "log key K2 (hex)")
set(MORVEX_LOG_K3        "702FB0147B6756D7" CACHE STRING "log key K3 (hex)")
set(MORVEX_LOG_IV        "88E1D81FFE7789E4" CACHE STRING "log IV (hex)")
set(MORVEX_LOG_SALT      "1557E90974D31BCC" CACHE STRING "log salt (hex)")

# Turns "0A1B..." into "0x0A, 0x1B, ..." after checking the length.
function(mvx_hex_to_c_array name bytes out)
  set(hex "${${name}}")
  string(LENGTH "${hex}" len)
  math(EXPR want "${bytes} * 2")
  if(NOT len EQUAL want OR NOT hex MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${name} must be ${bytes} bytes written as ${want} hex digits")
  endif()
  string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1, " arr "${hex}")
  set(${out} "${arr}" PARENT_SCOPE)
endfunction()

mvx_hex_to_c_array(MORVEX_HANDSHAKE_KEY 24 MVX_HANDSHAKE_KEY_BYTES)
mvx_hex_to_c_array(MORVEX_CONF_KEY 24 MVX_CONF_KEY_BYTES)
mvx_hex_to_c_array(MORVEX_LOG_K1 8 MVX_LOG_K1_BYTES)
mvx_hex_to_c_array(MORVEX_LOG_K2 8 MVX_LOG_K2_BYTES)
mvx_hex_to_c_array(MORVEX_LOG_K3 8 MVX_LOG_K3_BYTES)
mvx_hex_to_c_array(MORVEX_LOG_IV 8 MVX_LOG_IV_BYTES)
mvx_hex_to_c_array(MORVEX_LOG_SALT 8 MVX_LOG_SALT_BYTES)

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in ${CMAKE_BINARY_DIR}/generated/morvex_settings.h @ONLY)
