# Removes what the last `cmake --install` of a build directory installed, as listed in its
# install_manifest.txt, under $DESTDIR when it is set as it was for the install (the manifest
# holds the paths without it). Folders are left: other programs may share them.
#   [DESTDIR=...] cmake -DMANIFEST=build/install_manifest.txt -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST}: not found; nothing was installed from that build directory")
endif()
file(STRINGS "${MANIFEST}" files)
foreach(path IN LISTS files)
  set(f "$ENV{DESTDIR}${path}")
  if(IS_SYMLINK "${f}" OR EXISTS "${f}")
    message(STATUS "Removing ${f}")
    file(REMOVE "${f}")
  endif()
endforeach()
