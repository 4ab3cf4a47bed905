# Run by `cmake --install`: writes the menu entry with the program's installed path, so the
# prefix chosen at install time (--prefix) is the one the menu starts. Expects
# LINVAR_DESKTOP_TEMPLATE, LINVAR_BINDIR, LINVAR_DATADIR and LINVAR_STAGING from install(CODE).
if(IS_ABSOLUTE "${LINVAR_BINDIR}")
  set(program "${LINVAR_BINDIR}/linvar")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${LINVAR_BINDIR}/linvar")
endif()

# The Exec quoting of the Desktop Entry Specification, as the program uses for its autostart
# entry: quotes around a path with a reserved character, '"', '`', '$' and '\' escaped inside
# them, '%' doubled, then the value's own escape of '\'.
set(exec "${program}")
if(exec MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\t" "\\t" exec "${exec}")
string(REPLACE "\n" "\\n" exec "${exec}")
set(LINVAR_EXEC "${exec}")

configure_file("${LINVAR_DESKTOP_TEMPLATE}" "${LINVAR_STAGING}/linvar.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${LINVAR_DATADIR}/applications"
     TYPE FILE FILES "${LINVAR_STAGING}/linvar.desktop")
