# Run by `cmake --install`: writes the menu entry and the user service with the program's
# installed path, so the prefix chosen at install time (--prefix) is the one they start.
# Expects LINVAR_DESKTOP_TEMPLATE, LINVAR_SERVICE_TEMPLATE, LINVAR_BINDIR, LINVAR_DATADIR and
# LINVAR_STAGING from install(CODE).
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

# The service's ExecStart: systemd's own quoting (a path with a blank in double quotes, '"'
# and '\\' escaped inside them) and its specifiers and variables ('%', '$') doubled.
set(service_exec "${program}")
string(REPLACE "%" "%%" service_exec "${service_exec}")
string(REPLACE "$" "$$" service_exec "${service_exec}")
if(service_exec MATCHES "[ \t\"'\\\\]")
  string(REPLACE "\\" "\\\\" service_exec "${service_exec}")
  string(REPLACE "\"" "\\\"" service_exec "${service_exec}")
  set(service_exec "\"${service_exec}\"")
endif()
set(LINVAR_SERVICE_EXEC "${service_exec}")
# Under /usr (the package) in lib/systemd/user, where the system's packages put their user
# units. Under any other prefix in share/systemd/user: systemd's user manager looks there for
# /usr/local and for every directory of XDG_DATA_HOME and XDG_DATA_DIRS, so an install under
# ~/.local is found too (lib/systemd/user only for /usr and /usr/local).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unitdir "/usr/lib/systemd/user")
else()
  set(unitdir "${CMAKE_INSTALL_PREFIX}/${LINVAR_DATADIR}/systemd/user")
endif()
configure_file("${LINVAR_SERVICE_TEMPLATE}" "${LINVAR_STAGING}/linvar.service" @ONLY)
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${LINVAR_STAGING}/linvar.service")
