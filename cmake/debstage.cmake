# Run by CPack on the staged tree before it makes the package: what debhelper's dh_strip,
# dh_compress and dh_installdocs do for a package built with it. The program stripped of its
# symbols and of the sections nothing reads at run time; the manual pages (English and
# Russian) and the README compressed; in /usr/share/doc/linvar the copyright file and the
# changelog (changelog.gz: a native package), compressed with gzip -9n so the package's bytes
# do not depend on when it was made. The example settings file stays as it is, to be copied.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
execute_process(COMMAND "${CPACK_LINVAR_STRIP}" --remove-section=.comment --remove-section=.note
                        "${root}/usr/bin/linvar" COMMAND_ERROR_IS_FATAL ANY)
file(GLOB pages "${root}/usr/share/man/man*/*.[0-9]" "${root}/usr/share/man/*/man*/*.[0-9]")
foreach(doc_file IN LISTS pages ITEMS "${root}/usr/share/doc/linvar/README.md")
  execute_process(COMMAND gzip -9nf "${doc_file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(doc "${root}/usr/share/doc/linvar")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_LINVAR_SOURCE_DIR}/dist/copyright" "${doc}/copyright")
execute_process(COMMAND gzip -9nc "${CPACK_LINVAR_SOURCE_DIR}/dist/changelog"
                OUTPUT_FILE "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
